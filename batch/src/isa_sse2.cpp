// The SSE2 path: two lanes, the x86-64 baseline (tuning::Sse2).
#if defined(__AVX__)
#error "this unit is the x86-64 baseline; build it without -mavx or wider"
#endif
#define KOVRA_ISA_UNIT
#include "batch_body.h"

KOVRA_DEFINE_BATCH_ISA(sse2, tuning::Sse2)
