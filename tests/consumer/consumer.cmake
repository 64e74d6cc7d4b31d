# Driver of the consumer tests, run with cmake -P:
#   -DSTEP=install     BUILD=<kovra build tree> PREFIX=<fresh prefix>
#   -DSTEP=find_package PREFIX SOURCE=<project> WORK=<dir> GENERATOR CC CXX
#   -DSTEP=pkg_config   PREFIX SOURCE WORK CC CXX PKG_CONFIG LIBDIR_NAME
#   -DSTEP=readme       BUILD README SOURCE_ROOT WORK
# CFLAGS, CXXFLAGS and LDFLAGS carry the kovra build's own flags.
# Every program it builds checks the worked examples to the bit and exits
# non-zero on a wrong one.

include("${CMAKE_CURRENT_LIST_DIR}/../driver_helpers.cmake")

# Captures the trimmed output of a command.
function(capture var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE "${PREFIX}")
  run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}")
  foreach(f include/kovra.h ${LIBDIR_NAME}/libkovra.so.1.0.0 ${LIBDIR_NAME}/libkovra.so.1
            ${LIBDIR_NAME}/libkovra.so ${LIBDIR_NAME}/pkgconfig/kovra.pc
            ${LIBDIR_NAME}/cmake/kovra/kovraConfig.cmake
            ${LIBDIR_NAME}/cmake/kovra/kovraConfigVersion.cmake
            ${LIBDIR_NAME}/cmake/kovra/kovraTargets.cmake
            include/kovra_batch.h ${LIBDIR_NAME}/libkovra_batch.so.1
            ${LIBDIR_NAME}/libkovra_batch.so ${LIBDIR_NAME}/pkgconfig/kovra_batch.pc)
    if(NOT EXISTS "${PREFIX}/${f}")
      message(FATAL_ERROR "the install tree lacks ${f}")
    endif()
  endforeach()

elseif(STEP STREQUAL "find_package")
  file(REMOVE_RECURSE "${WORK}")
  # The version file: any 1.x request is met, 2.0 is not (the SONAME's major).
  foreach(request 1 1.0 2.0 0.9)
    set(PACKAGE_FIND_VERSION ${request})
    string(REGEX MATCH "^[0-9]+" PACKAGE_FIND_VERSION_MAJOR "${request}")
    include("${PREFIX}/${LIBDIR_NAME}/cmake/kovra/kovraConfigVersion.cmake")
    if(request MATCHES "^1" AND NOT PACKAGE_VERSION_COMPATIBLE)
      message(FATAL_ERROR "kovra ${PACKAGE_VERSION} refuses a request for ${request}")
    elseif(NOT request MATCHES "^1" AND PACKAGE_VERSION_COMPATIBLE)
      message(FATAL_ERROR "kovra ${PACKAGE_VERSION} accepts a request for ${request}")
    endif()
  endforeach()
  # Only the fresh prefix: no package registry, no system-wide kovra.
  run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}"
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
      "-DCMAKE_C_FLAGS=${CFLAGS}" "-DCMAKE_CXX_FLAGS=${CXXFLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${LDFLAGS}")
  file(STRINGS "${WORK}/CMakeCache.txt" found REGEX "^kovra_DIR:")
  if(NOT found MATCHES "=${PREFIX}/")
    message(FATAL_ERROR "find_package(kovra) did not take the fresh prefix: ${found}")
  endif()
  run("${CMAKE_COMMAND}" --build "${WORK}")
  run("${WORK}/kovra_consumer")
  run("${WORK}/kovra_consumer_cxx")
  run("${WORK}/kovra_loaded")
  run("${WORK}/kovra_batch_consumer")

elseif(STEP STREQUAL "pkg_config")
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  # Only the fresh prefix's .pc files are seen.
  set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR_NAME}/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  capture(version "${PKG_CONFIG}" --modversion kovra)
  capture(cflags "${PKG_CONFIG}" --cflags kovra)
  capture(libs "${PKG_CONFIG}" --libs kovra)
  capture(libdir "${PKG_CONFIG}" --variable=libdir kovra)
  message("kovra ${version}: cflags '${cflags}', libs '${libs}', libdir '${libdir}'")
  file(REAL_PATH "${libdir}" libdir_real)
  file(REAL_PATH "${PREFIX}/${LIBDIR_NAME}" prefix_libdir_real)
  if(NOT libdir_real STREQUAL prefix_libdir_real)
    message(FATAL_ERROR "kovra.pc's libdir ${libdir} is not the installed ${PREFIX}/${LIBDIR_NAME}")
  endif()
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  separate_arguments(c_flags UNIX_COMMAND "${CFLAGS} ${LDFLAGS}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXXFLAGS} ${LDFLAGS}")
  # As a Makefile would: cc app.c $(pkg-config --cflags --libs kovra)
  run("${CC}" ${c_flags} "${SOURCE}/consumer.c" ${cflags} ${libs} "-Wl,-rpath,${libdir}"
      -o "${WORK}/kovra_consumer")
  run("${CXX}" ${cxx_flags} "${SOURCE}/consumer.cpp" ${cflags} ${libs} "-Wl,-rpath,${libdir}"
      -o "${WORK}/kovra_consumer_cxx")
  run("${CC}" ${c_flags} "${SOURCE}/loaded.c" -ldl -o "${WORK}/kovra_loaded")
  # The companion library: cc app.c $(pkg-config --cflags --libs kovra_batch kovra)
  capture(batch_flags "${PKG_CONFIG}" --cflags --libs kovra_batch kovra)
  separate_arguments(batch_flags UNIX_COMMAND "${batch_flags}")
  run("${CC}" ${c_flags} "${SOURCE}/batch_consumer.c" ${batch_flags} "-Wl,-rpath,${libdir}"
      -o "${WORK}/kovra_batch_consumer")
  run("${WORK}/kovra_batch_consumer")
  run("${WORK}/kovra_consumer")
  run("${WORK}/kovra_consumer_cxx")
  run("${WORK}/kovra_loaded" "${libdir}/libkovra.so.1")

elseif(STEP STREQUAL "readme")
  # docs/c-cpp.md's C and C++ snippet, run as printed by sh -e in a tree laid out
  # like the source tree after `cmake --workflow --preset test`.
  kovra_readme_snippet("${README}" "kovra-snippet: c" snippet)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}/build")
  file(CREATE_LINK "${BUILD}" "${WORK}/build/default" SYMBOLIC)
  file(CREATE_LINK "${SOURCE_ROOT}/tests" "${WORK}/tests" SYMBOLIC)
  file(WRITE "${WORK}/snippet.sh" "${snippet}")
  run(sh -ex snippet.sh WORKING_DIRECTORY "${WORK}")
  # What the snippet makes goes under build/, nothing into the source tree.
  file(GLOB left RELATIVE "${WORK}" "${WORK}/*")
  list(REMOVE_ITEM left build tests snippet.sh)
  if(left)
    message(FATAL_ERROR "the C snippet left ${left} outside build/")
  endif()

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
