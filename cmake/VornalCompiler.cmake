# Compiler and linker settings that differ between toolchains, each behind a check of the one in use.
include(CheckLinkerFlag)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # Designated initializers leave fields out on purpose.
  add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
  if(VORNAL_WERROR)
    add_compile_options(-Werror)
    # GCC 12 at -O3 (Release) reports overlaps inside std::string's own copies that cannot happen
    # (its bug 105329): kept as a warning, not an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-error=restrict>)
    endif()
  endif()
elseif(MSVC)
  add_compile_options(/W4 /utf-8)
  if(VORNAL_WERROR)
    add_compile_options(/WX)
  endif()
endif()

if(VORNAL_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(VORNAL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_compile_options(${VORNAL_SANITIZE_FLAGS})
    add_link_options(-fsanitize=address,undefined)
  elseif(MSVC)
    set(VORNAL_SANITIZE_FLAGS /fsanitize=address)
    add_compile_options(${VORNAL_SANITIZE_FLAGS})
  else()
    message(FATAL_ERROR "VORNAL_SANITIZE: no sanitizers known for ${CMAKE_CXX_COMPILER_ID}")
  endif()
endif()

# The fuzz targets' build: every library instrumented for coverage and checked by the sanitizers;
# only the targets themselves link libFuzzer (tests/fuzz).
if(VORNAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VORNAL_FUZZ needs clang: configure with CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# On ELF, a package exports only its entry points (a version script: hidden visibility alone
# leaves the standard library's template instances visible), keeps the static libraries linked
# into it to itself (--exclude-libs) and binds its own calls to its own code (-Bsymbolic), so a
# host's symbols of the same name never replace them. PE and Mach-O libraries behave so already.
set(VORNAL_PACKAGE_LINK_OPTIONS "")
if(NOT WIN32 AND NOT APPLE)
  foreach(flag -Wl,--version-script=${PROJECT_SOURCE_DIR}/package/Exports.map -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
    string(MAKE_C_IDENTIFIER "VORNAL_LINKER_HAS${flag}" var)
    check_linker_flag(CXX "${flag}" ${var})
    if(${var})
      list(APPEND VORNAL_PACKAGE_LINK_OPTIONS ${flag})
    endif()
  endforeach()
endif()

# vornal_package_library(TARGET): a shared library built as a module package, exporting only the
# entry points that package/PackageInfo.h declares.
function(vornal_package_library target)
  target_compile_definitions(${target} PRIVATE VORNAL_BUILDING_PACKAGE)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE ${VORNAL_PACKAGE_LINK_OPTIONS})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/package/Exports.map)
endfunction()
