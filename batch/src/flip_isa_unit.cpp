// One instruction set's pieces of teststat_flip_: built once per entry of
// isa_registry.h, with KOVRA_ISA defined to the entry's path and only the
// entry's flags (cmake/isa_units.cmake; r/kovra/src/Makevars).
#include "isa_unit.h"
#include "flip_body.h"

KOVRA_DEFINE_FLIP_ISA(KOVRA_ISA)
