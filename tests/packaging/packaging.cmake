# Driver of the packaging tests, run with cmake -P:
#   -DSTEP=build_type SOURCE_ROOT GENERATOR CC CXX WORK
#   -DSTEP=deb        SOURCE_ROOT GENERATOR CC CXX CPACK LINTIAN PKG_CONFIG VERSION WORK

include("${CMAKE_CURRENT_LIST_DIR}/../driver_helpers.cmake")

# The module alone, configured in a fresh tree.
function(configure_module dir)
  file(REMOVE_RECURSE "${dir}")
  run("${CMAKE_COMMAND}" -S "${SOURCE_ROOT}" -B "${dir}" -G "${GENERATOR}"
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
      -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_EXAMPLES=OFF ${ARGN})
endfunction()

function(cache_value dir name var)
  file(STRINGS "${dir}/CMakeCache.txt" line REGEX "^${name}:[A-Z]+=")
  string(REGEX REPLACE "^[^=]*=" "" value "${line}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}: '${actual}', expected '${expected}'")
  endif()
endfunction()

if(STEP STREQUAL "build_type")
  # No build type given: Release, with its optimisation on the module's units.
  configure_module("${WORK}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
  cache_value("${WORK}" CMAKE_BUILD_TYPE type)
  expect_equal("CMAKE_BUILD_TYPE of a plain configure" "${type}" Release)
  file(READ "${WORK}/compile_commands.json" commands)
  string(REGEX MATCH "\"command\": \"[^\"]*-O3[^\"]*teststat\\.cpp" optimised "${commands}")
  if(NOT optimised)
    message(FATAL_ERROR "teststat.cpp is not compiled with -O3:\n${commands}")
  endif()
  # A type that was given stays.
  run("${CMAKE_COMMAND}" -DCMAKE_BUILD_TYPE=Debug "${WORK}")
  cache_value("${WORK}" CMAKE_BUILD_TYPE type)
  expect_equal("CMAKE_BUILD_TYPE given as Debug" "${type}" Debug)

elseif(STEP STREQUAL "deb")
  set(build "${WORK}/build")
  configure_module("${build}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr)
  run("${CMAKE_COMMAND}" --build "${build}")
  run("${CPACK}" -G DEB -B "${WORK}/packages" WORKING_DIRECTORY "${build}")
  cache_value("${build}" CMAKE_INSTALL_LIBDIR libdir)
  set(runtime "${WORK}/packages/libkovra1_${VERSION}_amd64.deb")
  set(dev "${WORK}/packages/libkovra-dev_${VERSION}_amd64.deb")

  # Control fields and files.
  run(dpkg-deb --field "${dev}" Depends)
  expect_equal("libkovra-dev Depends" "${run_output}" "libkovra1 (= ${VERSION})\n")
  run(dpkg-deb --field "${runtime}" Package Section)
  expect_equal("libkovra1 fields" "${run_output}" "Package: libkovra1\nSection: libs\n")
  file(MAKE_DIRECTORY "${WORK}/control")
  run(dpkg-deb --control "${runtime}" "${WORK}/control")
  file(READ "${WORK}/control/shlibs" shlibs)
  expect_equal("libkovra1 shlibs" "${shlibs}"
    "libkovra 1 libkovra1 (>= ${VERSION})\nlibkovra_batch 1 libkovra1 (>= ${VERSION})\n")
  file(READ "${WORK}/control/triggers" triggers)
  expect_equal("libkovra1 triggers" "${triggers}" "activate-noawait ldconfig\n")

  # Contents: each file in the package its component puts it in.
  set(runtime_files "./usr/${libdir}/libkovra.so.1" "./usr/${libdir}/libkovra.so.${VERSION}"
    "./usr/${libdir}/libkovra_batch.so.1"
    ./usr/share/doc/libkovra1/copyright ./usr/share/doc/libkovra1/changelog.gz)
  set(dev_files ./usr/include/kovra.h "./usr/${libdir}/libkovra.so"
    "./usr/${libdir}/pkgconfig/kovra.pc" "./usr/${libdir}/cmake/kovra/kovraConfig.cmake"
    ./usr/include/kovra_batch.h "./usr/${libdir}/libkovra_batch.so"
    "./usr/${libdir}/pkgconfig/kovra_batch.pc"
    ./usr/share/doc/libkovra-dev/copyright ./usr/share/doc/libkovra-dev/changelog.gz)
  foreach(package runtime dev)
    run(dpkg-deb --contents "${${package}}")
    foreach(f IN LISTS ${package}_files)
      string(FIND "${run_output}" " ${f}" at)
      if(at LESS 0)
        message(FATAL_ERROR "${${package}} lacks ${f}")
      endif()
    endforeach()
  endforeach()
  run(dpkg-deb --contents "${runtime}")
  if(run_output MATCHES "include/|\\.so ->|pkgconfig")
    message(FATAL_ERROR "libkovra1 holds development files")
  endif()

  # lintian: no error (its overrides are in the package, each with a reason).
  run("${LINTIAN}" --fail-on error "${runtime}" "${dev}")

  # Unpacked into one folder, the packages are a system's /usr: the consumer
  # project finds KOVRA there through find_package and through pkg-config
  # (both package files locate the tree from their own place).
  set(root "${WORK}/root")
  foreach(package "${runtime}" "${dev}")
    run(dpkg-deb --extract "${package}" "${root}")
  endforeach()
  file(READ "${root}/usr/share/doc/libkovra1/copyright" copyright)
  if(NOT copyright MATCHES "Copyright: 2026 The KOVRA developers\nLicense: Expat")
    message(FATAL_ERROR "the copyright file names no MIT (Expat) licence:\n${copyright}")
  endif()
  foreach(step find_package pkg_config)
    run("${CMAKE_COMMAND}" -DSTEP=${step} -DPREFIX=${root}/usr
        -DSOURCE=${SOURCE_ROOT}/tests/consumer/project -DWORK=${WORK}/${step}
        -DLIBDIR_NAME=${libdir} "-DGENERATOR=${GENERATOR}" -DCC=${CC} -DCXX=${CXX}
        -DPKG_CONFIG=${PKG_CONFIG} -P "${SOURCE_ROOT}/tests/consumer/consumer.cmake")
  endforeach()

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
