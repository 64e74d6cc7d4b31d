# Fails if the module contains a fused multiply-add: every product must be
# rounded before it is added, and a lost -ffp-contract=off shows up here.
execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${MODULE}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not disassemble ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]*\tv?f(n)?m(add|sub|addsub|subadd)[0-9]*[ps][ds][^\n]*" fused "${listing}")
if(fused)
  list(LENGTH fused count)
  list(SUBLIST fused 0 5 sample)
  string(REPLACE ";" "\n" sample "${sample}")
  message(FATAL_ERROR "${MODULE} contains ${count} fused multiply-add instructions:\n${sample}")
endif()
string(REGEX MATCHALL "\t(v?mulpd|v?mulsd)" products "${listing}")
if(NOT products)
  message(FATAL_ERROR "no multiplications found in ${MODULE}: is this the right file?")
endif()
message(STATUS "no fused multiply-add in ${MODULE}")
