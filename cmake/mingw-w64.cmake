# Cross-compiling for Windows with mingw-w64 (GCC, posix thread model, which has std::thread and
# std::mutex). Included by the per-architecture toolchain files, which set VORNAL_MINGW_TRIPLET.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VORNAL_MINGW_ARCH})

set(CMAKE_C_COMPILER ${VORNAL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORNAL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VORNAL_MINGW_TRIPLET}-windres)

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VORNAL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs, test discovery and ctest run under Wine.
# Debian keeps the loaders themselves in /usr/lib/wine, before any wrapper on the PATH.
find_program(VORNAL_WINE NAMES ${VORNAL_WINE_NAMES} HINTS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
# Debian's Wine has no preloader to hold the Windows address ranges before the system maps anything
# there: with address-space randomisation about one start in a few thousand found the fixed page of
# the shared user data taken and ended before the program ran ("failed to map the shared user
# data"). Wine is started with randomisation off, as Wine itself does for 32-bit programs.
find_program(VORNAL_SETARCH setarch NO_CMAKE_FIND_ROOT_PATH)
if(VORNAL_WINE AND VORNAL_SETARCH)
  set(VORNAL_WINE_START ${VORNAL_SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R ${VORNAL_WINE})
else()
  set(VORNAL_WINE_START ${VORNAL_WINE})
endif()
# Every test runs in a Windows user profile named in Thai, as a doctor's is: Wine names the profile
# after USER, so the profile folder, %APPDATA%, %LOCALAPPDATA% and %TEMP% hold Thai letters and a
# space, and a path handed to the system as ANSI text rather than UTF-16 shows in the tests.
set(VORNAL_WINE_USER "หมอ สมชาย" CACHE STRING "the Windows user (and profile folder) the tests run as under Wine")
if(VORNAL_WINE AND VORNAL_WINE_ARCH)
  # A Wine configuration of the build folder's own for this architecture: one made by the 64-bit
  # Wine before the 32-bit one was installed cannot start 32-bit programs.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEARCH=${VORNAL_WINE_ARCH} WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix
                                    "USER=${VORNAL_WINE_USER}" "LOGNAME=${VORNAL_WINE_USER}" ${VORNAL_WINE_START})
elseif(VORNAL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env "USER=${VORNAL_WINE_USER}" "LOGNAME=${VORNAL_WINE_USER}" ${VORNAL_WINE_START})
endif()
