# What an integrator installs to build a host against the module: the module package, the host
# contract, the platform they share and the package header, found with
#   find_package(VornalTalvoxModule) -> VornalTalvox::Module, VornalTalvox::Host,
#                                       VornalTalvox::Platform, VornalTalvox::PackageHeader,
#                                       VornalTalvox::Headless (the deterministic backends, for tests)
#   find_package(VornalTalvoxModule COMPONENTS Desktop) -> also VornalTalvox::Desktop (the Qt backend
#                                       and browser), when the module was built with Qt
# All of it is the install component "module": cmake --install BUILD --component module.
include(CMakePackageConfigHelpers)

set(VORNAL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VornalTalvoxModule)

set_target_properties(VornalTalvoxAIModulePackage PROPERTIES EXPORT_NAME Module)
set_target_properties(vornal_host PROPERTIES EXPORT_NAME Host)
set_target_properties(vornal_platform PROPERTIES EXPORT_NAME Platform)
set_target_properties(vornal_package_header PROPERTIES EXPORT_NAME PackageHeader)
set_target_properties(vornal_platform_headless PROPERTIES EXPORT_NAME Headless)

install(TARGETS VornalTalvoxAIModulePackage vornal_host vornal_platform vornal_platform_headless vornal_package_header
        EXPORT VornalTalvoxModuleTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT module
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module)

install(FILES package/PackageInfo.h DESTINATION ${VORNAL_INSTALL_INCLUDEDIR}/package COMPONENT module)
# The C face, for a host in any language.
install(FILES cface/VornalTalvoxModule.h DESTINATION ${VORNAL_INSTALL_INCLUDEDIR}/cface COMPONENT module)
install(DIRECTORY host/ DESTINATION ${VORNAL_INSTALL_INCLUDEDIR}/host COMPONENT module FILES_MATCHING PATTERN "*.h")
# The platform's interfaces, without the desktop backends' own headers.
install(DIRECTORY platform/ DESTINATION ${VORNAL_INSTALL_INCLUDEDIR}/platform COMPONENT module
        FILES_MATCHING PATTERN "*.h" PATTERN "qt" EXCLUDE)

# On Windows the folder a host ships: the compiler's runtime DLLs beside the package's, and each
# DLL without its debug information, which goes to debug/ (linked by name, for a debugger).
if(WIN32)
  install(FILES ${VORNAL_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT module)
  if(CMAKE_OBJCOPY)
    install(CODE "
      file(GLOB dlls \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/*.dll\")
      file(MAKE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}/debug\")
      foreach(dll IN LISTS dlls)
        get_filename_component(name \"\${dll}\" NAME)
        set(symbols \"\${CMAKE_INSTALL_PREFIX}/debug/\${name}.debug\")
        execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug \"\${dll}\" \"\${symbols}\")
        set(link \"--add-gnu-debuglink=\${symbols}\")
        execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug \"\${link}\" \"\${dll}\")
      endforeach()" COMPONENT module)
  endif()
endif()

install(EXPORT VornalTalvoxModuleTargets NAMESPACE VornalTalvox:: DESTINATION ${VORNAL_CMAKE_PACKAGE_DIR}
        COMPONENT module)

# The desktop backends, an export set of their own: only a host that asks for them needs Qt.
if(VORNAL_WITH_QT)
  set_target_properties(vornal_platform_qt PROPERTIES EXPORT_NAME Desktop)
  install(TARGETS vornal_platform_qt EXPORT VornalTalvoxModuleDesktopTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT module
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module)
  install(FILES platform/ui/qt/QtBackend.h DESTINATION ${VORNAL_INSTALL_INCLUDEDIR}/platform/ui/qt COMPONENT module)
  install(FILES platform/browser/qt/QtBrowser.h DESTINATION ${VORNAL_INSTALL_INCLUDEDIR}/platform/browser/qt
          COMPONENT module)
  install(EXPORT VornalTalvoxModuleDesktopTargets NAMESPACE VornalTalvox:: DESTINATION ${VORNAL_CMAKE_PACKAGE_DIR}
          COMPONENT module)
endif()
configure_package_config_file(cmake/VornalTalvoxModuleConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/VornalTalvoxModuleConfig.cmake
                              INSTALL_DESTINATION ${VORNAL_CMAKE_PACKAGE_DIR})
# Host and module must come from the same release and the same C++ toolchain.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VornalTalvoxModuleConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VornalTalvoxModuleConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VornalTalvoxModuleConfigVersion.cmake
        DESTINATION ${VORNAL_CMAKE_PACKAGE_DIR} COMPONENT module)
