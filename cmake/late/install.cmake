# Installing like a library: the public header, the shared library with its soname, a CMake package
# (find_package(Morva) gives Morva::morva), a pkg-config file; the command-line tool is
# installed by tools.cmake.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/morva/morva.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morva)
install(TARGETS morva_sse2_blend EXPORT MorvaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(EXPORT MorvaTargets NAMESPACE Morva:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Morva)

file(WRITE ${PROJECT_BINARY_DIR}/MorvaConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/MorvaTargets.cmake\")\ncheck_required_components(Morva)\n")
configure_package_config_file(${PROJECT_BINARY_DIR}/MorvaConfig.cmake.in ${PROJECT_BINARY_DIR}/MorvaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Morva)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MorvaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MorvaConfig.cmake ${PROJECT_BINARY_DIR}/MorvaConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Morva)

# The pkg-config file finds its prefix from where it lies, so an installed tree can be moved.
file(RELATIVE_PATH MORVA_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${PROJECT_SOURCE_DIR}/cmake/morva.pc.in ${PROJECT_BINARY_DIR}/morva.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/morva.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installs into a fresh prefix and builds the example host against it with CMake and with pkg-config.
add_test(NAME install_builds_a_host_both_ways
         COMMAND ${PROJECT_SOURCE_DIR}/tests/install/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 "${MORVA_SANITIZE}")
set_tests_properties(install_builds_a_host_both_ways PROPERTIES TIMEOUT 300)
