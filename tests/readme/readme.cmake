# Driver of the documentation's tests (README.md and docs/*.md), run with
# cmake -P:
#   -DSTEP=ci_commands     README CI_SCRIPT
#   -DSTEP=blocks          README SOURCE_ROOT
#   -DSTEP=apt_lines       README INSTALL_SCRIPT
#   -DSTEP=c_program       README CC CFLAGS LDFLAGS INCLUDE MODULE WORK
#   -DSTEP=commands        README SOURCE_ROOT MODULE_DIR WORK
#   -DSTEP=batch_prototype README CC INCLUDE WORK
#   -DSTEP=plain_build     README SOURCE_ROOT WORK
#   -DSTEP=windows_program README CC WORK
cmake_policy(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../driver_helpers.cmake")

# The markers a block of code may follow, as a regular expression.
set(marker_kinds "snippet|ci|quickstart|apt|copy|not-run")

# _write_and_run(<tree> <file> <source> <commands> <expected>): writes
# the source snippet to <tree>/<file>, runs the commands snippet by sh -e in
# <tree>, and checks that the last lines it printed are <expected>.
function(_write_and_run tree file source commands expected)
  kovra_readme_snippet("${README}" "kovra-snippet: ${source}" program)
  kovra_readme_snippet("${README}" "kovra-snippet: ${commands}" script)
  file(WRITE "${tree}/${file}" "${program}")
  file(WRITE "${tree}/${commands}.sh" "${script}")
  run(sh -ex "${commands}.sh" WORKING_DIRECTORY "${tree}")
  if(NOT run_output MATCHES "(^|\n)${expected}\n$")
    message(FATAL_ERROR "the '${commands}' commands printed '${run_output}', not ${expected}")
  endif()
  message("${commands}: ran as printed and printed ${expected}")
endfunction()

if(STEP STREQUAL "ci_commands")
  # Every block marked <!-- kovra-ci: NAME --> or <!-- kovra-quickstart: NAME -->
  # appears in .ci/run line for line, so that CI runs the commands the
  # documentation gives and the two never drift. The Quick start's two
  # blocks, run then test, are README's first blocks of code.
  file(READ "${README}" readme_text)
  string(REGEX MATCHALL "<!-- kovra-quickstart: [a-z]+ -->" quickstart "${readme_text}")
  if(NOT quickstart STREQUAL "<!-- kovra-quickstart: run -->;<!-- kovra-quickstart: test -->")
    message(FATAL_ERROR "README.md must mark two Quick start blocks, run then test; it has '${quickstart}'")
  endif()
  string(FIND "${readme_text}" "```" first_block)
  string(FIND "${readme_text}" "<!-- kovra-quickstart: run -->\n```sh\n" run_block)
  math(EXPR run_fence "${run_block} + 31")
  if(NOT first_block EQUAL run_fence)
    message(FATAL_ERROR "README.md's first block of code must be the Quick start's run block, "
                        "a ```sh block right after <!-- kovra-quickstart: run -->")
  endif()
  string(SUBSTRING "${readme_text}" ${run_block} -1 after_run)
  string(REGEX MATCH "^<!-- kovra-quickstart: run -->\n```sh\n[^`]*```\n[^`]*<!-- kovra-quickstart: test -->\n```sh\n"
         two_blocks "${after_run}")
  if(NOT two_blocks)
    message(FATAL_ERROR "README.md's Quick start must be two ```sh blocks with nothing in code between them")
  endif()

  file(READ "${CI_SCRIPT}" ci)
  kovra_doc_pages("${README}" pages)
  set(tags "")
  foreach(page IN LISTS pages)
    file(READ "${page}" text)
    string(REGEX MATCHALL "<!-- kovra-(ci|quickstart): [a-z0-9-]+ -->" page_tags "${text}")
    list(APPEND tags ${page_tags})
  endforeach()
  if(NOT tags)
    message(FATAL_ERROR "README.md and docs/ mark no block with <!-- kovra-ci: NAME -->")
  endif()
  foreach(tag IN LISTS tags)
    string(REGEX REPLACE "^<!-- (.*) -->$" "\\1" marker "${tag}")
    kovra_readme_snippet("${README}" "${marker}" block)
    string(FIND "${ci}" "${block}" at)
    if(at LESS 0)
      message(FATAL_ERROR ".ci/run does not run the '${marker}' block as printed:\n${block}")
    endif()
    message("${marker}: in .ci/run as printed")
  endforeach()

elseif(STEP STREQUAL "blocks")
  # Every block of code in README.md and docs/ follows a marker line saying
  # which test runs it; a snippet's name must be used by a test, a copy must
  # equal its original, and a block no test runs must say why.
  kovra_doc_pages("${README}" pages)
  file(GLOB_RECURSE test_sources
    "${SOURCE_ROOT}/tests/*.cmake" "${SOURCE_ROOT}/tests/*.txt" "${SOURCE_ROOT}/r/*.cmake"
    "${SOURCE_ROOT}/r/tests/*.R" "${SOURCE_ROOT}/python/tests/*.py")
  set(tests_text "")
  foreach(source IN LISTS test_sources)
    file(READ "${source}" source_text)
    string(APPEND tests_text "${source_text}")
  endforeach()
  set(problems "")
  foreach(page IN LISTS pages)
    file(READ "${page}" text)
    get_filename_component(page_name "${page}" NAME)
    string(REGEX MATCHALL "(^|\n)```" fences "${text}")
    list(LENGTH fences fence_count)
    math(EXPR blocks "${fence_count} / 2")
    math(EXPR odd "${fence_count} % 2")
    if(odd)
      string(APPEND problems "\n${page_name}: an unclosed ``` fence")
    endif()
    string(REGEX MATCHALL "<!-- kovra-(${marker_kinds}): [^\n]+ -->\n```" marked "${text}")
    list(LENGTH marked marked_count)
    if(NOT marked_count EQUAL blocks)
      string(APPEND problems "\n${page_name}: ${blocks} blocks of code, ${marked_count} of them "
                             "right after a <!-- kovra-KIND: NAME --> line (KIND one of ${marker_kinds})")
    endif()
    string(REGEX MATCHALL "<!-- kovra-snippet: [a-z0-9-]+ -->" snippets "${text}")
    foreach(tag IN LISTS snippets)
      string(REGEX REPLACE "^<!-- kovra-snippet: (.*) -->$" "\\1" name "${tag}")
      string(FIND "${tests_text}" "\"${name}\"" used_quoted)
      string(FIND "${tests_text}" "kovra-snippet: ${name}\"" used_marker)
      if(used_quoted LESS 0 AND used_marker LESS 0)
        string(APPEND problems "\n${page_name}: no test runs the snippet '${name}'")
      endif()
    endforeach()
    string(REGEX MATCHALL "<!-- kovra-copy: [a-z0-9-]+ -->" copies "${text}")
    foreach(tag IN LISTS copies)
      string(REGEX REPLACE "^<!-- (.*) -->$" "\\1" marker "${tag}")
      string(REGEX REPLACE "^kovra-copy: " "" name "${marker}")
      kovra_readme_snippet("${README}" "${marker}" copy)
      # The original: the block marked as a snippet or as a CI block of that name.
      set(original "")
      set(original_marker "")
      foreach(other IN LISTS pages)
        file(READ "${other}" other_text)
        string(REGEX MATCH "<!-- kovra-(snippet|ci): ${name} -->" found "${other_text}")
        if(found AND original_marker STREQUAL "")
          string(REGEX REPLACE "^<!-- (.*) -->$" "\\1" original_marker "${found}")
        endif()
      endforeach()
      if(original_marker)
        kovra_readme_snippet("${README}" "${original_marker}" original)
      endif()
      if(original STREQUAL "")
        string(APPEND problems "\n${page_name}: a copy of '${name}', which no block is")
      elseif(NOT copy STREQUAL original)
        string(APPEND problems "\n${page_name}: the copy of '${name}' differs from the original")
      endif()
    endforeach()
    string(REGEX MATCHALL "<!-- kovra-not-run: [^\n]* -->" not_run "${text}")
    foreach(tag IN LISTS not_run)
      if(NOT tag MATCHES "^<!-- kovra-not-run: [a-z].* -->$")
        string(APPEND problems "\n${page_name}: '${tag}' gives no reason")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "The documentation's blocks:${problems}")
  endif()
  message("every block of README.md and docs/ follows a marker; every snippet is used by a test")

