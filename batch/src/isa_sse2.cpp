// The SSE2 path: two lanes, the x86-64 baseline.
#if defined(__AVX__)
#error "this unit is the x86-64 baseline; build it without -mavx or wider"
#endif
#define KOVRA_ISA_UNIT
#include "batch_body.h"

// The module's inner-product unrolls (6, 6); tiles of 3 vectors: 9 sums and
// weights, the two broadcasts and a load and temporaries fill the 16 xmm.
KOVRA_DEFINE_BATCH_ISA(sse2, 2, 6, 6, 3)
