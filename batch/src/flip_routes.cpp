// teststat_flip_'s routes: the choice for the caller's workspace, the stored
// route and its threads, and the route without workspace.
#include <cstdint>

#include "batch_kernels.h"
#include "flip_kernels.h"
#include "numeric.h"
#include "philox.h"
#include "work_threads.h"

namespace kovra::flip {
namespace {

constexpr std::int64_t round_up(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }
// Regions of work start on 64-byte lines, each a whole number of lines; the
// first after at most 63 bytes of slack, whatever work's alignment.
constexpr std::int64_t kLineDoubles = 8;
constexpr std::int64_t kLineBytes = 64;
constexpr std::int64_t lines(std::int64_t doubles) { return round_up(doubles, kLineDoubles); }

// The Gram panels' stride, as teststat_work_ lays them out: whole tiles of
// rows b, and never a multiple of 2 KiB (a tile's rows a would share a few
// L1 sets).
std::int64_t gram_ldc(const work::WorkTuning& gram, std::int64_t n) {
  std::int64_t ldc = round_up(n, gram.tile_cols);
  if (ldc % 256 == 0) ldc += kLineDoubles;
  return ldc;
}

std::int64_t pair_count(std::int64_t n) { return n * (n - 1) / 2; }
// Where row a's pairs (a, a+1) .. (a, n-1) start in pair order.
std::int64_t row_offset(std::int64_t n, std::int64_t a) { return a * (n - 1) - a * (a - 1) / 2; }

std::int64_t tile_count(const FlipTuning& flip, std::int64_t b) {
  return (b + tile_replicates(flip) - 1) / tile_replicates(flip);
}

// Without Gram panels, a thread's job is this many rows a.
constexpr std::int64_t kRowsPerJob = 16;

std::int64_t gram_scratch(const work::WorkTuning& gram, std::int64_t n, std::int64_t p,
                          std::int64_t rows) {
  const std::int64_t kc = p < gram.k_block ? p : gram.k_block;
  return lines(rows * gram_ldc(gram, n)) + lines(rows * kc) + lines(gram.tile_cols * (kc + 1));
}

// The sign codes of one tile (replicates r0 .. r0 + valid - 1 in its first
// lanes, the other lanes +1) for rows row0 .. row0 + rows - 1: byte
// (row - row0) * tile_vectors + u for vector u.
void tile_codes(const FlipTuning& flip, std::uint64_t seed, std::uint64_t r0,
                std::int64_t valid, std::int64_t row0, std::int64_t rows, std::uint8_t* out) {
  const std::int64_t J = flip.tile_vectors;
  for (std::int64_t i = 0; i < rows * J; ++i) out[i] = 0;
  for (std::int64_t lane = 0; lane < valid; ++lane) {
    const std::int64_t u = lane / flip.lanes;
    const int bit = static_cast<int>(lane % flip.lanes);
    for (std::int64_t row = row0; row < row0 + rows;) {
      const std::int64_t block = row / KOVRA_FLIP_ROWS_PER_BLOCK;
      std::uint64_t words[4];
      kovra_flip_sign_block(seed, r0 + static_cast<std::uint64_t>(lane),
                            static_cast<std::uint64_t>(block), words);
      const std::int64_t end = (block + 1) * KOVRA_FLIP_ROWS_PER_BLOCK;
      for (; row < row0 + rows && row < end; ++row) {
        const unsigned sign = words[row % KOVRA_FLIP_ROWS_PER_BLOCK / 64] >> (row % 64) & 1u;
        std::uint8_t& code = out[(row - row0) * J + u];
        code = static_cast<std::uint8_t>(code | sign << bit);
      }
    }
  }
  for (std::int64_t i = 0; i < rows * J; ++i)
    out[i] = static_cast<std::uint8_t>(out[i] * flip.code_scale);
}

}  // namespace

namespace {

// The pairs of rows a0 .. a1 - 1 (a1 <= n - 1).
std::int64_t pairs_of_rows(std::int64_t n, std::int64_t a0, std::int64_t a1) {
  return row_offset(n, a1) - row_offset(n, a0);
}

std::int64_t code_doubles(const FlipTuning& flip, std::int64_t n) {
  return lines((n * flip.tile_vectors + 7) / 8);
}

// The fewest pairs a block may hold: a Gram panel's rows from row 0 (the
// longest rows), or one row.
std::int64_t least_block(std::int64_t n, std::int64_t rows) {
  return rows > 0 ? pairs_of_rows(n, 0, rows < n - 1 ? rows : n - 1) : n - 1;
}

// The Gram panels' height for t threads, 0 without Gram panels.
std::int64_t panel_rows(const work::WorkTuning& gram, std::int64_t max_rows, std::int64_t n,
                        std::int64_t p, std::int32_t t) {
  if (p < gram.min_columns) return 0;
  const std::int64_t mr = gram.tile_rows;
  std::int64_t rows = max_rows / mr * mr;
  if (rows < mr) rows = mr;
  if (rows > round_up(n - 1, mr)) rows = round_up(n - 1, mr);
  // Several panels a thread, so that the first (longest) rows are not left
  // to a few.
  const std::int64_t balanced = round_up((n - 1 + 3 * t - 1) / (3 * t), mr);
  if (t > 1 && balanced < rows) rows = balanced;
  return rows;
}

}  // namespace

std::int64_t stored_need(const FlipTuning& flip, const work::WorkTuning& gram, std::int64_t n,
                         std::int64_t p, std::int64_t rows, std::int64_t block_pairs,
                         std::int32_t threads) {
  std::int64_t per_thread = code_doubles(flip, n);
  if (rows > 0) per_thread += gram_scratch(gram, n, p, rows);
  return kLineDoubles + 2 * lines(block_pairs) + threads * per_thread;
}

FlipPlan plan_flip(const FlipTuning& flip, const work::WorkTuning& gram, std::int64_t max_rows,
                   std::int64_t n, std::int64_t p, std::int64_t b, std::int32_t threads,
                   std::int64_t lwork) {
  FlipPlan plan;
  std::int32_t most = threads < 1 ? 1 : threads > work::kMaxThreads ? work::kMaxThreads : threads;
  // A thread that would take too few adds costs more to start than it saves.
  const std::int64_t worth = pair_count(n) * b / tuning::kFlipMinAddsPerThread;
  if (worth < most) most = worth < 1 ? 1 : static_cast<std::int32_t>(worth);
  const std::int64_t all = pair_count(n);
  for (std::int32_t t = most; t >= 1; --t) {
    const std::int64_t rows = panel_rows(gram, max_rows, n, p, t);
    const std::int64_t least = least_block(n, rows);
    std::int64_t block = all < tuning::kFlipBlockPairs ? all : tuning::kFlipBlockPairs;
    if (block < least) block = least;
    const std::int64_t fixed = stored_need(flip, gram, n, p, rows, 0, t);
    if (fixed + 2 * lines(least) > lwork) continue;
    // The largest block the workspace holds, up to the fastest one's.
    const std::int64_t room = (lwork - fixed) / 2 / kLineDoubles * kLineDoubles;
    if (room < block) block = room;
    plan.route = Route::stored;
    plan.threads = t;
    plan.rows = rows;
    plan.block_pairs = block;
    plan.need = stored_need(flip, gram, n, p, rows, block, t);
    return plan;
  }
  return plan;
}

std::int64_t flip_optimum(const FlipTuning& flip, const work::WorkTuning& gram,
                          std::int64_t max_rows, std::int32_t n, std::int32_t p, std::int32_t b,
                          std::int32_t threads) {
  if (b <= 0 || n < 2) return 0;
  return plan_flip(flip, gram, max_rows, n, p, b, threads, INT32_MAX).need;
}

std::int64_t flip_least(const FlipTuning& flip, const work::WorkTuning& gram,
                        std::int64_t max_rows, std::int32_t n, std::int32_t p) {
  const std::int64_t rows = panel_rows(gram, max_rows, n, p, 1);
  return stored_need(flip, gram, n, p, rows, least_block(n, rows), 1);
}

namespace {

// What every thread of one stored call shares. The rows a are taken in
// blocks whose pairs' terms fit in work; for each block, phase one forms
// the terms (a job a Gram panel, or a few rows), phase two adds them to den
// (one job) and to every tile's nums (a job a tile, its signs made into the
// thread's own scratch), the nums kept in stat between blocks. A job writes
// only its own part of work or stat, so the threads take them in any order;
// each sum is taken by one thread at a time, in pair order.
struct StoredRun {
  const FlipIsa* isa;
  const work::WorkIsa* gram;
  const FlipPlan* plan;
  const double* x;
  std::int64_t n, p;
  const double* e;
  std::uint64_t seed, first;
  std::int64_t b;
  double* stat;
  double *t, *d;     // the block's terms, row a0's first
  double* scratch;   // per thread: the tile's codes, then Gram panel, pack_a, pack_b
  std::int64_t per_thread;
  std::int64_t tiles, job_rows;
  std::int64_t a0, a1;  // the block's rows
  double den;

