# Checks that no source file includes a header of a layer above its own: each folder of src/ may
# include only the folders listed for it below (by the path from src/, "linalg/dense.h"). Run by
# the build before anything is compiled (target check_layers); a new folder must be added here.
# Usage: cmake -DSOURCE_DIR=<src> -P check_layers.cmake
set(layers
  "base:base"
  "linalg:base linalg"
  "zarn:base zarn"
  "zarn/linear:base linalg zarn zarn/linear"
  "zarn/sens:base zarn zarn/sens"
  "solver/input:base solver/input"
  "solver/kinetics:base linalg zarn zarn/linear zarn/sens solver/input solver/kinetics"
  "solver/run:base linalg zarn zarn/linear zarn/sens solver/input solver/kinetics solver/run"
  "solver/fit:base linalg zarn zarn/linear zarn/sens solver/input solver/kinetics solver/run solver/fit"
  "solver/plot:base linalg zarn zarn/linear zarn/sens solver/input solver/kinetics solver/run solver/fit solver/plot"
  "solver:base linalg zarn zarn/linear zarn/sens solver/input solver/kinetics solver/run solver/fit solver/plot solver"
)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(faults "")
foreach(source ${sources})
  get_filename_component(folder ${source} DIRECTORY)
  set(allowed "")
  set(known FALSE)
  foreach(entry ${layers})
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 name)
    if(name STREQUAL folder)
      list(GET pair 1 allowed)
      string(REPLACE " " ";" allowed "${allowed}")
      set(known TRUE)
    endif()
  endforeach()
  if(NOT known)
    string(APPEND faults "  ${source}: the folder ${folder} is in no layer of cmake/check_layers.cmake\n")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    get_filename_component(header_folder ${header} DIRECTORY)
    if(header_folder STREQUAL "")
      string(APPEND faults "  ${source}: includes \"${header}\" by a bare name; write its path from src/\n")
    else()
      list(FIND allowed "${header_folder}" at)
      if(at LESS 0)
        string(APPEND faults "  ${source}: includes \"${header}\", of a layer that ${folder} may not use\n")
      endif()
    endif()
  endforeach()
endforeach()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "Includes that break the layers:\n${faults}")
endif()
