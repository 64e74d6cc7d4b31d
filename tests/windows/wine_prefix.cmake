# The wine prefix of one test run.
#   cmake -DWINE=wine64 -DWINESERVER=wineserver -DPREFIX=dir -DACTION=start -P wine_prefix.cmake
#   cmake -DWINESERVER=wineserver -DACTION=stop -P wine_prefix.cmake
# WINEPREFIX, WINEDEBUG and the rest come from the test's environment.
#
# start: stops any server left on an old prefix, removes the folder and lets
# wineboot make a new one. Each later wine run starts its own server and
# services, which exit a few seconds after the program does.
# stop: ends whatever is still running on the prefix (usually nothing).
if(ACTION STREQUAL "stop")
  execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET)
  return()
endif()

if(EXISTS ${PREFIX})
  execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE ${PREFIX})
endif()
execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE rc)
# wineboot returns before the server has written the registry; wait for it.
execute_process(COMMAND ${WINESERVER} -w)
if(NOT rc EQUAL 0 OR NOT EXISTS ${PREFIX}/system.reg)
  message(FATAL_ERROR "wineboot could not make a prefix in ${PREFIX} (exit ${rc})")
endif()
message(STATUS "wine prefix ready: ${PREFIX}")
