# Installs the built project, builds the consumer project against it and runs it.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(installed bin/onemove bin/tenmoves bin/control bin/loader bin/vmrsim include/cmdlib/cmdlib.hpp include/cmdlib/catalogue.def
                  include/cmdunit/cmdunit.hpp lib/cmake/vmrkq500/vmrkq500-config.cmake)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${WORK_DIR}/build"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")

# The consumer sends a packet with each library into a fresh region file and checks the
# bytes there.
file(WRITE "${WORK_DIR}/region" "")
run(truncate -s 65536 "${WORK_DIR}/region")
run(${CMAKE_COMMAND} -E env "VMR_MEMORY=${WORK_DIR}/region" "${WORK_DIR}/build/consumer" "${WORK_DIR}/region")
