// The first include of every per-instruction-set unit (isa_unit.cpp and the
// batch library's *_isa_unit.cpp), built once per entry of isa_registry.h
// with KOVRA_ISA defined to the entry's path and only the entry's flags.
// Those flags must have reached the unit: the widest vector they allow must
// hold its tuning's lane count (a unit built with too few flags, or with a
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

// The widest vector the unit's flags enable, in bytes (GCC's
// __BIGGEST_ALIGNMENT__ would tell it too, Clang's does not). A new
// instruction set of a new width adds its line here.
#if defined(__AVX512F__)
#define KOVRA_WIDEST_VECTOR_BYTES 64
#elif defined(__AVX__)
#define KOVRA_WIDEST_VECTOR_BYTES 32
#else
#define KOVRA_WIDEST_VECTOR_BYTES 16
#endif
static_assert(::kovra::tuning::For<::kovra::Path::KOVRA_ISA>::kLanes * sizeof(double) ==
                  KOVRA_WIDEST_VECTOR_BYTES,
              "this unit's flags are not its instruction set's (isa_registry.h)");
#undef KOVRA_WIDEST_VECTOR_BYTES
