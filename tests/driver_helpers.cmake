# Helpers of the test drivers that run with cmake -P.

# run(<command> [args...]): runs the command, shows it with its output, stops
# the driver if it fails; its standard output is left in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE ";" " " shown "${ARGN}")
  message("$ ${shown}\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${shown}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# kovra_readme_snippet(<README.md> <marker> <out-var>): the fenced block that
# follows the line "<!-- <marker> -->" in README.md, without its fences, for
# the tests that run or compile README's snippets exactly as printed.
function(kovra_readme_snippet readme marker out_var)
  file(READ "${readme}" text)
  set(tag "<!-- ${marker} -->")
  string(FIND "${text}" "${tag}" at)
  if(at LESS 0)
    message(FATAL_ERROR "README.md has no '${tag}'")
  endif()
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "```" open)
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n" eol)
  math(EXPR start "${eol} + 1")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "```" close)
  string(SUBSTRING "${rest}" 0 ${close} snippet)
  set(${out_var} "${snippet}" PARENT_SCOPE)
endfunction()
