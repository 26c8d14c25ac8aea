# Installs the built project, builds the consumer project against it with CMake and with
# pkg-config (as the README shows, with the compiler alone), and runs both.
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

# The package's libraries are the four a user links and nothing else: no unit of the
# console tools is installed, as a file or as a target.
file(GLOB installed_libraries RELATIVE "${LIBDIR_path}" "${LIBDIR_path}/lib*")
foreach(library IN LISTS installed_libraries)
  if(NOT library MATCHES "^libvmrkq500-(platform|cmdlib|cmdunit|boardtext)\\.(a|so)(\\.[0-9.]+)?$")
    message(FATAL_ERROR "installed a library that is not one of the package's: ${library}")
  endif()
endforeach()
file(STRINGS "${package_dir}/vmrkq500-${KIND}-targets.cmake" imported REGEX "^add_library\\(")
foreach(line IN LISTS imported)
  if(NOT line MATCHES "^add_library\\(vmrkq500::(board_window|platform|catalogue|cmdlib|cmdunit|boardtext) ")
    message(FATAL_ERROR "the package exports a target that is not one of its libraries: ${line}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${WORK_DIR}/build"
    -DCMAKE_PREFIX_PATH=${prefix} -Dvmrkq500_DIR=${package_dir} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")

# pkg-config from the prefix alone: the files must name the prefix installed to, not the
# one the build was configured with. Static libraries need --static.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not given (scripts/ensure-deps test installs it)")
endif()
set(pkg_config_options --cflags --libs)
if(KIND STREQUAL "static")
  list(APPEND pkg_config_options --static)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_SYSROOT_DIR
                        "PKG_CONFIG_LIBDIR=${LIBDIR_path}/pkgconfig"
                        "${PKG_CONFIG}" ${pkg_config_options} vmrkq500-cmdlib vmrkq500-cmdunit vmrkq500-boardtext
                RESULT_VARIABLE result OUTPUT_VARIABLE pkg_config_flags ERROR_VARIABLE pkg_config_error
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config fails on ${LIBDIR_path}/pkgconfig:\n${pkg_config_error}")
endif()
string(FIND " ${pkg_config_flags} " " -I${INCLUDEDIR_path} " include_at)
string(FIND " ${pkg_config_flags} " " -L${LIBDIR_path} " lib_at)
if(include_at EQUAL -1 OR lib_at EQUAL -1)
  message(FATAL_ERROR "pkg-config gives \"${pkg_config_flags}\", not -I${INCLUDEDIR_path} -L${LIBDIR_path}")
endif()
separate_arguments(pkg_config_flags UNIX_COMMAND "${pkg_config_flags}")
separate_arguments(compile_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINKER_FLAGS}")
run("${CXX_COMPILER}" -std=c++20 ${compile_flags} "${CONSUMER_SOURCE}/main.cpp" ${pkg_config_flags} ${link_flags}
    -o "${WORK_DIR}/pkgconfig-consumer")

# Each consumer sends a packet with each library into a fresh region file and checks the
# bytes there. pkg-config's link line carries no run path: the loader is told.
foreach(consumer "${WORK_DIR}/build/consumer" "${WORK_DIR}/pkgconfig-consumer")
  file(REMOVE "${WORK_DIR}/region")
  file(WRITE "${WORK_DIR}/region" "")
  run(truncate -s 65536 "${WORK_DIR}/region")
  run(${CMAKE_COMMAND} -E env "VMR_MEMORY=${WORK_DIR}/region" "LD_LIBRARY_PATH=${LIBDIR_path}"
      "${consumer}" "${WORK_DIR}/region")
endforeach()
