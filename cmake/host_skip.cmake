# kovra_host_skip(<test> <reason>): registers <test> as a test that prints
# "skipped: <reason>" and is reported as skipped, for a host (R, numpy,
# pkg-config) this machine lacks. Under CI (CI=true at configure time) the same
# test fails instead: CI installs every host, so a skip there means .ci/run
# lost a package and the host's tests would silently stop running.
include_guard(GLOBAL)

function(kovra_host_skip name reason)
  add_test(NAME ${name} COMMAND "${CMAKE_COMMAND}" -E echo "skipped: ${reason}")
  if("$ENV{CI}" STREQUAL "true")
    message(WARNING "${name} cannot run (${reason}); under CI it fails")
    set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "^skipped: ")
  else()
    message(STATUS "${name} skipped: ${reason}")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
  endif()
endfunction()
