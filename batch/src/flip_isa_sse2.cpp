// teststat_flip_'s SSE2 path, the x86-64 baseline.
#if defined(__AVX__)
#error "this unit is the x86-64 baseline; build it without -mavx or wider"
#endif
#define KOVRA_ISA_UNIT
#include "flip_body.h"

KOVRA_DEFINE_FLIP_ISA(sse2, tuning::Sse2)
