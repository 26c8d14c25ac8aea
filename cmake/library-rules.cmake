# How the installed libraries are named and what a shared one shows. BUILD_SHARED_LIBS
# picks the kind of the four libraries below (cmdlib, cmdunit, boardtext and the platform
# layer they share); the units only the programs use stay static.
#
# A shared library gets the SONAME libvmrkq500-NAME.so.1 and exports only the names of
# its namespaces, through a version script (node VMRKQ500_1): the standard library's
# inline code and every helper outside those namespaces stay local to it. The platform
# layer is a shared library of its own, not a copy inside each of the others, so that a
# process has one wait limit, one mapping of the board memory and one owner per mailbox
# however many of the libraries it links.
if(BUILD_SHARED_LIBS)
  # The static units that the shared libraries take in.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # Installed into a prefix of one's own (/opt/vmrkq500), the programs find the libraries
  # beside them; in a system library folder (a distribution's package) they need no path.
  include(GNUInstallDirs)
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES
     AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
endif()

# vmr_library(TARGET OUTPUT_NAME NAMESPACE...)
function(vmr_library target output_name)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name} VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY")
    return()
  endif()
  set(patterns "")
  foreach(namespace IN LISTS ARGN)
    string(APPEND patterns "      ${namespace}::*;\n")
  endforeach()
  set(map "${PROJECT_BINARY_DIR}/exports/${output_name}.map")
  file(CONFIGURE OUTPUT "${map}" CONTENT
       "VMRKQ500_${PROJECT_VERSION_MAJOR} {\n  global:\n    extern \"C++\" {\n${patterns}    };\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()
