cmake_minimum_required(VERSION 3.25)

# The rooms of the tree, from the sources: each folder includes only what lies below it,
# and within the platform layer each unit only units of a lower layer. Quoted includes
# name a folder ("platform/waits.hpp") or a header beside the file; system headers come
# in angle brackets.
#
# SOURCE_DIR: the project's sources.

# What each folder may include besides itself.
set(below_platform "")
set(below_cmdlib platform)
set(below_cmdunit platform)
set(below_boardtext platform)
set(below_demos cmdlib cmdunit platform)
set(below_tools platform)
set(below_plot "")
set(below_sim cmdlib platform plot)  # the catalogue's rows only, beside the platform layer
set(below_python boardtext cmdlib cmdunit platform)
set(below_gateway boardtext cmdlib cmdunit platform plot)
set(below_bench boardtext cmdlib cmdunit gateway platform python)  # what it measures

# The platform layer's units from the lowest layer up: a unit includes only units of the
# layers before its own. A new unit gets its place here.
set(platform_layers
  "board_window checked_status clock console field_real input_line interrupt named_file number_item processor_pin text_file"
  "command_line hpgl_filter keyboard spin_policy"
  "board_memory"
  "doorbell mailbox_owner trace"
  "char_handshake poll_pace"
  "waits")

set(rank 0)
foreach(layer IN LISTS platform_layers)
  string(REPLACE " " ";" units "${layer}")
  foreach(unit IN LISTS units)
    set(rank_of_${unit} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

set(faults "")
foreach(folder platform cmdlib cmdunit boardtext demos tools plot sim python gateway bench)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.hpp"
       "${SOURCE_DIR}/${folder}/*.def")
  foreach(source IN LISTS sources)
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(unit "${source}" NAME_WE)
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
      string(REGEX MATCH "^[^/]+" included_folder "${included}")
      get_filename_component(beside "${SOURCE_DIR}/${source}" DIRECTORY)
      if(included_folder STREQUAL included)
        if(NOT EXISTS "${beside}/${included}")
          list(APPEND faults "${source}: \"${included}\" names no folder and lies not beside it")
        endif()
      elseif(NOT included_folder STREQUAL folder AND NOT included_folder IN_LIST below_${folder})
        list(APPEND faults "${source}: ${folder}/ includes ${included}, which is not below it")
      elseif(folder STREQUAL "platform")
        get_filename_component(included_unit "${included}" NAME_WE)
        if(NOT DEFINED rank_of_${unit})
          list(APPEND faults "${source}: the unit ${unit} has no place in platform_layers")
        elseif(NOT DEFINED rank_of_${included_unit})
          list(APPEND faults "${source}: the unit ${included_unit} has no place in platform_layers")
        elseif(NOT included_unit STREQUAL unit AND NOT rank_of_${included_unit} LESS rank_of_${unit})
          list(APPEND faults "${source}: ${unit} includes ${included}, which is not in a layer below it")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" faults)
  message(FATAL_ERROR "includes that reach up:\n${faults}")
endif()
