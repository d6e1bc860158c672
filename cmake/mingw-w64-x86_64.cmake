# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake: the module for 64-bit Windows.
set(VORNAL_MINGW_TRIPLET x86_64-w64-mingw32)
set(VORNAL_MINGW_ARCH AMD64)
set(VORNAL_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
