# The Windows build (cmake/mingw-w64-i686.cmake as toolchain): the component, the stand-in host
# side, the launcher and their tests, run under Wine. Included by the root CMakeLists in place of the Linux
# rooms. The libraries that Debian has no mingw-w64 package of are built here from sources:
# bzip2 from its source package (PARVEK_BZIP2_SOURCE_DIR, unpacked by scripts/build-windows) and
# the test framework from Debian's googletest sources.

set(PARVEK_BZIP2_SOURCE_DIR "" CACHE PATH "Unpacked bzip2 source package")
if(NOT EXISTS "${PARVEK_BZIP2_SOURCE_DIR}/bzlib.h")
  message(FATAL_ERROR "PARVEK_BZIP2_SOURCE_DIR must name unpacked bzip2 sources (scripts/build-windows does this)")
endif()

# libbz2, linked statically into whatever uses it (bzlib.h declares its functions __stdcall on
# Windows, for the library and its users alike, as long as BZ_IMPORT stays undefined).
set(_bz ${PARVEK_BZIP2_SOURCE_DIR})
add_library(parvek_bz2 STATIC
  ${_bz}/blocksort.c ${_bz}/huffman.c ${_bz}/crctable.c ${_bz}/randtable.c
  ${_bz}/compress.c ${_bz}/decompress.c ${_bz}/bzlib.c)
target_include_directories(parvek_bz2 SYSTEM PUBLIC ${_bz})
if(NOT TARGET BZip2::BZip2)
  add_library(BZip2::BZip2 ALIAS parvek_bz2)
endif()
# find_package(BZip2) in the rooms then finds this library instead of looking for one.
set(BZIP2_INCLUDE_DIR ${_bz} CACHE PATH "" FORCE)
set(BZIP2_LIBRARIES parvek_bz2 CACHE STRING "" FORCE)
set(BZIP2_LIBRARY parvek_bz2 CACHE STRING "" FORCE)
set(BZIP2_NEED_PREFIX TRUE CACHE BOOL "" FORCE)

# zlib from libz-mingw-w64-dev: the static archive, never the import library of zlib1.dll.
find_library(PARVEK_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(PARVEK_ZLIB_INCLUDE zlib.h REQUIRED)
set(ZLIB_LIBRARY ${PARVEK_ZLIB_STATIC} CACHE FILEPATH "" FORCE)
set(ZLIB_INCLUDE_DIR ${PARVEK_ZLIB_INCLUDE} CACHE PATH "" FORCE)
find_package(ZLIB REQUIRED)

# GoogleTest from Debian's sources, built for Windows; GTest::gtest and GTest::gtest_main as on
# Linux.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(GTest_FOUND TRUE)
include(GoogleTest)

# Windows finds a program's DLLs beside it: every DLL goes to bin/, without a "lib" prefix.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")

enable_testing()

# Wine's own settings for every test: the build tree's prefix, quiet, no Mono or Gecko prompts.
set(PARVEK_WINE_ENV
  WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)

# One Wine server with its background services for the tests that run Windows programs, started
# first with nothing on its standard streams: services started by a test would keep that test's
# output pipe open, and ctest would wait for it. Ended after the last of them.
find_program(PARVEK_WINESERVER wineserver REQUIRED)
add_test(NAME windows_wine_start COMMAND sh -c
  "'${PARVEK_WINESERVER}' -p </dev/null >/dev/null 2>&1; '${PARVEK_WINE}' wineboot </dev/null >/dev/null 2>&1")
add_test(NAME windows_wine_stop COMMAND ${PARVEK_WINESERVER} -k)
set_tests_properties(windows_wine_start PROPERTIES ENVIRONMENT "${PARVEK_WINE_ENV}" FIXTURES_SETUP wine)
set_tests_properties(windows_wine_stop PROPERTIES ENVIRONMENT "${PARVEK_WINE_ENV}" FIXTURES_CLEANUP wine)

add_subdirectory(platform/xpcom)
add_subdirectory(component)

# The launcher needs Qt built for Windows: PARVEK_WINDOWS_QT_DIR names the directory that
# scripts/build-qt-windows prints (scripts/build-windows passes it). Without the launcher the
# tree holds the component alone.
option(PARVEK_WINDOWS_LAUNCHER "Build launcher.exe (needs Qt 5 built for Windows)" ON)
set(PARVEK_WINDOWS_QT_DIR "" CACHE PATH "Qt 5 built static for 32-bit Windows")
if(PARVEK_WINDOWS_LAUNCHER)
  # Another Qt than the last configure's (a new cache entry): the places where that one's CMake
  # files were found are forgotten, so that they are looked for in the new one.
  if(NOT "${PARVEK_WINDOWS_QT_DIR}" STREQUAL "${_parvek_windows_qt_dir_used}")
    get_cmake_property(_cached CACHE_VARIABLES)
    foreach(_var IN LISTS _cached)
      if(_var MATCHES "^Qt5[A-Za-z]*_DIR$")
        unset(${_var} CACHE)
      endif()
    endforeach()
    set(_parvek_windows_qt_dir_used "${PARVEK_WINDOWS_QT_DIR}" CACHE INTERNAL "")
  endif()
  # The toolchain looks for packages below the cross compiler's root only; Qt's is another.
  if(PARVEK_WINDOWS_QT_DIR)
    list(APPEND CMAKE_FIND_ROOT_PATH ${PARVEK_WINDOWS_QT_DIR})
    list(APPEND CMAKE_PREFIX_PATH ${PARVEK_WINDOWS_QT_DIR})
  endif()
  find_package(Qt5 COMPONENTS Core Gui Widgets Test)
  if(NOT Qt5_FOUND)
    message(FATAL_ERROR "launcher.exe needs Qt 5 built for Windows: set PARVEK_WINDOWS_QT_DIR "
      "to the directory that scripts/build-qt-windows prints, or PARVEK_WINDOWS_LAUNCHER=OFF")
  endif()
  add_subdirectory(platform/win32)
  add_subdirectory(launcher)
endif()
