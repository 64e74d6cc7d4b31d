// One instruction set's kernels of both routines: built once per entry of
// isa_registry.h, with KOVRA_ISA defined to the entry's path and only the
// entry's flags (cmake/isa_units.cmake; r/kovra/src/Makevars).
#include "isa_unit.h"
#include "simd_body.h"

KOVRA_DEFINE_ISA_KERNELS(KOVRA_ISA)
