# kovra_readme_snippet(<readme> <name> <out-var>): the text of README.md's
# code block that follows the line "<!-- kovra-snippet: <name> -->", for the
# tests that run the README's commands as printed.
include_guard(GLOBAL)

function(kovra_readme_snippet readme name out_var)
  file(READ "${readme}" text)
  set(marker "<!-- kovra-snippet: ${name} -->")
  string(FIND "${text}" "${marker}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${readme} has no '${marker}'")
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
