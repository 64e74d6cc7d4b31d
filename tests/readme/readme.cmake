# Driver of the README tests, run with cmake -P:
#   -DSTEP=ci_commands     README CI_SCRIPT
#   -DSTEP=c_program       README CC CFLAGS LDFLAGS INCLUDE MODULE WORK
#   -DSTEP=windows_program README CC WORK
include("${CMAKE_CURRENT_LIST_DIR}/../driver_helpers.cmake")

if(STEP STREQUAL "ci_commands")
  # Every block marked <!-- kovra-ci: NAME --> appears in .ci/run line for
  # line, so that CI runs the commands README gives and the two never drift.
  file(READ "${README}" text)
  string(REGEX MATCHALL "<!-- kovra-ci: [a-z0-9-]+ -->" tags "${text}")
  if(NOT tags)
    message(FATAL_ERROR "README.md marks no block with <!-- kovra-ci: NAME -->")
  endif()
  file(READ "${CI_SCRIPT}" ci)
  foreach(tag IN LISTS tags)
    string(REGEX REPLACE "^<!-- (.*) -->$" "\\1" marker "${tag}")
    kovra_readme_snippet("${README}" "${marker}" block)
    string(FIND "${ci}" "${block}" at)
    if(at LESS 0)
      message(FATAL_ERROR ".ci/run does not run README's '${marker}' block as printed:\n${block}")
    endif()
    message("${marker}: in .ci/run as printed")
  endforeach()

elseif(STEP STREQUAL "c_program")
  # README's "Calling from C" program, linked against the module and run.
  kovra_readme_snippet("${README}" "kovra-snippet: c-program" snippet)
  file(REMOVE_RECURSE "${WORK}")
  file(WRITE "${WORK}/program.c" "${snippet}")
  separate_arguments(flags UNIX_COMMAND "${CFLAGS} ${LDFLAGS}")
  get_filename_component(module_dir "${MODULE}" DIRECTORY)
  run("${CC}" ${flags} -std=c11 -Wall -Wextra -Werror -I "${INCLUDE}" "${WORK}/program.c"
      "${MODULE}" "-Wl,-rpath,${module_dir}" -o "${WORK}/program")
  run("${WORK}/program")
  if(NOT run_output STREQUAL "1.5714285714285714\n")
    message(FATAL_ERROR "README's C program printed '${run_output}', not 11/7")
  endif()

elseif(STEP STREQUAL "windows_program")
  # README's Windows host: a complete program that the cross compiler takes
  # without a warning (loading KOVRA.dll under wine is the Windows tests' part).
  kovra_readme_snippet("${README}" "kovra-snippet: windows" snippet)
  file(REMOVE_RECURSE "${WORK}")
  file(WRITE "${WORK}/program.c" "${snippet}")
  run("${CC}" -std=c11 -Wall -Werror "${WORK}/program.c" -o "${WORK}/program.exe")

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
