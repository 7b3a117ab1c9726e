# SPDX-License-Identifier: Apache-2.0
# Hardening of everything built here: the library parses datagrams from the
# network. Fortified libc calls and stack canaries (fortification needs the
# optimiser, so Debug builds, the sanitizers' own, go without it); on Linux
# full RELRO with immediate binding, and position-independent programs; on
# Windows ASLR and DEP for the DLL and the programs (high-entropy ASLR exists
# for 64-bit images only).
include(CheckPIESupported)

add_compile_options(-fstack-protector-strong
  "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
if(WIN32)
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(-Wl,--high-entropy-va)
  endif()
else()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported(LANGUAGES C CXX)
endif()
