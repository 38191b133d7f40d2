# The user's cache folder for what the builds fetch once (the network stack's
# source, Debian's source packages for the board's libraries):
# $XDG_CACHE_HOME/quorbilant, else ~/.cache/quorbilant, as scripts/setup-deps
# and scripts/debian-source use it.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(QSIM_USER_CACHE "$ENV{XDG_CACHE_HOME}/quorbilant")
else()
  set(QSIM_USER_CACHE "$ENV{HOME}/.cache/quorbilant")
endif()
