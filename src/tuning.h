// Every tuned number of the module and of the batch library, in one place:
// the unrolls and block shapes of each instruction set, its prefetch
// distances, the thresholds between regimes and the small-input cut-offs.
// The kernels (simd_body.h, batch/src/batch_body.h), the dispatchers, the
// tests that generate shapes on both sides of every threshold, and the
// benchmarks all read them from here. An instruction set has only the
// fields it uses: a field that does not exist cannot hold a value that no
// branch reads.
//
// Nothing here changes a result bit: every regime gives the reference's
// bits. These numbers choose only how fast a call is.
#pragma once

#include <cstdint>

namespace kovra::tuning {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// ------------------------------------------------------ small-input cut-offs

// Fewer rows (teststat_) or outputs (generx_) than a 256-bit vector holds:
// the exported routines run the plain loop inlined. Such a call takes a few
// nanoseconds, and the jump through the dispatched kernel (which would run
// the same loop) adds a third to a half again. The kernels themselves fall
// back to the plain loop below their own lane count, which is not a tuning
// but what a whole vector needs.
constexpr std::int32_t kInlineBelow = 4;

// ---------------------------------------------------------------- teststat_

// Below this many columns the two serial chains (3 cycles a pair) bound the
// time and blocks stay short (the chain unroll), so that the out-of-order
// window holds the next block's inner products while the chains drain the
// current one. From here on the loads of x bound it, and long blocks (the
// stream unroll) cover more rows b per pass over the columns (fewer page
// crossings, fewer re-reads of x(a,k)). The batch library switches at the
// same count.
constexpr std::int64_t kStreamColumns = 48;

// Cache classes. Prefetching pays only once x outgrows L2, and the distance
// grows once one pass of a long block over the columns does; both thresholds
// are the L2 size the processor reports. The module keeps no state, so a
// threshold cannot be a variable: each prefetching path is instantiated once
// per class below, each with its class's size as a constant, and the
// resolver picks the largest class that the reported per-core L2 holds (the
// smallest for a smaller L2). An L2 that CPUID does not report, and the
// DLLs, which have no load-time hook to read it, get the class of the
// machines these thresholds were measured on (Zen 4 and Zen 5, 1 MiB).
constexpr std::int64_t kL2ClassBytes[] = {256 * kKiB, 512 * kKiB, 1 * kMiB, 2 * kMiB};
constexpr int kL2Classes = sizeof kL2ClassBytes / sizeof kL2ClassBytes[0];
constexpr int kL2ClassUnknown = 2;
static_assert(kL2ClassBytes[kL2ClassUnknown] == 1 * kMiB);

constexpr int l2_class(std::int64_t l2_bytes) {
  if (l2_bytes <= 0) return kL2ClassUnknown;
  int c = 0;
  while (c + 1 < kL2Classes && kL2ClassBytes[c + 1] <= l2_bytes) ++c;
  return c;
}

// ----------------------------------------------------------------- generx_

// generx_ writes out with non-temporal stores, past the caches, when out is at
// least this large and the window is at most this long (bench/RESULTS.md has
// the measurements on Zen 4 and Zen 5): then the time goes to memory traffic,
// and a plain store would first read each line of out for ownership. Below,
// or with longer windows, the arithmetic hides that traffic, and out is
// better left in the cache for the caller, who usually reads it next.
constexpr std::int64_t kGenerxStreamFromBytes = 6 * kMiB;
constexpr std::int32_t kGenerxStreamMaxWindow = 16;

constexpr bool generx_streams(std::int64_t m, std::int64_t q) {
  return m * std::int64_t{sizeof(double)} >= kGenerxStreamFromBytes && q <= kGenerxStreamMaxWindow;
}

// Processors that run 512-bit operations at full width (Zen 5; see
// CpuFeatures::avx512_full_width): the AVX-512 generx_ is 1.3-1.4x the AVX2
// one there while the arrays stay in the caches (m = 10^4 and 10^5, q = 16
// to 1000). Once out reaches the streaming size it is slower for short
// windows (q = 4 and 16, streamed), now slower, now faster from 17 to 48
// weights (0.79-1.25x, by m), and faster from 64 weights on, where the
// arithmetic bounds the call (m = 10^6 to 10^7: 0.99-1.20x at q = 64,
// 1.2-1.4x at q = 128 to 1000; bench/RESULTS.md). So AVX-512 while out stays
// below the streaming size, and beyond it from this many weights on; AVX2
// otherwise.
constexpr std::int32_t kFullWidthAvx512FromWindow = 64;
constexpr bool full_width_generx_runs_avx512(std::int64_t m, std::int64_t q) {
  return m * std::int64_t{sizeof(double)} < kGenerxStreamFromBytes || q >= kFullWidthAvx512FromWindow;
}

// ---------------------------------------------------------- teststat_batch_

// Rows b a chunk: 4 KiB of g and 4 KiB of g*g, in L1 however many tiles of
// replicates read them. Between two chunks the chains stream through e and
// push x out of L2, so the next chunk's inner products read x from L3: longer
// chunks pay that less often (measured on Zen 5: 512 rows ran the long inner
// products of 500 x 5000 in 0.7 of the time 256 took, and 1024 slowed rows of
// 4000 down, whose chunk of e then outgrew L2).
constexpr std::int64_t kBatchChunkRows = 512;

// ----------------------------------------------------------- teststat_work_

// Columns of x a packed k block holds: a packed tile of rows b is then 48
// KiB on AVX-512 (24 rows), read from L1 or L2 for each tile of rows a.
// Each block reloads every partial sum from the Gram panel, which changes
// no bit: the adds into each g stay the module's sequence over k.
constexpr std::int64_t kWorkKBlock = 256;
// Below this many columns the scratch-free kernels beat the tiled route
// (200 x 10: 0.88x on Zen 5), whose packing and Gram panel then cost more
// than the inner products.
constexpr std::int32_t kWorkMinColumns = 16;
// The tallest panel of rows a, whatever the L2 holds.
constexpr std::int64_t kWorkMaxPanelRows = 1024;
// Panels of pairs while threads run, for the first panel's height (later
// ones have its area): more would pack x again for each of the extra panels,
// fewer leave the last panels to few threads. 2 against 3 on Zen 3 at 2, 4
// and 8 threads: 0.96-1.11x the time at (2000, 500), (1000, 1000), (500,
// 5000), b = 1 and 200 (bench/RESULTS.md).
constexpr std::int64_t kWorkPanelsPerThread = 2;
// Below this many tiles of rows a a panel is not worth a thread.
constexpr std::int64_t kWorkMinThreadedTiles = 4;
// With threads, the last panels of a call shrink with the pairs left, from
// this many columns: on Zen 3 at 8 threads 0.89-0.96x the time at (1000,
// 1000) and (500, 5000), b = 1 and 200. Below, forming a panel costs little
// more than its chains, which for b = 1 are one sequence whatever the
// panels: the shorter panels only added hand-offs (1.08-1.19x the time at
// (4000, 50) on 2-8 threads).
constexpr std::int64_t kWorkEvenEndMinColumns = 256;
// From kWorkJobsMinThreads threads and kWorkEvenEndMinColumns columns on, a
// panel is formed in Gram jobs of rows a by a range of rows b, which any
// threads take, about kWorkJobsPerThread jobs a thread in all. Jobs near
// square (up to the one-thread panel height) pack the fewest rows for their
// pairs: every job packs its rows a and rows b once per k block. Against
// panels of whole rows on Zen 3 at 8 threads: 0.90x the time at (2000,
// 500), 0.90x at (1000, 1000), 0.84x at (500, 5000), 0.54x at (100, 20000),
// where 99 rows had made panels for 5 threads only; at 4 threads 0.78-0.97x.
// At 2 threads whole panels of a quarter of the pairs are tall already, and
// the few unequal jobs cost more than they save (1.27-1.29x the time at (100,
// 20000)). 2 jobs a thread against 3 and 4: within noise.
constexpr std::int32_t kWorkJobsMinThreads = 4;
constexpr std::int64_t kWorkJobsPerThread = 2;
// x packed once for the whole call, not per panel, where each row would be
// packed again by many panels: n - 1 at least this many one-thread panel
// heights. On Zen 3 (AVX2, 126-row panels) at one thread: 0.93-0.96x the
// time of packing per panel from n = 1200 to 2000 (p 500 to 4000), 0.99x at
// (1000, 1000), but 1.07x at (500, 5000) (4 panels: the copy's one pass over
// x costs more than the repacking it saves) and 1.30x at (100, 20000).
constexpr std::int64_t kWorkPackedXMinPanels = 8;
// With threads also only where x fills at least half the L3 the processor
// reports: while x is well inside it (8 MiB of Zen 3's 32) the panels'
// repacking reads it from there as fast as they read the shared copy, and
// the copy's pass is a loss (1.00-1.09x the time at (2000, 500), (1000,
// 1000), (1500, 700), (3000, 300) on 2-8 threads); from (2000, 1000), 16 MiB,
// on 0.91-0.98x. kWorkPackedXMinThreadedDoubles is that bound where no L3 is
// reported (as for 32 MiB); it is never below kWorkPackedXMinThreadedFloor,
// however small the L3, and only calls with at least that much x read the
// L3 (work_dispatch.cpp).
constexpr std::int64_t kWorkPackedXMinThreadedDoubles = std::int64_t{1} << 21;
constexpr std::int64_t kWorkPackedXMinThreadedFloor = std::int64_t{1} << 17;

// ----------------------------------------------------------- teststat_flip_

// teststat_flip_ without the workspace its stored route needs takes the
// pairs of each row a in chunks of this many rows b, formed on the stack
// (its two terms, 4 KiB) with their signs: one Philox block per replicate
// covers exactly one chunk when chunks keep to the blocks' 256 rows.
constexpr std::int64_t kFlipChunkRows = 256;
// teststat_flip_'s stored route holds the two terms of at most this many
// pairs at once (32 MiB: every pair of n = 2000 in one block). Each block
// costs two rounds of thread starts and a pass over its rows' signs per
// tile, against the block's pairs times the replicates in adds.
constexpr std::int64_t kFlipBlockPairs = std::int64_t{1} << 21;
// Pair-replicate adds below which another thread does not pay for its start
// (some tens of microseconds to create and join): about 0.1 ms of adds.
constexpr std::int64_t kFlipMinAddsPerThread = std::int64_t{1} << 20;

// ------------------------------------------------------- instruction sets

// The x86-64 baseline: two lanes. Unrolls of 6 vectors for both regimes of
// teststat_ and for generx_ (12 was slower on every shape measured); no
// software prefetch, as none was measured on this path. Batch tiles of 3
// vectors: 9 sums and weights, the two broadcasts and a load and
// temporaries fill the 16 xmm registers.
struct Sse2 {
  static constexpr int kLanes = 2;
  static constexpr int kChainUnroll = 6;
  static constexpr int kStreamUnroll = 6;
  static constexpr int kStreamAlign = 2;  // doubles: where a row's first long block starts
  static constexpr int kGenerxUnroll = 6;
  static constexpr int kFixedWindows = 4;  // q up to this keeps its weights in registers
  static constexpr int kBatchTileVectors = 3;
  // teststat_work_'s register tile: 6 rows a by 2 xmm of rows b, 12
  // accumulators, 2 loads and a broadcast in the 16 registers.
  static constexpr int kWorkTileRows = 6;
  static constexpr int kWorkTileVectors = 2;
  // teststat_flip_'s chains: 8 xmm of replicates (16), their sums in 8 of
  // the 16 registers beside the broadcast term and the signed copies.
  static constexpr int kFlipTileVectors = 8;
};

// AVX2: four lanes. Unrolls measured on Zen 4 (bench/): teststat_ 4 vectors
// (16 rows) a block while the chains bound it, 12 (48 rows; 12 sums, the
// broadcast and a product fill 14 of the 16 ymm registers) once the loads
// do; generx_ 8. Measured on Zen 5 (bench/RESULTS.md): the long blocks start
// on a 64-byte line (6 lines a column instead of 7) and prefetch 24 columns
// ahead once a pass over the columns no longer fits in L2 (500x5000: 1.7x).
// While it fits, no distance paid (4000x50: 8 and 16 columns 10-18% slower,
// 2000x500 within 5%), nor for an x that fits in L2: so no near distance.
// Batch tiles of 3 vectors (12 replicates) in the 16 ymm registers.
struct Avx2 {
  static constexpr int kLanes = 4;
  static constexpr int kChainUnroll = 4;
  static constexpr int kStreamUnroll = 12;
  static constexpr int kStreamAlign = 8;
  static constexpr int kPrefetchFar = 24;  // columns ahead once a pass outgrows L2
  static constexpr int kGenerxUnroll = 8;
  static constexpr int kFixedWindows = 4;
  static constexpr int kBatchTileVectors = 3;
  // teststat_work_'s register tile: 6 rows a by 2 ymm of rows b.
  static constexpr int kWorkTileRows = 6;
  static constexpr int kWorkTileVectors = 2;
  // teststat_flip_'s chains: 8 ymm of replicates (32): 8 sums in flight
  // cover the add latency on both add pipes (3 cycles x 2 on Zen 3).
  // Measured on Zen 3 (bench/bench_flip.cpp): 12 was 8-10% slower (the sums
  // and the broadcast no longer leave room for the masks), 6 several times
  // slower (a row's codes no longer whole 32-bit words).
  static constexpr int kFlipTileVectors = 8;
};

// AVX-512F: eight lanes. Unrolls measured on Zen 4 (bench/): teststat_ 4
// vectors (32 rows) a block while the chains bound it, 16 (128 rows a pass
// over the columns) once the loads do (24 was slower on every shape
// measured); generx_ 8. Prefetch distances measured on Zen 5
// (bench/RESULTS.md): 8 columns while a pass fits in L2 (2000x500, 4000x50),
// 16 beyond (500x5000); an x that fits in L2 is faster without (1000x100:
// 14-51% slower with any distance). Batch tiles of 4 vectors (32
// replicates: 12 of the 32 zmm registers hold their weights and sums).
struct Avx512 {
  static constexpr int kLanes = 8;
  static constexpr int kChainUnroll = 4;
  static constexpr int kStreamUnroll = 16;
  static constexpr int kStreamAlign = 8;
  static constexpr int kPrefetchNear = 8;  // columns ahead while a pass fits in L2
  static constexpr int kPrefetchFar = 16;  // columns ahead once it does not
  static constexpr int kGenerxUnroll = 8;
  static constexpr int kFixedWindows = 4;
  static constexpr int kBatchTileVectors = 4;
  // teststat_work_'s register tile: 8 rows a by 3 zmm of rows b, 24
  // accumulators, 3 loads of b and a broadcast in the 32 registers.
  static constexpr int kWorkTileRows = 8;
  static constexpr int kWorkTileVectors = 3;
  // teststat_flip_'s chains: 8 zmm of replicates (64, the most one tile's
  // byte-per-vector sign codes describe); not measured, no AVX-512 here.
  static constexpr int kFlipTileVectors = 8;
};

// Whether an instruction set prefetches at all, and so has one teststat_
// kernel per L2 class.
template <class T>
constexpr bool kPrefetches = requires { T::kPrefetchFar; };
template <class T>
constexpr bool kPrefetchesNear = requires { T::kPrefetchNear; };

// The bytes one pass of a long block reads: its rows and row a's line, in
// every column. Prefetching starts once x (n * p doubles) reaches the L2
// size, and goes from the near distance to the far one once this does.
template <class T>
constexpr std::int64_t pass_bytes(std::int64_t p) {
  return p * (T::kStreamUnroll * T::kLanes * std::int64_t{sizeof(double)} + 64);
}

}  // namespace kovra::tuning