elseif(STEP STREQUAL "apt_lines")
  # Every install line is one copyable apt-get line, and every package it
  # names is one tools/install-debian-packages installs; the line of
  # docs/building.md names all of them.
  file(READ "${INSTALL_SCRIPT}" script)
  string(REGEX MATCH "apt-get install -y -qq --no-install-recommends \\\\\n([^>]*)>" _ "${script}")
  string(REGEX REPLACE "[ \\\\\n]+" ";" installed "${CMAKE_MATCH_1}")
  list(REMOVE_ITEM installed "")
  if(NOT installed)
    message(FATAL_ERROR "${INSTALL_SCRIPT} has no apt-get install line")
  endif()
  kovra_doc_pages("${README}" pages)
  set(problems "")
  foreach(page IN LISTS pages)
    file(READ "${page}" text)
    get_filename_component(page_name "${page}" NAME)
    string(REGEX MATCHALL "<!-- kovra-apt: [a-z0-9-]+ -->" tags "${text}")
    foreach(tag IN LISTS tags)
      string(REGEX REPLACE "^<!-- (.*) -->$" "\\1" marker "${tag}")
      kovra_readme_snippet("${README}" "${marker}" line)
      if(NOT line MATCHES "^apt-get install -y --no-install-recommends [a-z0-9+. -]+\n$")
        string(APPEND problems "\n${page_name} '${marker}': not one 'apt-get install -y --no-install-recommends ...' line")
        continue()
      endif()
      string(REGEX REPLACE "^apt-get install -y --no-install-recommends ([^\n]+)\n$" "\\1" names "${line}")
      separate_arguments(names UNIX_COMMAND "${names}")
      foreach(name IN LISTS names)
        if(NOT name IN_LIST installed)
          string(APPEND problems "\n${page_name} '${marker}': ${name} is not in tools/install-debian-packages")
        endif()
      endforeach()
      if(marker STREQUAL "kovra-apt: all")
        foreach(name IN LISTS installed)
          if(NOT name IN_LIST names)
            string(APPEND problems "\n${page_name} '${marker}': lacks ${name}")
          endif()
        endforeach()
      endif()
      message("${page_name} '${marker}': ${names}")
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "The documentation's install lines:${problems}")
  endif()

