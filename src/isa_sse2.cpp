// The SSE2 path: two lanes, the x86-64 baseline.
#if defined(__AVX__)
#error "this unit is the x86-64 baseline; build it without -mavx or wider"
#endif
#define KOVRA_ISA_UNIT
#include "simd_body.h"

// Unrolls: 6 vectors for both regimes of teststat_ and for generx_ (12 was
// slower on every shape measured).
KOVRA_DEFINE_ISA(sse2, 2, 6, 6, 6)
