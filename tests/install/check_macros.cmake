# A program that includes <cmdlib/cmdlib.hpp> from the installed tree is left with no
# macro of the library's: every CMDLIB_ row macro the header and catalogue.def define is
# undefined again by the end. The compiler lists the macros defined after a one-line
# translation unit (-dM -E); any CMDLIB_ among them fails the test.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/includes_cmdlib.cpp" "#include <cmdlib/cmdlib.hpp>\n")
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(
  COMMAND "${CXX_COMPILER}" ${flags} ${CXX_STANDARD_OPTION} "-I${INCLUDE_DIR}" -dM -E "${WORK_DIR}/includes_cmdlib.cpp"
  RESULT_VARIABLE result OUTPUT_VARIABLE macros ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed <cmdlib/cmdlib.hpp> does not preprocess:\n${errors}")
endif()
string(REGEX MATCHALL "#define CMDLIB_[A-Za-z0-9_]*" left "${macros}")
if(left)
  list(JOIN left "\n" left)
  message(FATAL_ERROR "still defined after #include <cmdlib/cmdlib.hpp>:\n${left}")
endif()
