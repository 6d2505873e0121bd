# install.cmake — what `cmake --install` (and `make install PREFIX=...`) puts where: the tarvo
# binary, its manual page, README and bash completion; and the integrator package (the libraries
# of base, linalg, zarn and its linear solvers with their headers) with a CMake package
# configuration, so that another program finds it with find_package(Zarn).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(TARGET tarvo)
  install(TARGETS tarvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_BINARY_DIR}/tarvo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvo)
install(FILES ${CMAKE_BINARY_DIR}/tarvo.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME tarvo)

# The package's targets as another program sees them: Zarn::base, Zarn::linalg,
# Zarn::linalg_sparse, Zarn::zarn, Zarn::linear (dense, band, diagonal, Krylov) and Zarn::sparse.
# The archives carry the package's name, so that generic ones (libbase, liblinalg) do not land in
# a shared library folder.
set_target_properties(tarvo_base PROPERTIES EXPORT_NAME base OUTPUT_NAME zarn_base)
set_target_properties(linalg PROPERTIES OUTPUT_NAME zarn_linalg)
set_target_properties(linalg_sparse PROPERTIES OUTPUT_NAME zarn_linalg_sparse)
set_target_properties(zarn_linear PROPERTIES EXPORT_NAME linear)
set_target_properties(zarnsparse PROPERTIES EXPORT_NAME sparse)
# Instrumented libraries need the sanitizers' run-time in whatever links them.
if(TARVO_SANITIZE OR TARVO_FUZZ)
  target_link_options(tarvo_base INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()
install(TARGETS tarvo_base linalg linalg_sparse zarn zarn_linear zarnsparse EXPORT ZarnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Headers keep their paths from src/ ("zarn/zarn.h", "zarn/linear/zarndense.h"), under
# include/zarn so that the folder names base and linalg stay out of the shared include folder.
foreach(folder base linalg zarn)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zarn FILES_MATCHING PATTERN "*.h")
endforeach()
set(ZARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zarn)
install(EXPORT ZarnTargets NAMESPACE Zarn:: DESTINATION ${ZARN_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZarnConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZarnConfig.cmake INSTALL_DESTINATION ${ZARN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZarnConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZarnConfig.cmake ${CMAKE_BINARY_DIR}/ZarnConfigVersion.cmake
  DESTINATION ${ZARN_CMAKE_DIR})
