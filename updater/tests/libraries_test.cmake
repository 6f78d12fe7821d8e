# Checks that PROGRAM (the updater linked with PARVEK_UPDATER_STATIC) needs no shared library but
# GTK+ 2 with GLib and GObject, libsodium and the C library (with its threads and its dynamic
# loader): bzip2 and the C++ runtime are in it.
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${READELF} -d ${PROGRAM} RESULT_VARIABLE rv OUTPUT_VARIABLE dynamic)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed: ${rv}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" entries "${dynamic}")
set(allowed libgtk-x11-2.0.so.0 libgdk-x11-2.0.so.0 libgobject-2.0.so.0 libglib-2.0.so.0
  libsodium.so.23 libc.so.6 libpthread.so.0 ld-linux.so.2 ld-linux-x86-64.so.2)
set(needed)
set(unexpected)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" lib "${entry}")
  list(APPEND needed ${lib})
  if(NOT lib IN_LIST allowed)
    list(APPEND unexpected ${lib})
  endif()
endforeach()
message("needed: ${needed}")
if(unexpected OR NOT "libgtk-x11-2.0.so.0" IN_LIST needed)
  message(FATAL_ERROR "unexpected libraries needed by ${PROGRAM}: ${unexpected}")
endif()
