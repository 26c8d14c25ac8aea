# Installs the built project, builds the consumer project against it and runs it.
# BINDIR, INCLUDEDIR and LIBDIR are the project's CMAKE_INSTALL_<dir>: the installed
# files are looked for where they put them. KIND is the libraries' kind, static (the
# default) or shared.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

foreach(dir BINDIR INCLUDEDIR LIBDIR)
  if("${${dir}}" STREQUAL "")
    message(FATAL_ERROR "${dir} is not given")
  endif()
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_path "${${dir}}")
  else()
    set(${dir}_path "${prefix}/${${dir}}")
  endif()
endforeach()
set(package_dir "${LIBDIR_path}/cmake/vmrkq500")
if(NOT KIND)
  set(KIND static)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(installed "${BINDIR_path}/onemove" "${BINDIR_path}/tenmoves" "${BINDIR_path}/control"
                  "${BINDIR_path}/loader" "${BINDIR_path}/vmrsim"
                  "${INCLUDEDIR_path}/cmdlib/cmdlib.hpp" "${INCLUDEDIR_path}/cmdlib/catalogue.def"
                  "${INCLUDEDIR_path}/cmdunit/cmdunit.hpp" "${package_dir}/vmrkq500-config.cmake"
                  "${package_dir}/vmrkq500-config-version.cmake" "${package_dir}/vmrkq500-${KIND}-targets.cmake")
  if(NOT EXISTS "${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${WORK_DIR}/build"
    -DCMAKE_PREFIX_PATH=${prefix} -Dvmrkq500_DIR=${package_dir} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")

# The consumer sends a packet with each library into a fresh region file and checks the
# bytes there.
file(WRITE "${WORK_DIR}/region" "")
run(truncate -s 65536 "${WORK_DIR}/region")
run(${CMAKE_COMMAND} -E env "VMR_MEMORY=${WORK_DIR}/region" "${WORK_DIR}/build/consumer" "${WORK_DIR}/region")
