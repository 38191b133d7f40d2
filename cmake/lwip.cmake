# The network stack built from its source tree with this project's own
# configuration. Works the same for the host and for a cross toolchain: the
# caller says where the source is, which folders hold lwipopts.h and
# arch/cc.h + arch/sys_arch.h, and which files make the system layer.
#
#   qsim_add_lwip(NAME
#     SOURCE_DIR   dir      # the stack's source tree (holds src/include/lwip/init.h)
#     INCLUDE_DIRS dirs...  # lwipopts.h and arch/ (searched before the stack's own)
#     [SYS_SOURCES files...] # the system layer (threads, semaphores, mailboxes, sys_now)
#     [LINK libs...]         # what the system layer needs (its kernel)
#     [DEFINITIONS defs...]) # extra compile definitions for the stack
#
# Builds a static library NAME: the core, IPv4, the sequential and sockets
# APIs and the Ethernet layer; no applications, no PPP, no IPv6 sources
# beyond what the core needs. Consumers get the stack's headers as system
# headers (their warnings are the stack's) and the configuration folders as
# ordinary ones. No compiler flags are added: the toolchain's hold.
#
# QSIM_LWIP_SRC names the source tree for callers: the environment variable
# of that name (the Makefile exports it, scripts/setup-deps fills it), else
# -DQSIM_LWIP_SRC, else the cache folder both default to.

if(DEFINED ENV{QSIM_LWIP_SRC} AND NOT "$ENV{QSIM_LWIP_SRC}" STREQUAL "")
  set(QSIM_LWIP_SRC "$ENV{QSIM_LWIP_SRC}" CACHE PATH "Source tree of the network stack" FORCE)
elseif(NOT QSIM_LWIP_SRC)
  include(${CMAKE_CURRENT_LIST_DIR}/user-cache.cmake)
  set(QSIM_LWIP_SRC "${QSIM_USER_CACHE}/lwip" CACHE PATH
    "Source tree of the network stack (scripts/setup-deps fetches Debian's source package there)")
endif()

function(qsim_add_lwip name)
  cmake_parse_arguments(ARG "" "SOURCE_DIR" "INCLUDE_DIRS;SYS_SOURCES;LINK;DEFINITIONS" ${ARGN})
  if(NOT ARG_SOURCE_DIR)
    message(FATAL_ERROR "qsim_add_lwip(${name}): SOURCE_DIR is required")
  endif()
  set(src ${ARG_SOURCE_DIR}/src)
  if(NOT EXISTS ${src}/include/lwip/init.h)
    message(FATAL_ERROR
      "The network stack's source is not at ${ARG_SOURCE_DIR}.\n"
      "Run scripts/setup-deps (it fetches Debian's lwip source package there), "
      "or point QSIM_LWIP_SRC at an unpacked lwip 2.1 source tree.")
  endif()
  foreach(dir ${ARG_INCLUDE_DIRS})
    if(NOT IS_ABSOLUTE ${dir})
      set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    endif()
    list(APPEND incs ${dir})
  endforeach()

  file(GLOB core_src ${src}/core/*.c)
  file(GLOB ipv4_src ${src}/core/ipv4/*.c)
  file(GLOB api_src ${src}/api/*.c)
  add_library(${name} STATIC
    ${core_src} ${ipv4_src} ${api_src} ${src}/netif/ethernet.c ${ARG_SYS_SOURCES})
  target_include_directories(${name} PUBLIC ${incs})
  target_include_directories(${name} SYSTEM PUBLIC ${src}/include)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINITIONS})
  endif()
  if(ARG_LINK)
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  endif()
endfunction()
