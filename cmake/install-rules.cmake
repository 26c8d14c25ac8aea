# The package a user's own project finds with find_package(vmrkq500 CONFIG REQUIRED).
# Each library installs itself into the export set vmrkq500-targets next to its sources.
include(CMakePackageConfigHelpers)

set(VMR_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vmrkq500")

install(EXPORT vmrkq500-targets NAMESPACE vmrkq500:: DESTINATION "${VMR_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/vmrkq500-config-version.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES cmake/vmrkq500-config.cmake "${PROJECT_BINARY_DIR}/vmrkq500-config-version.cmake"
        DESTINATION "${VMR_PACKAGE_DIR}")
