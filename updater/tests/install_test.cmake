# Installs the install component "updater" into a fresh prefix, as a vendor puts it into an
# application's tree, and checks that the updater and its strings file land side by side at the
# top, the program runnable and the strings file unchanged, and that nothing else comes along.
string(RANDOM LENGTH 8 suffix)
set(prefix "${BUILD_DIR}/install-test-${suffix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component updater --prefix ${prefix}
  RESULT_VARIABLE rv OUTPUT_QUIET)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rv}")
endif()
set(bin "${prefix}")
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
if(NOT installed STREQUAL "updater;updater.ini")
  message(FATAL_ERROR "the component installs '${installed}', not updater and updater.ini")
endif()
if(NOT EXISTS "${bin}/updater" OR IS_DIRECTORY "${bin}/updater")
  message(FATAL_ERROR "no ${bin}/updater")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${INI}" "${bin}/updater.ini"
  RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${bin}/updater.ini differs from ${INI}")
endif()
# Without arguments the installed program prints its usage and exits with 1.
execute_process(COMMAND env -u DISPLAY "${bin}/updater" RESULT_VARIABLE usage ERROR_VARIABLE err)
file(REMOVE_RECURSE "${prefix}")
if(NOT usage EQUAL 1 OR NOT err MATCHES "^Usage: updater <dir-path> <parent-pid>")
  message(FATAL_ERROR "installed updater: status ${usage}, stderr '${err}'")
endif()
