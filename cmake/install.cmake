# What `cmake --install` puts under the prefix: the library, the public headers, a CMake package
# (find_package(zentrovia_service), one imported target zentrovia_service::com_zentrovia_service,
# and a version file), a pkg-config file (zentrovia_service.pc), and the tools when they are built
# (tools/CMakeLists.txt).
include(CMakePackageConfigHelpers)
set(ZVT_PACKAGE zentrovia_service)
set(ZVT_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${ZVT_PACKAGE})

# The public headers go into a folder of the project's name, not straight into a prefix that
# other projects share (jni_util.h is a generic name); the package's and pkg-config's include
# flags name that folder, so that a consumer writes #include "zvte.h" as the build tree allows.
set(ZVT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${ZVT_PACKAGE})
target_include_directories(com_zentrovia_service PUBLIC
  $<INSTALL_INTERFACE:${ZVT_INSTALL_INCLUDEDIR}>)
# The installed library finds a Linux host's liblog in its own folder (Debian keeps it out of
# the loader's default path), as the built one does.
set_target_properties(com_zentrovia_service PROPERTIES INSTALL_RPATH "${ZVT_LOG_RUNPATH}")

install(TARGETS com_zentrovia_service EXPORT ${ZVT_PACKAGE}_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${ZVT_PUBLIC_HEADERS} DESTINATION ${ZVT_INSTALL_INCLUDEDIR})
install(EXPORT ${ZVT_PACKAGE}_targets NAMESPACE ${ZVT_PACKAGE}::
        FILE ${ZVT_PACKAGE}Targets.cmake DESTINATION ${ZVT_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/${ZVT_PACKAGE}Config.cmake INSTALL_DESTINATION ${ZVT_PACKAGE_DIR})
# A 1.x consumer takes any 1.y at or above the version it asks for.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${ZVT_PACKAGE}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ZVT_PACKAGE}Config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/${ZVT_PACKAGE}ConfigVersion.cmake
        DESTINATION ${ZVT_PACKAGE_DIR})

# The pkg-config file names the prefix relative to its own folder, so that the tree works
# wherever it is installed (cmake --install --prefix P) or moved.
file(RELATIVE_PATH ZVT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZVT_PC_TO_PREFIX "${ZVT_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zentrovia_service.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/${ZVT_PACKAGE}.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ZVT_PACKAGE}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
