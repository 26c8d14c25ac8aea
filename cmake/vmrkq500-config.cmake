# find_package(vmrkq500): the targets vmrkq500::cmdlib, vmrkq500::cmdunit and
# vmrkq500::boardtext, shared or static, whichever is installed. With both installed,
# the shared ones, unless vmrkq500_USE_STATIC_LIBS is set true (or BUILD_SHARED_LIBS is
# set false).
if(vmrkq500_USE_STATIC_LIBS OR (DEFINED BUILD_SHARED_LIBS AND NOT BUILD_SHARED_LIBS
                                AND NOT DEFINED vmrkq500_USE_STATIC_LIBS))
  set(_vmrkq500_kinds static shared)
else()
  set(_vmrkq500_kinds shared static)
endif()
foreach(_vmrkq500_kind IN LISTS _vmrkq500_kinds)
  if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/vmrkq500-${_vmrkq500_kind}-targets.cmake")
    include("${CMAKE_CURRENT_LIST_DIR}/vmrkq500-${_vmrkq500_kind}-targets.cmake")
    set(vmrkq500_LIBRARY_KIND ${_vmrkq500_kind})
    break()
  endif()
endforeach()
unset(_vmrkq500_kind)
unset(_vmrkq500_kinds)
if(NOT DEFINED vmrkq500_LIBRARY_KIND)
  set(vmrkq500_FOUND FALSE)
  set(vmrkq500_NOT_FOUND_MESSAGE "no vmrkq500-shared-targets.cmake or vmrkq500-static-targets.cmake beside ${CMAKE_CURRENT_LIST_FILE}")
endif()
