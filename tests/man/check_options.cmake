# A manual page and its program's --help name the same options. The options of the help
# text are the option words anywhere in it; those of the page, the option words of its
# SYNOPSIS and OPTIONS sections, with roff's escapes and font changes taken out. An
# option word is '/' and a capital letter or '?', or '-' or '--' and a lower-case word,
# after a line's start, a blank, a bracket, '(', '|' or ',' (so "Ctrl-C" and "FILE-2.svg" are
# none). PROGRAM, HELP (its help option) and PAGE are given.
execute_process(COMMAND "${PROGRAM}" ${HELP} RESULT_VARIABLE result OUTPUT_VARIABLE help ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${HELP} ended with ${result}: ${errors}")
endif()
file(READ "${PAGE}" page)

# Sections of the page: lines from ".SH SYNOPSIS" or ".SH OPTIONS" to the next ".SH".
string(REPLACE ";" "\\;" page "${page}")
string(REPLACE "\n" ";" lines "${page}")
set(kept "")
set(keep FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\.SH +\"?([A-Z ]+)")
    string(STRIP "${CMAKE_MATCH_1}" section)
    set(keep FALSE)
    if(section STREQUAL "SYNOPSIS" OR section STREQUAL "OPTIONS")
      set(keep TRUE)
    endif()
    continue()
  endif()
  if(keep)
    # A macro's name is no text; font changes and \c go; \- is a hyphen.
    string(REGEX REPLACE "^\\.[A-Za-z]+ ?" " " line "${line}")
    string(REGEX REPLACE "\\\\f[BIRP]" "" line "${line}")
    string(REPLACE "\\c" "" line "${line}")
    string(REPLACE "\\-" "-" line "${line}")
    string(REPLACE "\"" " " line "${line}")
    string(APPEND kept "${line}\n")
  endif()
endforeach()

function(option_words text out)
  # Brackets become blanks first: a '[' in a CMake list keeps it from being split.
  string(REGEX REPLACE "[][(|,]" " " text "${text}")
  string(REGEX MATCHALL "(^|[\n \t])(/[A-Z?]|--?[a-z][a-z0-9-]*|--)" found "${text}")
  set(words "")
  foreach(word IN LISTS found)
    string(STRIP "${word}" word)
    list(APPEND words "${word}")
  endforeach()
  list(REMOVE_DUPLICATES words)
  list(SORT words)
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

option_words("${help}" from_help)
option_words("${kept}" from_page)
if(NOT from_help STREQUAL from_page)
  set(only_help ${from_help})
  list(REMOVE_ITEM only_help ${from_page})
  set(only_page ${from_page})
  list(REMOVE_ITEM only_page ${from_help})
  message(FATAL_ERROR "${PAGE} and ${PROGRAM} ${HELP} name different options:\n"
                      "  only in the help: ${only_help}\n  only in the page: ${only_page}")
endif()
message(STATUS "${PAGE}: ${from_page}")
