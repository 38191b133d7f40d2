# The host messages: User/protobuffer/arm_ctrl.proto with its options file,
# compiled by nanopb's generator into the build folder and built into the
# firmware, linked with nanopb's encoder and decoder.
find_package(nanopb CONFIG REQUIRED)
find_program(QSIM_NANOPB_GEN nanopb_generator.py REQUIRED)

set(QSIM_PB_SRC_DIR ${CMAKE_SOURCE_DIR}/User/protobuffer)
set(QSIM_PB_OUT_DIR ${CMAKE_BINARY_DIR}/generated/protobuffer)
add_custom_command(
  OUTPUT ${QSIM_PB_OUT_DIR}/arm_ctrl.pb.c ${QSIM_PB_OUT_DIR}/arm_ctrl.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QSIM_PB_OUT_DIR}
  COMMAND ${QSIM_NANOPB_GEN} -q -D ${QSIM_PB_OUT_DIR} -f arm_ctrl.options arm_ctrl.proto
  WORKING_DIRECTORY ${QSIM_PB_SRC_DIR}
  DEPENDS ${QSIM_PB_SRC_DIR}/arm_ctrl.proto ${QSIM_PB_SRC_DIR}/arm_ctrl.options
  COMMENT "nanopb: arm_ctrl.proto")
target_sources(firmware PRIVATE ${QSIM_PB_OUT_DIR}/arm_ctrl.pb.c)
target_include_directories(firmware PUBLIC ${QSIM_PB_OUT_DIR})
target_link_libraries(firmware PUBLIC nanopb::protobuf-nanopb-static)
