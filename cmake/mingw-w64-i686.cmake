# Cross build for 32-bit Windows with Debian's mingw-w64 compilers. The posix thread model gives
# the C++ library its threads (the test framework needs them). Everything is linked statically
# (libgcc, libstdc++, winpthread, zlib), so the programs and libraries run with nothing but
# system DLLs and the project's own DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PARVEK_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PARVEK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PARVEK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PARVEK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PARVEK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests of the cross build run their programs under Wine.
find_program(PARVEK_WINE wine)
if(PARVEK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PARVEK_WINE})
endif()
