# Compiler settings of the host build.
include(${CMAKE_CURRENT_LIST_DIR}/warnings.cmake)

# Firmware code is board code: no exceptions, no RTTI.
function(qsim_firmware_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

if(QSIM_SANITIZE)
  # vptr checks need type information, which firmware classes (built without
  # RTTI) do not have when a test that has it uses them.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Coverage-guided fuzzing (clang's libFuzzer, `make fuzz`): every library
# carries the fuzzer's coverage counters; the fuzz targets link its main.
option(QSIM_LIBFUZZER "Build the fuzz targets as libFuzzer fuzzers (clang)" OFF)
if(QSIM_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
