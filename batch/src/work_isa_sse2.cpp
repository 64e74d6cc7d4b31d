// teststat_work_'s SSE2 path, the x86-64 baseline.
#if defined(__AVX__)
#error "this unit is the x86-64 baseline; build it without -mavx or wider"
#endif
#define KOVRA_ISA_UNIT
#include "work_body.h"

KOVRA_DEFINE_WORK_ISA(sse2, tuning::Sse2)
