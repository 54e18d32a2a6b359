# Fails when a file under SOURCE_DIR/src includes a header of a folder that
# lies above it. Run as: cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
#
# The filter's folders, lowest first: platform/ and interface/, structure/,
# pixels/, decode/, load/. save/ and metadata/ sit on structure/; save/ may
# call metadata/ (the EXIF and GPS writers), never the other way. The kernel
# includes nothing of the filter, and the platform layer not even the
# filter's public header. common/ holds the rules the kernel and the filter
# share; it includes nothing of the tree, and every folder may include it. Other public headers (tiffilter/...), the fax
# codec's headers and files of the same folder are not checked.
cmake_minimum_required(VERSION 3.24)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(below_platform platform common)
set(below_interface interface platform common)
set(below_structure structure interface platform common)
set(below_pixels pixels structure interface platform common)
set(below_decode decode pixels structure interface platform common)
set(below_load load decode pixels structure interface platform common)
set(below_metadata metadata structure interface platform common)
set(below_save save metadata structure interface platform common)
set(below_kernel kernel common)
set(below_common common)

# The layer a path relative to src/ belongs to, or "" for one not checked.
function(layer_of path out)
  if(path MATCHES "^filter/([a-z_]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^(platform|kernel|common)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(NOT IS_DIRECTORY "${SOURCE_DIR}/src")
  message(FATAL_ERROR "no src/ under '${SOURCE_DIR}'")
endif()
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}/src"
  "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
set(violations 0)
set(checked 0)
foreach(file ${files})
  layer_of("${file}" layer)
  if(layer STREQUAL "")
    continue()
  endif()
  if(NOT DEFINED below_${layer})
    message(SEND_ERROR "${file}: folder '${layer}' has no place in the layer order")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/src/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    if(layer STREQUAL "platform" AND included STREQUAL "tiffilter/filter.h")
      # The platform reaches the filter only through the hooks it is given.
      message(SEND_ERROR "${file}: includes ${included}, but platform/ lies below the filter")
      math(EXPR violations "${violations} + 1")
      continue()
    endif()
    layer_of("${included}" target)
    if(target STREQUAL "")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    if(NOT target IN_LIST below_${layer})
      message(SEND_ERROR "${file}: includes ${included}, but ${layer}/ lies below ${target}/")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the layer order")
endif()
message(STATUS "${checked} includes follow the layer order")
