// The first include of every per-instruction-set unit (isa_unit.cpp and the
// batch library's *_isa_unit.cpp), built once per entry of isa_registry.h
// with KOVRA_ISA defined to the entry's path and only the entry's flags.
// Those flags must have reached the unit: the widest vector they allow must
// be its tuning's lane count (a unit built with too few flags, or with a
// stray -march=native, stops here), and FMA, which GCC would fuse products
// with, is allowed only where the instruction set implies it (AVX-512F).
#pragma once

#if !defined(KOVRA_ISA)
#error "define KOVRA_ISA to an instruction set of isa_registry.h"
#endif
#if defined(__FMA__) && !defined(__AVX512F__)
#error "build the instruction-set units without -mfma"
#endif
#define KOVRA_ISA_UNIT

#include "isa.h"

static_assert(::kovra::tuning::For<::kovra::Path::KOVRA_ISA>::kLanes * sizeof(double) ==
                  __BIGGEST_ALIGNMENT__,
              "this unit's flags are not its instruction set's (isa_registry.h)");
