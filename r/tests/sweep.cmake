# The shared sweep through the R package against the committed digest:
#   cmake -DRSCRIPT=... -DSCRIPT=test_sweep.R -DPRINT_SWEEP=... -DOUT=file -P sweep.cmake
execute_process(COMMAND ${RSCRIPT} --vanilla ${SCRIPT} ${PRINT_SWEEP} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the R sweep did not run (${rc})")
endif()
execute_process(COMMAND ${PRINT_SWEEP} --check ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the sweep through the R package differs from the committed digest")
endif()