  work::Monitor monitor;
  std::int64_t next_job;
  std::int64_t jobs;

  std::int64_t take() {
    monitor.lock();
    const std::int64_t job = next_job < jobs ? next_job++ : -1;
    monitor.unlock();
    return job;
  }

  double* t_row(std::int64_t a) { return t + pairs_of_rows(n, a0, a); }
  double* d_row(std::int64_t a) { return d + pairs_of_rows(n, a0, a); }
  double* thread_scratch(int thread) { return scratch + thread * per_thread; }

  std::int64_t valid_in(std::int64_t tile) const {
    const std::int64_t T = tile_replicates(isa->tuning);
    return b - tile * T < T ? b - tile * T : T;
  }

  void terms_job(std::int64_t job, int thread) {
    const std::int64_t r0 = a0 + job * job_rows;
    const std::int64_t r1 = r0 + job_rows < a1 ? r0 + job_rows : a1;
    if (plan->rows == 0) {
      for (std::int64_t a = r0; a < r1; ++a) {
        isa->row_products(x, n, p, a, a + 1, n - a - 1, t_row(a));
        isa->pair_terms(t_row(a), n - a - 1, e[a], e + a + 1, t_row(a), d_row(a));
      }
      return;
    }
    const work::WorkTuning& tuning = gram->tuning;
    const std::int64_t kc = p < tuning.k_block ? p : tuning.k_block;
    const std::int64_t ldc = gram_ldc(tuning, n);
    double* c = thread_scratch(thread) + code_doubles(isa->tuning, n);
    double* pack_a = c + lines(job_rows * ldc);
    double* pack_b = pack_a + lines(job_rows * kc);
    const std::int64_t first_col = r0 / tuning.tile_cols * tuning.tile_cols;
    gram->gram_panel(x, n, p, r0, job_rows, kc, first_col, first_col, n, c, ldc, pack_a, pack_b,
                     nullptr);
    for (std::int64_t a = r0; a < r1; ++a)
      isa->pair_terms(c + (a - r0) * ldc + (a + 1 - first_col), n - a - 1, e[a], e + a + 1,
                      t_row(a), d_row(a));
  }

