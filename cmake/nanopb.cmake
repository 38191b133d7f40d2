# The host messages: User/protobuffer/arm_ctrl.proto with its options file,
# compiled by nanopb's generator into the build folder and built into the
# firmware, linked with nanopb's encoder and decoder.
find_package(nanopb CONFIG REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/pb-messages.cmake)
target_sources(firmware PRIVATE ${QSIM_PB_OUT_DIR}/arm_ctrl.pb.c)
target_include_directories(firmware PUBLIC ${QSIM_PB_OUT_DIR})
target_link_libraries(firmware PUBLIC nanopb::protobuf-nanopb-static)
