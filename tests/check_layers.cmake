# The include rules between imaging's layers, checked over the sources (run as a CTest test):
#   imaging/support/ includes nothing from imaging/ but itself;
#   imaging/formats/ codecs never include each other (a codec is the part of a file name
#   before its first "_" or ".": png_decode.cpp and png.h are both "png");
#   nothing under imaging/ includes Qt.
# Usage: cmake -DSOURCE_DIR=<project root> -P check_layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(faults "")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/imaging/*.h ${SOURCE_DIR}/imaging/*.cpp ${SOURCE_DIR}/imaging/*.c)
foreach(source IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(folder ${source} DIRECTORY)
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "[_.].*$" "" codec "${name}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
    if(header MATCHES "^Q[A-Za-z]*$" OR header MATCHES "^Qt[A-Za-z]*/")
      list(APPEND faults "${source}: includes Qt (${header}), but imaging knows nothing of Qt")
    endif()
    if(folder STREQUAL "imaging/support" AND header MATCHES "^imaging/" AND NOT header MATCHES "^imaging/support/")
      list(APPEND faults "${source}: includes ${header}, but support/ includes nothing from imaging/")
    endif()
    if(folder STREQUAL "imaging/formats" AND header MATCHES "^imaging/formats/")
      get_filename_component(included ${header} NAME)
      string(REGEX REPLACE "[_.].*$" "" other "${included}")
      if(NOT other STREQUAL codec)
        list(APPEND faults "${source}: includes ${header}, but codecs never include each other")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Layering broken:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "Layering kept over ${count} files")
