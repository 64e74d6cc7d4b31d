# Steps of the R package tests (r/CMakeLists.txt).
#   -DSTEP=install  README SOURCE_ROOT TREE VERSION
#       The documented R install commands, run as printed by sh -e in TREE, a
#       scratch folder laid out like a fresh clone (r/, src/, include/, batch/), with
#       R_LIBS_USER naming TREE/rlib: the commands install into the user's own
#       R library, so that is where the package lands. The package's version
#       must be the project's (VERSION).
#   -DSTEP=exports  NM SHARED_OBJECT
#       The package's object exports R_init_kovra and nothing else: R finds
#       the routines through the registration table alone.
include(${CMAKE_CURRENT_LIST_DIR}/../tests/driver_helpers.cmake)

if(STEP STREQUAL "install")
  file(STRINGS "${SOURCE_ROOT}/r/kovra/DESCRIPTION" description REGEX "^Version:")
  if(NOT description STREQUAL "Version: ${VERSION}")
    message(FATAL_ERROR "r/kovra/DESCRIPTION has '${description}'; the project is ${VERSION}")
  endif()
  kovra_readme_snippet("${README}" "kovra-snippet: r-install" snippet)
  file(REMOVE_RECURSE "${TREE}")
  file(MAKE_DIRECTORY "${TREE}")
  foreach(dir r src include batch)
    file(CREATE_LINK "${SOURCE_ROOT}/${dir}" "${TREE}/${dir}" SYMBOLIC)
  endforeach()
  file(WRITE "${TREE}/snippet.sh" "${snippet}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "R_LIBS_USER=${TREE}/rlib" sh -ex snippet.sh
                  WORKING_DIRECTORY "${TREE}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the documented R install commands failed (${status})")
  endif()
  if(NOT EXISTS "${TREE}/rlib/kovra/libs/kovra.so")
    message(FATAL_ERROR "the commands did not install kovra into ${TREE}/rlib")
  endif()

elseif(STEP STREQUAL "exports")
  execute_process(COMMAND "${NM}" -D --defined-only "${SHARED_OBJECT}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${SHARED_OBJECT}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  if(NOT names STREQUAL "R_init_kovra")
    message(FATAL_ERROR "${SHARED_OBJECT} exports [${names}]; it must export R_init_kovra alone")
  endif()
  message(STATUS "${SHARED_OBJECT} exports R_init_kovra alone")

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
