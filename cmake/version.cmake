# The firmware's 64-byte version record, generated from git at build time
# into the build folder and compiled into the firmware library. The text is
# rewritten only when the git state or the build type changes, so a rebuild
# with nothing new recompiles nothing; the date and time are those of the
# build that first saw that state. The host build and the board's (Target/)
# both call qsim_version_record(LIBRARY BUILD_TYPE).
function(qsim_version_record target build_type)
  if(build_type STREQUAL "")
    set(build_type "None")
  endif()
  get_filename_component(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
  set(out ${CMAKE_BINARY_DIR}/generated/bin_version.c)
  add_custom_target(bin_version_gen
    COMMAND ${CMAKE_COMMAND} -DSRC=${root} -DOUT=${out}
            -DBUILD_TYPE=${build_type} -P ${root}/cmake/gen_version.cmake
    BYPRODUCTS ${out}
    COMMENT "Version record from git"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} bin_version_gen)
endfunction()
