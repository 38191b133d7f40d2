# The firmware's 64-byte version record, generated from git at build time
# into the build folder and compiled into the firmware library. The text is
# rewritten only when the git state or the build type changes, so a rebuild
# with nothing new recompiles nothing; the date and time are those of the
# build that first saw that state.
set(QSIM_VERSION_C ${CMAKE_BINARY_DIR}/generated/bin_version.c)
set(QSIM_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
if(QSIM_BUILD_TYPE STREQUAL "")
  set(QSIM_BUILD_TYPE "None")
endif()
add_custom_target(bin_version_gen
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${QSIM_VERSION_C}
          -DBUILD_TYPE=${QSIM_BUILD_TYPE} -P ${CMAKE_SOURCE_DIR}/cmake/gen_version.cmake
  BYPRODUCTS ${QSIM_VERSION_C}
  COMMENT "Version record from git"
  VERBATIM)
target_sources(firmware PRIVATE ${QSIM_VERSION_C})
add_dependencies(firmware bin_version_gen)
