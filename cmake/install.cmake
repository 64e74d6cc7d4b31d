# Install rules: the module, its header, a CMake package (find_package(kovra
# CONFIG) gives kovra::kovra) and a pkg-config file. Both package files are
# relocatable: they locate the installed tree from their own position, so
# `cmake --install <build> --prefix <anywhere>` yields a working package.
include(CMakePackageConfigHelpers)

set(KOVRA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kovra"
  CACHE STRING "Where the CMake package files go, relative to the prefix")

# kovra links the object library kovra_objects PRIVATE. For a shared library
# that link is not part of the usage requirements, so the export set needs only
# the module itself.
install(TARGETS kovra EXPORT kovraTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
          NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/include/kovra.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development)

install(EXPORT kovraTargets NAMESPACE kovra::
  DESTINATION "${KOVRA_INSTALL_CMAKEDIR}" COMPONENT Development)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/kovraConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/kovraConfig.cmake"
  INSTALL_DESTINATION "${KOVRA_INSTALL_CMAKEDIR}")
# The C ABI is stable within a major version (the SONAME carries it).
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kovraConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/kovraConfig.cmake"
  "${PROJECT_BINARY_DIR}/kovraConfigVersion.cmake"
  DESTINATION "${KOVRA_INSTALL_CMAKEDIR}" COMPONENT Development)

# pkg-config: prefix is found from the .pc file's own directory (${pcfiledir},
# understood by pkg-config and pkgconf), unless the install directories were
# given as absolute paths.
set(_kovra_pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${_kovra_pcdir}")
  set(KOVRA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _kovra_up "/p/${_kovra_pcdir}" "/p")
  string(REGEX REPLACE "/$" "" _kovra_up "${_kovra_up}")
  set(KOVRA_PC_PREFIX "\${pcfiledir}/${_kovra_up}")
endif()
foreach(_kovra_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kovra_dir}}")
    set(KOVRA_PC_${_kovra_dir} "${CMAKE_INSTALL_${_kovra_dir}}")
  else()
    set(KOVRA_PC_${_kovra_dir} "\${prefix}/${CMAKE_INSTALL_${_kovra_dir}}")
  endif()
endforeach()
get_target_property(KOVRA_PC_LIBNAME kovra OUTPUT_NAME)
if(NOT KOVRA_PC_LIBNAME)
  set(KOVRA_PC_LIBNAME kovra)
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/kovra.pc.in" "${PROJECT_BINARY_DIR}/kovra.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kovra.pc"
  DESTINATION "${_kovra_pcdir}" COMPONENT Development)
