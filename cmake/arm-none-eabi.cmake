# Cross toolchain of the board: Cortex-M7, Thumb-2, hardware float ABI, newlib.
# The board's unit is single precision only (fpv5-sp-d16), so every double
# runs in the compiler's software routines, as it does on the board. A
# comparison build may pass -DQSIM_TARGET_FPU=fpv5-d16 (double-precision unit).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_SIZE arm-none-eabi-size)

# Try-compiles link a static library: no start-up code or linker script is
# needed to probe the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(NOT QSIM_TARGET_FPU)
  set(QSIM_TARGET_FPU fpv5-sp-d16)
endif()
set(QSIM_TARGET_FPU ${QSIM_TARGET_FPU} CACHE STRING "FPU of the target build (fpv5-sp-d16 on the board)")

set(QSIM_CPU_FLAGS "-mcpu=cortex-m7 -mthumb -mfpu=${QSIM_TARGET_FPU} -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${QSIM_CPU_FLAGS} -O2 -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${QSIM_CPU_FLAGS} -O2 -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${QSIM_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QSIM_CPU_FLAGS} -Wl,--gc-sections")



set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