  void den_job() {
    double sum = den;
    const std::int64_t pairs = pairs_of_rows(n, a0, a1);
    for (std::int64_t i = 0; i < pairs; ++i) sum = sum + d[i];
    den = sum;
  }

  void tile_job(std::int64_t tile, int thread) {
    const std::int64_t T = tile_replicates(isa->tuning);
    const std::int64_t J = isa->tuning.tile_vectors;
    const std::int64_t valid = valid_in(tile);
    auto* codes = reinterpret_cast<std::uint8_t*>(thread_scratch(thread));
    tile_codes(isa->tuning, seed, first + static_cast<std::uint64_t>(tile * T), valid, a0, n - a0,
               codes);
    alignas(64) double num[64];
    for (std::int64_t l = 0; l < T; ++l) num[l] = a0 > 0 && l < valid ? stat[tile * T + l] : 0.0;
    for (std::int64_t a = a0; a < a1; ++a)
      isa->segment(t_row(a), n - a - 1, codes + (a + 1 - a0) * J, codes + (a - a0) * J, num);
    for (std::int64_t l = 0; l < valid; ++l) stat[tile * T + l] = num[l];
  }

  void phase_one(int thread) {
    for (std::int64_t job; (job = take()) >= 0;) terms_job(job, thread);
  }
  void phase_two(int thread) {
    for (std::int64_t job; (job = take()) >= 0;) {
      if (job == 0)
        den_job();
      else
        tile_job(job - 1, thread);
    }
  }
};

struct ThreadArg {
  StoredRun* run;
  int thread;
  int phase;
};

void thread_body(void* arg) {
  auto* a = static_cast<ThreadArg*>(arg);
  if (a->phase == 1)
    a->run->phase_one(a->thread);
  else
    a->run->phase_two(a->thread);
}

// One phase on the plan's threads: every thread started here is joined
// here; one that fails to start leaves its jobs to the others.
void run_phase(StoredRun& run, int phase, std::int64_t jobs) {
  run.next_job = 0;
  run.jobs = jobs;
  const int threads = jobs < run.plan->threads ? static_cast<int>(jobs) : run.plan->threads;
  work::Worker workers[work::kMaxThreads];
  ThreadArg args[work::kMaxThreads];
  for (int i = 0; i < threads; ++i) args[i] = {&run, i, phase};
  for (int i = 1; i < threads; ++i) workers[i].start(thread_body, &args[i]);
  thread_body(&args[0]);
  for (int i = 1; i < threads; ++i) workers[i].join();
}

void run_stored(const FlipIsa& isa, const work::WorkIsa& gram, const FlipPlan& plan,
                const double* x, std::int64_t n, std::int64_t p, const double* e,
                std::uint64_t seed, std::uint64_t first, std::int64_t b, double* stat,
                double* work) {
  const auto start = reinterpret_cast<std::uintptr_t>(work);
  double* const regions =
      reinterpret_cast<double*>((start + kLineBytes - 1) / kLineBytes * kLineBytes);
  StoredRun run;
  run.isa = &isa;
  run.gram = &gram;
  run.plan = &plan;
  run.x = x;
  run.n = n;
  run.p = p;
  run.e = e;
  run.seed = seed;
  run.first = first;
  run.b = b;
  run.stat = stat;
  run.t = regions;
  run.d = run.t + lines(plan.block_pairs);
  run.scratch = run.d + lines(plan.block_pairs);
  run.per_thread = code_doubles(isa.tuning, n) +
                   (plan.rows > 0 ? gram_scratch(gram.tuning, n, p, plan.rows) : 0);
  run.tiles = tile_count(isa.tuning, b);
  run.job_rows = plan.rows > 0 ? plan.rows : kRowsPerJob;
  run.den = 0.0;
  for (run.a0 = 0; run.a0 < n - 1; run.a0 = run.a1) {
    // The most rows whose pairs fit in the block (at least one panel or
    // row: the plan's block holds the longest).
    // Gram panels fill a block a panel at a time; row products a row at a
    // time.
    const std::int64_t step = plan.rows > 0 ? plan.rows : 1;
    run.a1 = run.a0 + step < n - 1 ? run.a0 + step : n - 1;
    while (run.a1 < n - 1) {
      const std::int64_t next = run.a1 + step < n - 1 ? run.a1 + step : n - 1;
      if (pairs_of_rows(n, run.a0, next) > plan.block_pairs) break;
      run.a1 = next;
    }
    run_phase(run, 1, (run.a1 - run.a0 + run.job_rows - 1) / run.job_rows);
    run_phase(run, 2, 1 + run.tiles);
  }
  const double root = square_root(run.den);
  for (std::int64_t j = 0; j < b; ++j) stat[j] = (stat[j] + 0.0) / root;
}

// No workspace: each row a's pairs in chunks of rows b on the stack, their
// terms formed once and taken by every tile, the signs made again for each
// chunk and tile. Chunks keep to the signs' blocks of 256 rows.
void run_none(const FlipIsa& isa, const double* x, std::int64_t n, std::int64_t p,
              const double* e, std::uint64_t seed, std::uint64_t first, std::int64_t b,
              double* stat) {
  constexpr std::int64_t kChunk = tuning::kFlipChunkRows;
  static_assert(KOVRA_FLIP_ROWS_PER_BLOCK % kChunk == 0);
  const FlipTuning& ft = isa.tuning;
  const std::int64_t T = tile_replicates(ft);
  const std::int64_t J = ft.tile_vectors;
  alignas(64) double terms[kChunk], d[kChunk], num[64];
  std::uint8_t codes[(kChunk + 1) * 64], code_a[64];
  for (std::int64_t j = 0; j < b; ++j) stat[j] = 0.0;
  double den = 0.0;
  for (std::int64_t a = 0; a + 1 < n; ++a) {
    for (std::int64_t c0 = a + 1; c0 < n;) {
      const std::int64_t c1 = (c0 / kChunk + 1) * kChunk < n ? (c0 / kChunk + 1) * kChunk : n;
      const std::int64_t count = c1 - c0;
      isa.row_products(x, n, p, a, c0, count, terms);
      isa.pair_terms(terms, count, e[a], e + c0, terms, d);
      for (std::int64_t i = 0; i < count; ++i) den = den + d[i];
      for (std::int64_t r0 = 0; r0 < b; r0 += T) {
        const std::int64_t valid = b - r0 < T ? b - r0 : T;
        // Row a's signs come from the chunk's own blocks when row a lies in
        // the chunk's block of 256 rows (its first chunk, mostly).
        const std::uint64_t r = first + static_cast<std::uint64_t>(r0);
        const std::uint8_t* codes_b = codes;
        const std::uint8_t* codes_a = code_a;
        if (a / KOVRA_FLIP_ROWS_PER_BLOCK == c0 / KOVRA_FLIP_ROWS_PER_BLOCK) {
          tile_codes(ft, seed, r, valid, a, count + 1, codes);
          codes_a = codes;
          codes_b = codes + J;
        } else {
          tile_codes(ft, seed, r, valid, c0, count, codes);
          tile_codes(ft, seed, r, valid, a, 1, code_a);
        }
        for (std::int64_t l = 0; l < T; ++l) num[l] = l < valid ? stat[r0 + l] : 0.0;
        isa.segment(terms, count, codes_b, codes_a, num);
        for (std::int64_t l = 0; l < valid; ++l) stat[r0 + l] = num[l];
      }
      c0 = c1;
    }
  }
  const double root = square_root(den);
  for (std::int64_t j = 0; j < b; ++j) stat[j] = (stat[j] + 0.0) / root;
}

}  // namespace

void run_flip(const FlipIsa& isa, const work::WorkIsa& gram, const FlipPlan& plan,
              const double* x, std::int64_t n, std::int64_t p, const double* e,
              std::uint64_t seed, std::uint64_t first, std::int64_t b, double* stat,
              double* work) {
  if (plan.route == Route::stored)
    run_stored(isa, gram, plan, x, n, p, e, seed, first, b, stat, work);
  else
    run_none(isa, x, n, p, e, seed, first, b, stat);
}

void teststat_flip_with(const FlipIsa& isa, const work::WorkIsa& gram, std::int64_t max_rows,
                        const double* x, std::int32_t n, std::int32_t p, const double* e,
                        std::uint64_t seed, std::uint64_t first, std::int32_t b, double* stat,
                        std::int32_t threads, double* work, std::int32_t lwork) {
  if (lwork != -1 && batch::degenerate_call_done(b, [n] { return n; }, stat)) return;
  teststat_flip_on(isa, gram, max_rows, x, n, p, e, seed, first, b, stat, threads, work, lwork);
}

void teststat_flip_on(const FlipIsa& isa, const work::WorkIsa& gram, std::int64_t max_rows,
                      const double* x, std::int32_t n, std::int32_t p, const double* e,
                      std::uint64_t seed, std::uint64_t first, std::int32_t b, double* stat,
                      std::int32_t threads, double* work, std::int32_t lwork) {
  if (lwork == -1) {
    work[0] =
        static_cast<double>(flip_optimum(isa.tuning, gram.tuning, max_rows, n, p, b, threads));
    return;
  }
  const FlipPlan plan =
      plan_flip(isa.tuning, gram.tuning, max_rows, n, p, b, threads, lwork < 0 ? 0 : lwork);
  run_flip(isa, gram, plan, x, n, p, e, seed, first, b, stat, work);
}

}  // namespace kovra::flip
