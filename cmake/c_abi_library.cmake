# kovra_c_abi_library(<target> MAP <file> DEF <file> [IMAGE_BASE <address>]
#                     [OBJECTS <targets>...])
#
# The link set-up of a shared library with a plain C ABI, shared by the
# module, the batch library and the Windows test DLL: hidden visibility, the C
# driver (nothing needs the C++ runtime, so no host gets libstdc++ with it),
# and an export table written by hand.
#   ELF: the anonymous version script MAP, -z defs (every symbol resolved in
#        the library or libc), -z now (IFUNC resolvers run once, at load) and
#        -z relro (the GOT they fill is read-only afterwards); SONAME from the
#        project's major version.
#   PE:  the .def file DEF as the only export source, static libgcc and no
#        default libraries (CMake would add the C++ compiler's implicit ones,
#        import libraries of DLLs no Windows machine has, before the static
#        libgcc), no symbols, a zero timestamp and source paths mapped to "."
#        in the library and in OBJECTS (same sources, same bytes), a fixed
#        preferred IMAGE_BASE, ASLR and NX. The DLL goes to bin/, beside the
#        programs that load it by name.
include_guard(GLOBAL)

function(kovra_c_abi_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAP;DEF;IMAGE_BASE" "OBJECTS")
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    LINKER_LANGUAGE C)
  if(WIN32)
    target_sources(${target} PRIVATE ${arg_DEF})
    set_target_properties(${target} PROPERTIES
      PREFIX ""
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
    # Read when the directory is generated: the caller's scope.
    set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "" PARENT_SCOPE)
    set(CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "" PARENT_SCOPE)
    set(CMAKE_C_STANDARD_LIBRARIES "" PARENT_SCOPE)
    foreach(compiled IN LISTS arg_OBJECTS ITEMS ${target})
      target_compile_options(${compiled} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
    endforeach()
    target_link_options(${target} PRIVATE
      -static-libgcc
      -s                                  # no symbol table or debug sections
      "LINKER:--no-insert-timestamp"      # COFF TimeDateStamp 0
      "LINKER:--dynamicbase"
      "LINKER:--high-entropy-va"
      "LINKER:--nxcompat")
    if(arg_IMAGE_BASE)
      # A fixed preferred base rather than the linker's default derived from
      # the output name; the DLL keeps its relocations and is marked
      # DYNAMIC_BASE, so the loader may still place it anywhere.
      target_link_options(${target} PRIVATE "LINKER:--image-base=${arg_IMAGE_BASE}")
    endif()
  else()
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      LINK_DEPENDS ${arg_MAP})
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${arg_MAP}"
      "LINKER:-z,defs"
      "LINKER:-z,now"
      "LINKER:-z,relro"
      "LINKER:--as-needed")
  endif()
endfunction()
