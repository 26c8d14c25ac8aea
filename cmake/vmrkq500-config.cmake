include("${CMAKE_CURRENT_LIST_DIR}/vmrkq500-targets.cmake")
