# Source discovery: every .c/.cpp under the given folders (relative to the
# source root) belongs to the target, so adding a file needs no CMake edit.
# The source root is the folder above this one, in the host build and in the
# board's (Target/) alike.
get_filename_component(QSIM_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(qsim_glob out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE f CONFIGURE_DEPENDS
      ${QSIM_ROOT}/${dir}/*.c ${QSIM_ROOT}/${dir}/*.cpp)
    list(APPEND files ${f})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The given files (relative to the source root) as absolute paths; a name
# that is not there (a file moved or renamed) stops the configure step.
function(qsim_files out)
  set(files)
  foreach(f ${ARGN})
    if(NOT EXISTS ${QSIM_ROOT}/${f})
      message(FATAL_ERROR "${f}, named in the build (cmake/firmware-modules.cmake?), does not exist")
    endif()
    list(APPEND files ${QSIM_ROOT}/${f})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Every folder under the given roots that holds a header.
function(qsim_header_dirs out)
  set(dirs)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE h CONFIGURE_DEPENDS ${QSIM_ROOT}/${dir}/*.h ${QSIM_ROOT}/${dir}/*.hpp)
    foreach(f ${h})
      get_filename_component(d ${f} DIRECTORY)
      list(APPEND dirs ${d})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
