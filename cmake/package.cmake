# Debian packages of the install components (cmake/install.cmake), made by
# `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr (the
# `deb` preset):
#   Runtime      -> libkovra1     the module (shlibs, ldconfig trigger)
#   Development  -> libkovra-dev  header, .so link, CMake package, kovra.pc;
#                                 depends on libkovra1 of the same version
# Whatever else the install rules put in these components goes into the same
# packages.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(CPACK_PACKAGE_NAME kovra)
set(CPACK_PACKAGE_VENDOR "The KOVRA developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(KOVRA_DEB_MAINTAINER "The KOVRA developers <kovra@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KOVRA_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kovra)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the ELF files (dpkg-shlibs), and between the components.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)

# The synopsis of both is the project's description; the text below it, this
# paragraph and what the package holds.
set(_kovra_deb_about
"KOVRA is a small numerical library with a plain C ABI, loaded by R, Python,
C and C++ programs: teststat_ computes a pairwise test statistic over the rows
of a matrix, generx_ a base series plus a sliding moving-average window.
Results are exact to the last bit, the same on every machine and code path.
.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libkovra${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"${_kovra_deb_about}
This package holds the module, libkovra.so.1 (teststat_ and generx_), and its
companion library libkovra_batch.so.1 (teststat_batch_: teststat_ for many
weight vectors in one call).")
# shlibs names this package for programs linked against the module (only the
# Runtime package holds a shared object itself); the triggers file runs
# ldconfig after install and removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/triggers")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkovra-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"${_kovra_deb_about}
This package holds the headers kovra.h and kovra_batch.h, the link names
libkovra.so and libkovra_batch.so, the CMake package (find_package(kovra):
kovra::kovra and kovra::kovra_batch) and the pkg-config files kovra.pc and
kovra_batch.pc.")

# Files of the packages' own, made here: each package's
# /usr/share/doc/<package>/ (the copyright file with the licence, and the
# changelog) and libkovra1's lintian overrides. EXCLUDE_FROM_ALL: installed
# only when a component is installed on its own, as CPack does, not by a
# plain `cmake --install`.
set(_kovra_deb_dir "${PROJECT_BINARY_DIR}/debian")
# The licence text of LICENSE, from its grant on, as a copyright-file
# paragraph: each line indented by one space, an empty line written " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _kovra_licence)
string(FIND "${_kovra_licence}" "Permission is hereby granted" _kovra_grant)
string(SUBSTRING "${_kovra_licence}" ${_kovra_grant} -1 _kovra_licence)
string(STRIP "${_kovra_licence}" _kovra_licence)
string(REPLACE "\n\n" "\n.\n" _kovra_licence "${_kovra_licence}")
string(REPLACE "\n" "\n " KOVRA_DEB_LICENCE " ${_kovra_licence}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in" "${_kovra_deb_dir}/copyright" @ONLY)
# Debian wants the changelog compressed at maximum, with no name or time
# stamp in the gzip header, so that the package's bytes do not depend on when
# it was built.
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in" "${_kovra_deb_dir}/changelog" @ONLY)
find_program(KOVRA_GZIP gzip REQUIRED)
execute_process(COMMAND "${KOVRA_GZIP}" -9nf "${_kovra_deb_dir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
foreach(_kovra_component Runtime Development)
  string(TOUPPER "${_kovra_component}" _kovra_upper)
  install(FILES "${_kovra_deb_dir}/copyright" "${_kovra_deb_dir}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_kovra_upper}_PACKAGE_NAME}"
    COMPONENT ${_kovra_component} EXCLUDE_FROM_ALL)
endforeach()
# lintian's overrides, each with its reason, where the module's design is what
# lintian flags; they name files by their path in the package, without the
# leading slash.
string(REGEX REPLACE "^/" "" KOVRA_DEB_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/libkovra1.lintian-overrides.in"
  "${_kovra_deb_dir}/${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}" @ONLY)
install(FILES "${_kovra_deb_dir}/${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
  COMPONENT Runtime EXCLUDE_FROM_ALL)

include(CPack)
