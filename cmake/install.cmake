# What `cmake --install` puts in place for a host: the shared library, its public header, a CMake package
# (find_package(qel_vuv6_vivara) -> qel::vuv6_vivara) and a pkg-config file. Both descriptions locate the
# prefix from where they are installed, so the tree can be moved or installed under any --prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(qel_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qel_vuv6_vivara)

target_include_directories(qel_vuv6_vivara INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                     $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(qel_vuv6_vivara PROPERTIES EXPORT_NAME vuv6_vivara PUBLIC_HEADER
                                                 ${PROJECT_SOURCE_DIR}/include/qel/qel_vuv6_vivara.h)
install(TARGETS qel_vuv6_vivara EXPORT qel_vuv6_vivara-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel)
install(EXPORT qel_vuv6_vivara-targets NAMESPACE qel:: DESTINATION ${qel_package_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qel_vuv6_vivara-config.cmake.in
                              ${PROJECT_BINARY_DIR}/qel_vuv6_vivara-config.cmake
                              INSTALL_DESTINATION ${qel_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel_vuv6_vivara-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qel_vuv6_vivara-config.cmake
              ${PROJECT_BINARY_DIR}/qel_vuv6_vivara-config-version.cmake
        DESTINATION ${qel_package_dir})

# The .pc file names its prefix relative to its own folder (pkg-config's ${pcfiledir}).
file(RELATIVE_PATH qel_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" qel_pc_to_prefix ${qel_pc_to_prefix})
configure_file(${CMAKE_CURRENT_LIST_DIR}/qel_vuv6_vivara.pc.in ${PROJECT_BINARY_DIR}/qel_vuv6_vivara.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel_vuv6_vivara.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
