# Disassembles KOVRA.dll and checks its instructions: no fused multiply-add
# anywhere (it would round a product and a sum once, not twice), and the
# 256- and 512-bit kernels present (a build that dropped a path would still
# give the right bits, only slower).
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DDLL=KOVRA.dll -P check_instructions.cmake
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${DLL}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d ${DLL} failed (${rc})")
endif()
set(failed FALSE)
string(REGEX MATCHALL "[^\n]*vfn?m(add|sub)[^\n]*" fused "${listing}")
if(fused)
  list(LENGTH fused count)
  list(GET fused 0 first)
  message(SEND_ERROR "${DLL} holds ${count} fused multiply-add instruction(s), e.g.\n${first}")
  set(failed TRUE)
endif()
foreach(reg ymm zmm)
  if(NOT listing MATCHES "vmulpd[^\n]*%${reg}")
    message(SEND_ERROR "${DLL} has no vmulpd on ${reg} registers: a vector path is missing")
    set(failed TRUE)
  endif()
endforeach()
if(NOT failed)
  message(STATUS "${DLL}: no fused multiply-add; ymm and zmm kernels present")
endif()
