# The R package's rules for the per-instruction-set units, from the one list
# of instruction sets (src/isa_registry.h), as cmake/isa_units.cmake builds
# them for the libraries: each routine's unit source once per entry, with
# KOVRA_ISA the entry's path and only the entry's flags.
#   cmake -DMODE=write -P r/makevars.cmake   rewrites the block in r/kovra/src/Makevars
#   cmake -DMODE=check -P r/makevars.cmake   fails if the block differs (a ctest test)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/isa_units.cmake)
set(makevars "${CMAKE_CURRENT_LIST_DIR}/kovra/src/Makevars")
set(begin_marker "# Units of the instruction sets: written by r/makevars.cmake from src/isa_registry.h.\n")
set(end_marker "# End of the units of the instruction sets.\n")

kovra_read_isa_registry(isas)
# Each routine's unit source (as linked into r/kovra/src), the object's
# stem and the headers it depends on.
set(routines
  "isa_unit.cpp|isa|simd_body.h $(MODULE_HEADERS)"
  "batch_isa_unit.cpp|batch_isa|batch_body.h simd_body.h $(BATCH_HEADERS)"
  "work_isa_unit.cpp|work_isa|work_body.h batch_body.h simd_body.h $(WORK_HEADERS)"
  "flip_isa_unit.cpp|flip_isa|flip_body.h simd_body.h $(FLIP_HEADERS)")
set(objects "")
set(rules "")
foreach(routine IN LISTS routines)
  string(REPLACE "|" ";" parts "${routine}")
  list(GET parts 0 source)
  list(GET parts 1 stem)
  list(GET parts 2 headers)
  foreach(isa IN LISTS isas)
    list(JOIN KOVRA_ISA_FLAGS_${isa} " " flags)
    if(flags)
      set(flags " ${flags}")
    endif()
    string(APPEND objects " ${stem}_${isa}.o")
    string(APPEND rules "${stem}_${isa}.o: ${source} isa_unit.h ${headers}\n"
      "\t$(CXX) $(ALL_CPPFLAGS) $(ALL_CXXFLAGS) $(MODULE_CXXFLAGS) -DKOVRA_ISA=${isa}${flags} -c ${source} -o $@\n")
  endforeach()
endforeach()
set(block "${begin_marker}ISA_OBJECTS =${objects}\n${rules}${end_marker}")

file(READ "${makevars}" text)
string(FIND "${text}" "${begin_marker}" begin)
string(FIND "${text}" "${end_marker}" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${makevars} has no block between the markers\n${begin_marker}${end_marker}")
endif()
string(LENGTH "${end_marker}" end_length)
math(EXPR after "${end} + ${end_length}")
math(EXPR length "${after} - ${begin}")
string(SUBSTRING "${text}" ${begin} ${length} current)

if(MODE STREQUAL "write")
  string(SUBSTRING "${text}" 0 ${begin} head)
  string(SUBSTRING "${text}" ${after} -1 tail)
  file(WRITE "${makevars}" "${head}${block}${tail}")
elseif(MODE STREQUAL "check")
  if(NOT current STREQUAL block)
    message(FATAL_ERROR "${makevars} does not build the units of src/isa_registry.h; "
                        "run cmake -DMODE=write -P r/makevars.cmake. It should read:\n${block}")
  endif()
  message(STATUS "${makevars} builds every unit of src/isa_registry.h with its flags")
else()
  message(FATAL_ERROR "MODE must be write or check")
endif()
