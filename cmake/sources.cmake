# Source discovery: every .c/.cpp under the given folders (relative to the
# source root) belongs to the target, so adding a file needs no CMake edit.
function(qsim_glob out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE f CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.c ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND files ${f})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Every folder under the given roots that holds a header.
function(qsim_header_dirs out)
  set(dirs)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE h CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.h ${CMAKE_SOURCE_DIR}/${dir}/*.hpp)
    foreach(f ${h})
      get_filename_component(d ${f} DIRECTORY)
      list(APPEND dirs ${d})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
