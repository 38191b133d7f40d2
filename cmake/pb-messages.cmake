# The host messages' code: User/protobuffer/arm_ctrl.proto with its options
# file, compiled by nanopb's generator into the build folder. Sets
# QSIM_PB_OUT_DIR, where arm_ctrl.pb.c and arm_ctrl.pb.h are made; the host
# and the target build include it the same way.
find_program(QSIM_NANOPB_GEN nanopb_generator.py REQUIRED)

get_filename_component(QSIM_PB_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../User/protobuffer ABSOLUTE)
set(QSIM_PB_OUT_DIR ${CMAKE_BINARY_DIR}/generated/protobuffer)
add_custom_command(
  OUTPUT ${QSIM_PB_OUT_DIR}/arm_ctrl.pb.c ${QSIM_PB_OUT_DIR}/arm_ctrl.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QSIM_PB_OUT_DIR}
  COMMAND ${QSIM_NANOPB_GEN} -q -D ${QSIM_PB_OUT_DIR} -f arm_ctrl.options arm_ctrl.proto
  WORKING_DIRECTORY ${QSIM_PB_SRC_DIR}
  DEPENDS ${QSIM_PB_SRC_DIR}/arm_ctrl.proto ${QSIM_PB_SRC_DIR}/arm_ctrl.options
  COMMENT "nanopb: arm_ctrl.proto"
  VERBATIM)
