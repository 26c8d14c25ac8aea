# The shared libraries as a user gets them: builds the project from SOURCE_DIR with
# BUILD_SHARED_LIBS=ON (no tests) in WORK_DIR, installs it and builds the consumer against
# it as check_install.cmake does, then looks at what was installed: each library's
# SONAME has the major version 1, each exports the names of its own namespace and no
# other, the consumer needs the shared libraries, not copies of them, and the installed
# programs run from the prefix with no setting.
file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/project")
string(REPLACE "," ";" sanitize "${SANITIZE}")  # passed with commas: a list would be split
set(libdir "${WORK_DIR}/install/prefix/${LIBDIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" -DBUILD_SHARED_LIBS=ON -DVMR_BUILD_TESTS=OFF -DVMR_BUILD_PYTHON=OFF
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DVMR_SANITIZE=${sanitize}"
    -DCMAKE_INSTALL_LIBDIR=${LIBDIR})
run(${CMAKE_COMMAND} --build "${build}" --parallel 4)
run(${CMAKE_COMMAND} -DKIND=shared -DBUILD_DIR=${build} -DCONSUMER_SOURCE=${CONSUMER_SOURCE}
    -DWORK_DIR=${WORK_DIR}/install -DCXX_COMPILER=${CXX_COMPILER} -DBINDIR=bin -DINCLUDEDIR=include
    -DLIBDIR=${LIBDIR} -DPKG_CONFIG=${PKG_CONFIG} "-DCXX_FLAGS=${CXX_FLAGS}" "-DLINKER_FLAGS=${LINKER_FLAGS}"
    -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)

# library: the namespaces it may export.
set(exports_cmdlib cmdlib)
set(exports_cmdunit cmdunit)
set(exports_boardtext boardtext)
set(exports_platform platform)
foreach(library cmdlib cmdunit boardtext platform)
  set(file "${libdir}/libvmrkq500-${library}.so.1")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
  run(readelf -d "${file}")
  if(NOT out MATCHES "Library soname: \\[libvmrkq500-${library}\\.so\\.1\\]")
    message(FATAL_ERROR "${file}: no SONAME libvmrkq500-${library}.so.1:\n${out}")
  endif()
  run(nm -D --defined-only -C "${file}")
  string(REPLACE "\n" ";" symbols "${out}")
  set(count 0)
  foreach(line IN LISTS symbols)
    # "ADDRESS TYPE NAME": the version node itself is an absolute symbol.
    if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.*)$")
      set(name "${CMAKE_MATCH_1}")
      if(name STREQUAL "VMRKQ500_1")
        continue()
      endif()
      if(NOT name MATCHES "^${exports_${library}}::")
        message(FATAL_ERROR "${file} exports a name outside ${exports_${library}}::: ${name}")
      endif()
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(counts_${library} ${count})
endforeach()
# The 155 entry points and their checked twins, the three transfer routines and theirs.
if(NOT counts_cmdlib EQUAL 316)
  message(FATAL_ERROR "libvmrkq500-cmdlib exports ${counts_cmdlib} names, not 155 + 155 + 3 + 3")
endif()
# boardtext: command, download (and the download a flag may stop) and end_what_was_left.
if(NOT counts_cmdunit EQUAL 18 OR NOT counts_boardtext EQUAL 4)
  message(FATAL_ERROR "libvmrkq500-cmdunit exports ${counts_cmdunit} names (not 7 + 7 + 2 + 2), "
                      "libvmrkq500-boardtext ${counts_boardtext} (not 4)")
endif()

run(readelf -d "${WORK_DIR}/install/build/consumer")
foreach(library cmdlib cmdunit boardtext platform)
  if(NOT out MATCHES "Shared library: \\[libvmrkq500-${library}\\.so\\.1\\]")
    message(FATAL_ERROR "the consumer does not need libvmrkq500-${library}.so.1:\n${out}")
  endif()
endforeach()

# The installed programs find the shared libraries from where they lie, with no setting:
# onemove on the installed vmrsim.
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=VMR_MEMORY
    "${WORK_DIR}/install/prefix/bin/vmrsim" run -- "${WORK_DIR}/install/prefix/bin/onemove")
if(NOT out MATCHES "AXIS  1  :  10000")
  message(FATAL_ERROR "the installed onemove on the installed vmrsim printed:\n${out}")
endif()
