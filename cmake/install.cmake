# Installs the core library, its public headers (one a subsystem, and the
# clipboard's text pieces that its header names) and a package
# configuration, so that C++ projects can use find_package(kirv_prompt).
include(CMakePackageConfigHelpers)

set(kirv_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kirv_prompt)

install(TARGETS kirv_core EXPORT kirv_prompt_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(header input/input.h clipboard/clipboard.h clipboard/pieces.h platform/platform.h)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kirv/${folder})
endforeach()
install(EXPORT kirv_prompt_targets NAMESPACE kirv_prompt::
  FILE kirv_promptTargets.cmake DESTINATION ${kirv_config_dir})

configure_package_config_file(cmake/kirv_promptConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kirv_promptConfig.cmake INSTALL_DESTINATION ${kirv_config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kirv_promptConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kirv_promptConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kirv_promptConfigVersion.cmake DESTINATION ${kirv_config_dir})
