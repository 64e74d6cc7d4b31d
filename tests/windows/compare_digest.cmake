# Runs the shared sweep (tests/support/sweep.h) through KOVRA.dll under wine
# and through libkovra.so and compares the two digest lines: the same inputs
# must give the same bits on both platforms. The Linux twin exits non-zero
# when its digest is not the committed one.
#   cmake -DWINE=wine64 -DHOST=kovra_win_host.exe -DLINUX_TWIN=kovra_sweep_linux -P compare_digest.cmake
execute_process(COMMAND ${WINE} ${HOST} --digest OUTPUT_VARIABLE windows RESULT_VARIABLE rc_windows)
execute_process(COMMAND ${LINUX_TWIN} OUTPUT_VARIABLE linux RESULT_VARIABLE rc_linux)
string(REGEX MATCH "sweep digest [0-9a-f]+" windows_digest "${windows}")
string(REGEX MATCH "sweep digest [0-9a-f]+" linux_digest "${linux}")
message(STATUS "KOVRA.dll under wine: ${windows_digest}")
message(STATUS "libkovra.so:          ${linux_digest}")
if(NOT rc_windows EQUAL 0 OR NOT rc_linux EQUAL 0 OR NOT windows_digest OR NOT linux_digest)
  message(FATAL_ERROR "a sweep did not run (Windows exit ${rc_windows}, Linux exit ${rc_linux}):\n${windows}${linux}")
endif()
if(NOT windows_digest STREQUAL linux_digest)
  message(FATAL_ERROR "KOVRA.dll and libkovra.so give different bits for the same inputs")
endif()
