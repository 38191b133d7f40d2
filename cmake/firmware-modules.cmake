# The firmware's modules: the folders of the board's own code, one list for
# every build of it (the simulator and its tests, the board's cross build in
# Target/, the benchmark programs). A file added to one of these folders
# belongs to the firmware in all of them with no CMake edit; firmware source
# outside them stops the configure step, so no build quietly leaves it out.
#
#   QSIM_FW_DIRS         folders whose .c/.cpp files make the firmware
#   QSIM_FW_FILES        the files that stand outside those folders
#   QSIM_FW_HEADER_ROOTS roots below which every header folder is on the path
#
# Some modules need neither the board nor the kernel. Their files are named
# here too, so the host build makes a small library of each that the rest of
# the firmware links and their tests link alone (Tests/fixtures stands in for
# the logger's port and the clock where a module uses them):
#   QSIM_FW_LOG_SRC      the logger's core (its port, elog_port.c, is the board's)
#   QSIM_FW_TEXT_SRC     checksums and number/text conversions
#   QSIM_FW_MOTION_SRC   joint vectors, S-curve profiles, the identification
#                        motions, the torque model and its filters
#   QSIM_FW_CONTROL_SRC  the control cycle (it uses the clock of compile_port.h)
# Paths are relative to the source root, QSIM_ROOT.
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)

set(QSIM_FW_DIRS
  Core/Src
  User/arm_control User/robot User/Can User/Storage User/Log User/shell/src
  User/utils User/device_map User/Tasks User/HCI User/TCPIP_com User/protobuffer
  USB_DEVICE LWIP)
set(QSIM_FW_FILES User/compile_port.c)
set(QSIM_FW_HEADER_ROOTS Core User USB_DEVICE LWIP)

set(QSIM_FW_LOG_SRC User/Log/elog.c)
set(QSIM_FW_TEXT_SRC User/utils/crc16_modbus.c User/utils/str_utils.c)
set(QSIM_FW_MOTION_SRC
  User/utils/joint_vector.cpp
  User/arm_control/sCurve_trajectory.cpp User/arm_control/dynamic_parameters_identify.cpp
  User/arm_control/torque_model.cpp User/arm_control/low_pass_filter.cpp
  User/arm_control/joint_hold.cpp User/arm_control/drag_feel.cpp
  User/arm_control/contact_wall.cpp User/arm_control/passivity_observer.cpp
  User/arm_control/energy_watchdog.cpp)
set(QSIM_FW_CONTROL_SRC User/arm_control/interpolator.cpp)

# Every firmware source, absolute, into out; fails on one outside the list.
function(qsim_firmware_sources out)
  qsim_glob(listed ${QSIM_FW_DIRS})
  qsim_files(files ${QSIM_FW_FILES})
  list(APPEND listed ${files})
  qsim_glob(found ${QSIM_FW_HEADER_ROOTS})
  list(REMOVE_ITEM found ${listed})
  if(found)
    string(REPLACE ";" "\n  " found "${found}")
    message(FATAL_ERROR "Firmware source outside the module folders of cmake/firmware-modules.cmake "
      "(add its folder to QSIM_FW_DIRS):\n  ${found}")
  endif()
  set(${out} ${listed} PARENT_SCOPE)
endfunction()

# Every firmware header folder, absolute, into out.
function(qsim_firmware_header_dirs out)
  qsim_header_dirs(dirs ${QSIM_FW_HEADER_ROOTS})
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
