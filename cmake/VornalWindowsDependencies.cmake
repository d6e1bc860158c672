# The libraries of a Windows build. Debian packages no mingw-w64 build of them, so the header-only
# JSON library comes from the build machine's headers and GoogleTest is built from its sources.
# HTTP is the system's WinHTTP, so neither libcurl nor OpenSSL is needed.

# The header-only libraries (JSON, the log digest) are reached through a folder of their own,
# never the build machine's whole include folder (whose C library headers would shadow the target's).
set(VORNAL_HEADER_ONLY_INCLUDE ${CMAKE_BINARY_DIR}/header-only-include)
file(MAKE_DIRECTORY ${VORNAL_HEADER_ONLY_INCLUDE})
foreach(header nlohmann xxhash.h)
  find_path(found_${header} ${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_CACHE REQUIRED)
  file(CREATE_LINK ${found_${header}}/${header} ${VORNAL_HEADER_ONLY_INCLUDE}/${header} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VORNAL_HEADER_ONLY_INCLUDE})

find_path(VORNAL_GTEST_SOURCE CMakeLists.txt PATHS /usr/src/googletest NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${VORNAL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# Its own build defines the GTest:: names a package of it would.

# The compiler's runtime DLLs lie beside our binaries, so the package and the test programs share
# one C++ runtime and one unwinder: an exception thrown in one DLL is caught in another (with the
# runtime linked statically into each, 32-bit code unwinds through its own copy only).
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE found
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
    file(COPY ${found} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    list(APPEND VORNAL_RUNTIME_DLLS ${found})
  endif()
endforeach()
if(NOT VORNAL_RUNTIME_DLLS)
  message(FATAL_ERROR "the compiler's runtime DLLs were not found")
endif()
