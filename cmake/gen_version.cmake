# Script mode: writes the version record source OUT from the git state of
# SRC. Text: quorbilant_<tag>-<commits>-g<hash>.<branch>.<YYYYMMDD>.<HHMMSS>.<type>
# Without a version tag the tag is 0.0.0 and the commits are counted from
# the first one.
find_package(Git QUIET)

set(tag "0.0.0")
set(commits "0")
set(hash "unknown")
set(branch "unknown")

function(git_out var)
  set(${var} "" PARENT_SCOPE)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${SRC}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      set(${var} "${out}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

git_out(h rev-parse --short HEAD)
if(NOT h STREQUAL "")
  set(hash "${h}")
  git_out(b rev-parse --abbrev-ref HEAD)
  if(NOT b STREQUAL "")
    set(branch "${b}")
  endif()
  # Version tags are three dot-separated numbers, optionally after a "v".
  git_out(d describe --tags --long --match "[0-9]*.[0-9]*.[0-9]*" --match "v[0-9]*.[0-9]*.[0-9]*")
  if(d MATCHES "^v?([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)-g[0-9a-f]+$")
    set(tag "${CMAKE_MATCH_1}")
    set(commits "${CMAKE_MATCH_2}")
  else()
    git_out(n rev-list --count HEAD)
    if(n MATCHES "^[0-9]+$" AND n GREATER 0)
      math(EXPR commits "${n} - 1")
    endif()
  endif()
endif()

set(key "quorbilant_${tag}-${commits}-g${hash}.${branch}.@.${BUILD_TYPE}")
set(old_key "")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} lines REGEX "^/\\* key: ")
  if(lines MATCHES "^/\\* key: (.*) \\*/$")
    set(old_key "${CMAKE_MATCH_1}")
  endif()
endif()
if(key STREQUAL old_key)
  return()
endif()

string(TIMESTAMP date "%Y%m%d")
string(TIMESTAMP time "%H%M%S")
set(text "quorbilant_${tag}-${commits}-g${hash}.${branch}.${date}.${time}.${BUILD_TYPE}")
string(LENGTH "${text}" len)
if(len GREATER 64)
  string(SUBSTRING "${text}" 0 64 text)
endif()
# Branch names may hold characters a C string cannot take as they are.
string(REPLACE "\\" "\\\\" ctext "${text}")
string(REPLACE "\"" "\\\"" ctext "${ctext}")

file(WRITE ${OUT}.tmp
"/* Generated at build time; do not edit. */
/* key: ${key} */
#include \"version.h\"

/* 64 bytes: zero-padded, or cut without a terminator when longer. */
__attribute__((section(\".version_info\"), used))
const char bin_version[VERSION_INFO_SIZE] = \"${ctext}\";
")
file(RENAME ${OUT}.tmp ${OUT})
