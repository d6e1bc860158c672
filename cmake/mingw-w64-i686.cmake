# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake: the module for 32-bit Windows.
set(VORNAL_MINGW_TRIPLET i686-w64-mingw32)
set(VORNAL_MINGW_ARCH x86)
set(VORNAL_WINE_NAMES wine)
set(VORNAL_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
