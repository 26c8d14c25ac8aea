# The package a user's own project finds with find_package(vmrkq500 CONFIG REQUIRED), and
# the pkg-config files of the three libraries. Each library installs itself into the
# export set vmrkq500-targets next to its sources.
#
# A static and a shared build may be installed into the same prefix (the Debian packages
# hold both): each writes the targets file of its own kind, and the configuration file
# picks one of them.
include(CMakePackageConfigHelpers)

set(VMR_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vmrkq500")
if(BUILD_SHARED_LIBS)
  set(VMR_LIBRARY_KIND shared)
else()
  set(VMR_LIBRARY_KIND static)
endif()

install(EXPORT vmrkq500-targets NAMESPACE vmrkq500:: FILE vmrkq500-${VMR_LIBRARY_KIND}-targets.cmake
        DESTINATION "${VMR_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/vmrkq500-config-version.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES cmake/vmrkq500-config.cmake "${PROJECT_BINARY_DIR}/vmrkq500-config-version.cmake"
        DESTINATION "${VMR_PACKAGE_DIR}")

# pkg-config: the same files from either kind. Libs names the shared libraries' link
# line; a static link (pkg-config --static) adds the platform layer, which the static
# text channel needs. The platform layer is named because the headers hand its
# status_text and wait limit to the user's program. Each file names the prefix it is
# installed to, which `cmake --install --prefix` may choose after the build: the files
# are configured here with everything else and get their prefix line when installed.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VMR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VMR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VMR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VMR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(VMR_PC_PREFIX "@VMR_PC_PREFIX@")  # left for the install step
set(VMR_PC_FILES "")
foreach(library cmdlib cmdunit boardtext)
  set(VMR_PC_NAME "vmrkq500-${library}")
  set(VMR_PC_LIBS_PRIVATE "")
  if(library STREQUAL "cmdlib")
    set(VMR_PC_DESCRIPTION "VMR-KQ500 full command library: the board's 155 binary commands")
  elseif(library STREQUAL "cmdunit")
    set(VMR_PC_DESCRIPTION "VMR-KQ500 compact command unit: seven binary commands")
  else()
    set(VMR_PC_DESCRIPTION "VMR-KQ500 text channel: the board's text commands and downloads")
    set(VMR_PC_LIBS_PRIVATE "-lvmrkq500-platform")
  endif()
  configure_file(cmake/vmrkq500.pc.in "${PROJECT_BINARY_DIR}/pkgconfig/${VMR_PC_NAME}.pc.in" @ONLY)
  list(APPEND VMR_PC_FILES "${VMR_PC_NAME}")
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VMR_PC_DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(VMR_PC_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  foreach(name ${VMR_PC_FILES})
    set(VMR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(installed \"${VMR_PC_DESTINATION}/\${name}.pc\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${installed}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/\${name}.pc.in\" \"\$ENV{DESTDIR}\${installed}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${installed}\")
  endforeach()")
