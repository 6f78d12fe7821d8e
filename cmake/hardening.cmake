# Hardening of every program and library built for Linux (PARVEK_HARDENING, on by default): the
# updater runs as root on files an update names, and the tools read archives from elsewhere.
#   - position-independent executables, so that the address space layout is random;
#   - -fstack-protector-strong and -fstack-clash-protection: stack smashing ends the program, and
#     a large stack allocation cannot jump over the guard page;
#   - -D_FORTIFY_SOURCE (3 where compiler and C library know it, else 2): the C library checks
#     the sizes of the buffers it writes to. It needs optimisation, so Debug builds go without;
#     the sanitizers check the same and more, so their builds go without it too;
#   - -z relro -z now: every symbol is bound at start-up and the relocations are read-only after.
# Not -fcf-protection: the linker marks a program for control-flow enforcement only when every
# object in it is marked, and Debian 12's C start-up files are not, so it would add the
# instructions without ever turning the enforcement on.
option(PARVEK_HARDENING "Build with stack protection, fortified functions, PIE and full RELRO" ON)
if(NOT PARVEK_HARDENING)
  return()
endif()

include(CheckPIESupported)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

check_pie_supported(LANGUAGES C CXX)
# POSITION_INDEPENDENT_CODE (set for everything) then links executables with -pie.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
check_cxx_compiler_flag(-fstack-clash-protection PARVEK_HAVE_STACK_CLASH)
if(PARVEK_HAVE_STACK_CLASH)
  add_compile_options(-fstack-clash-protection)
endif()

if(NOT PARVEK_SANITIZE AND NOT PARVEK_FUZZ)
  # Level 3 where the headers take it: older ones warn that they treat it as 2.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -Werror")
  check_cxx_source_compiles([[
#include <string.h>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
#error no fortify level 3
#endif
int main() { return 0; }
]] PARVEK_HAVE_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(PARVEK_HAVE_FORTIFY_3)
    set(parvek_fortify_level 3)
  else()
    set(parvek_fortify_level 2)
  endif()
  # Any level the compiler or the environment sets is replaced rather than redefined.
  set(parvek_optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
  add_compile_options("$<${parvek_optimised}:-U_FORTIFY_SOURCE>"
                      "$<${parvek_optimised}:-D_FORTIFY_SOURCE=${parvek_fortify_level}>")
endif()

add_link_options(-Wl,-z,relro -Wl,-z,now)
