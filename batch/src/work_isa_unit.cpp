// One instruction set's tables of teststat_work_, one per L2 class: built
// once per entry of isa_registry.h, with KOVRA_ISA defined to the entry's
// path and only the entry's flags (cmake/isa_units.cmake; r/kovra/src/Makevars).
#include "isa_unit.h"
#include "work_body.h"

KOVRA_DEFINE_WORK_ISA(KOVRA_ISA)
