// One instruction set's kernel of teststat_batch_: built once per entry of
// isa_registry.h, with KOVRA_ISA defined to the entry's path and only the
// entry's flags (cmake/isa_units.cmake; r/kovra/src/Makevars).
#include "isa_unit.h"
#include "batch_body.h"

KOVRA_DEFINE_BATCH_ISA(KOVRA_ISA)
