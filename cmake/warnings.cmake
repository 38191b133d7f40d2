# The warnings every build of this project's own code asks for (the host
# build's libraries and programs, the board's cross build, which adds
# -Werror).
set(QSIM_WARN -Wall -Wextra -Wshadow -Wno-unused-parameter)

function(qsim_warnings target)
  target_compile_options(${target} PRIVATE ${QSIM_WARN})
endfunction()
