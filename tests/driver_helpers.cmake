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

# kovra_doc_pages(<README.md> <out-var>): README.md and the pages of docs/
# beside it, the files whose snippets the tests run as printed.
function(kovra_doc_pages readme out_var)
  get_filename_component(root "${readme}" DIRECTORY)
  file(GLOB pages "${root}/docs/*.md")
  list(SORT pages)
  set(${out_var} "${readme}" ${pages} PARENT_SCOPE)
endfunction()

# kovra_readme_snippet(<README.md> <marker> <out-var>): the fenced block that
# follows the line "<!-- <marker> -->" in README.md or one of the pages of
# docs/ (the marker stands in exactly one of them, once), without its fences,
# for the tests that run or compile the documentation's snippets as printed.
function(kovra_readme_snippet readme marker out_var)
  kovra_doc_pages("${readme}" pages)
  set(tag "<!-- ${marker} -->")
  set(found "")
  foreach(page IN LISTS pages)
    file(READ "${page}" page_text)
    string(FIND "${page_text}" "${tag}" first)
    if(first GREATER_EQUAL 0)
      string(FIND "${page_text}" "${tag}" last REVERSE)
      if(found OR NOT first EQUAL last)
        message(FATAL_ERROR "'${tag}' stands more than once in README.md and docs/")
      endif()
      set(found "${page}")
      set(text "${page_text}")
      set(at ${first})
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "neither README.md nor docs/ has '${tag}'")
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