elseif(STEP STREQUAL "c_program")
  # README's C program, linked against this build's module (with this
  # build's flags, so that it runs under the sanitizers too) and run.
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

elseif(STEP STREQUAL "commands")
  # The C and C++ programs with the commands that build and run them, as
  # printed, by sh -e in a tree laid out like the source tree after the
  # Quick start: include/ and build/demo/src/ (this build's module folder).
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}/build/demo")
  file(CREATE_LINK "${SOURCE_ROOT}/include" "${WORK}/include" SYMBOLIC)
  file(CREATE_LINK "${MODULE_DIR}" "${WORK}/build/demo/src" SYMBOLIC)
  kovra_readme_snippet("${README}" "kovra-snippet: cxx-program" cxx_program)
  file(WRITE "${WORK}/program.cpp" "${cxx_program}")
  _write_and_run("${WORK}" program.c "c-program" "c-build" "1.5714285714285714\n-0.71134861311641184")
  _write_and_run("${WORK}" program.c "c-program" "c-build-env" "1.5714285714285714")
  _write_and_run("${WORK}" loaded.c "c-dlopen" "c-dlopen-build" "1.5714285714285714")
  # The dlopen program's error checks: a file that is not there, a library
  # without the routine.
  execute_process(COMMAND "${WORK}/build/loaded" "${WORK}/no-such-module.so"
                  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  if(status EQUAL 0 OR NOT err MATCHES "^cannot load ")
    message(FATAL_ERROR "the dlopen program took a missing file (${status}): ${err}")
  endif()
  execute_process(COMMAND "${WORK}/build/loaded" "libm.so.6"
                  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  if(status EQUAL 0 OR NOT err MATCHES "has no teststat_")
    message(FATAL_ERROR "the dlopen program took libm for the module (${status}): ${err}")
  endif()
  # What the commands make goes under build/.
  file(GLOB left RELATIVE "${WORK}" "${WORK}/*")
  list(REMOVE_ITEM left build include program.c program.cpp loaded.c
       c-build.sh c-build-env.sh c-dlopen-build.sh)
  if(left)
    message(FATAL_ERROR "the C and C++ commands left ${left} outside build/")
  endif()

elseif(STEP STREQUAL "batch_prototype")
  # The batch library's prototypes as printed, compiled after the header: a
  # declaration that does not match the header's is an error.
  kovra_readme_snippet("${README}" "kovra-snippet: batch-prototype" snippet)
  kovra_readme_snippet("${README}" "kovra-snippet: work-prototype" work_snippet)
  file(REMOVE_RECURSE "${WORK}")
  file(WRITE "${WORK}/prototype.c" "${snippet}\n${work_snippet}")
  run("${CC}" -std=c11 -Wall -Werror -fsyntax-only -I "${INCLUDE}" "${WORK}/prototype.c")

elseif(STEP STREQUAL "plain_build")
  # The build without a preset and without the tests, as printed, in a tree
  # of links to the source tree's top-level entries.
  kovra_readme_snippet("${README}" "kovra-snippet: plain-build" snippet)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  file(GLOB entries RELATIVE "${SOURCE_ROOT}" "${SOURCE_ROOT}/*")
  list(REMOVE_ITEM entries build .git .venv dist)
  foreach(entry IN LISTS entries)
    file(CREATE_LINK "${SOURCE_ROOT}/${entry}" "${WORK}/${entry}" SYMBOLIC)
  endforeach()
  file(WRITE "${WORK}/plain-build.sh" "${snippet}")
  run(sh -ex plain-build.sh WORKING_DIRECTORY "${WORK}")
  file(STRINGS "${WORK}/build/plain/CMakeCache.txt" tests_option REGEX "^KOVRA_BUILD_TESTS:")
  if(NOT tests_option STREQUAL "KOVRA_BUILD_TESTS:BOOL=OFF" OR EXISTS "${WORK}/build/plain/tests")
    message(FATAL_ERROR "the plain build built the tests (${tests_option})")
  endif()
  foreach(built src/libkovra.so batch/libkovra_batch.so examples/kovra_bootstrap)
    if(NOT EXISTS "${WORK}/build/plain/${built}")
      message(FATAL_ERROR "the plain build did not make ${built}")
    endif()
  endforeach()

elseif(STEP STREQUAL "windows_program")
  # The Windows hosts, README's short one and docs/windows.md's: complete
  # programs that the cross compiler takes without a warning (loading
  # KOVRA.dll under wine is the Windows tests' part).
  file(REMOVE_RECURSE "${WORK}")
  foreach(name "windows-short" "windows")
    kovra_readme_snippet("${README}" "kovra-snippet: ${name}" snippet)
    file(WRITE "${WORK}/${name}.c" "${snippet}")
    run("${CC}" -std=c11 -Wall -Werror "${WORK}/${name}.c" -o "${WORK}/${name}.exe")
  endforeach()

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
