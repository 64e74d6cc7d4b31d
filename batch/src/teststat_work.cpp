// teststat_work_: the exported routine, the scalar reference of its tiled
// route, the choice of route for the caller's workspace, and the threads.
#include <cstddef>
#include <cstdint>

#include "kovra_batch.h"
#include "numeric.h"
#include "work_kernels.h"
#include "work_profile.h"
#include "work_threads.h"

namespace kovra::work {
namespace {

// The reference Gram panel: for each k block, each pair's g continues from
// the panel's partial sum (+0.0 at the first block) over the block's
// columns ascending; over all blocks that is teststat_'s sum over k.
void gram_panel_reference(const double* x, std::int64_t n, std::int64_t p, std::int64_t a0,
                          std::int64_t rows, std::int64_t k_block, std::int64_t first_col,
                          double* c, std::int64_t ldc, double*, double*) {
  for (std::int64_t k0 = 0; k0 < p; k0 += k_block) {
    const std::int64_t k1 = p - k0 < k_block ? p : k0 + k_block;
    for (std::int64_t a = a0; a < a0 + rows && a + 1 < n; ++a) {
      for (std::int64_t b = a + 1; b < n; ++b) {
        double& cell = c[(a - a0) * ldc + (b - first_col)];
        double g = k0 == 0 ? 0.0 : cell;
        for (std::int64_t k = k0; k < k1; ++k) g = g + x[a + k * n] * x[b + k * n];
        cell = g;
      }
    }
  }
}

// The reference chains: teststat_'s pair terms, pair by pair, replicate by
// replicate.
void chain_panel_reference(const double* c, std::int64_t ldc, std::int64_t first_col,
                           std::int64_t a0, std::int64_t rows, std::int64_t n, const double* e,
                           std::int64_t lde, std::int64_t replicates, double* num, double* den) {
  for (std::int64_t a = a0; a < a0 + rows && a + 1 < n; ++a) {
    for (std::int64_t b = a + 1; b < n; ++b) {
      const double g = c[(a - a0) * ldc + (b - first_col)];
      const double* ea = e + a * lde;
      const double* eb = e + b * lde;
      for (std::int64_t j = 0; j < replicates; ++j) {
        num[j] = num[j] + g * ea[j] * eb[j];
        den[j] = den[j] + g * g * ea[j] * eb[j] * ea[j] * eb[j];
      }
    }
  }
}

// teststat_ for one weight vector: the batch reference with one replicate.
double single_reference(const double* x, std::int32_t n, std::int32_t p, const double* e) {
  double stat = 0.0, den = 0.0;
  batch::teststat_batch_reference(x, n, p, e, 1, 1, &stat, &den);
  return stat;
}

constexpr std::int64_t round_up(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }
constexpr std::int64_t divide_up(std::int64_t v, std::int64_t m) { return (v + m - 1) / m; }
// Regions of work start on 64-byte lines (where work is 8-byte aligned):
// each region's size is a whole number of lines, and the first starts after
// at most 7 doubles of slack.
constexpr std::int64_t kLineDoubles = 8;
constexpr std::int64_t lines(std::int64_t doubles) { return round_up(doubles, kLineDoubles); }

// The leading dimension of a Gram panel whose rows b run over `cols` rows
// from its first column (a multiple of tile_cols).
std::int64_t panel_ldc(const WorkTuning& tuning, std::int64_t cols) {
  std::int64_t ldc = round_up(cols, tuning.tile_cols);
  // A stride of a multiple of 2 KiB would map a tile's rows a to the same
  // few L1 sets.
  if (ldc % 256 == 0) ldc += kLineDoubles;
  return ldc;
}

// Threads form panels while earlier ones wait for their chains: twice as
// many slots as threads leave each thread a slot to fill while another
// thread's slower panel holds the chains' turn.
std::int64_t ring_slots(std::int32_t threads) {
  return threads == 1 ? 1 : 2 * std::int64_t{threads};
}

using tuning::kWorkMinThreadedTiles;
using tuning::kWorkPanelsPerThread;

// One panel of rows a: where it starts and its Gram panel's layout.
struct PanelShape {
  std::int64_t a0, rows, first_col, ldc;
};

// The panel of rows from a0. Its Gram panel holds only the columns from its
// first row on, so later rows, with fewer pairs, make narrower panels: each
// takes the most rows (a whole number of tiles, at most the plan's tallest)
// whose panel fits the slot that the first panel fills. Panels of equal area
// are panels of nearly equal work; the boundaries change no sum.
PanelShape panel_from(const WorkTuning& tuning, const WorkPlan& plan, std::int64_t n,
                      std::int64_t a0) {
  PanelShape shape;
  shape.a0 = a0;
  shape.first_col = a0 / tuning.tile_cols * tuning.tile_cols;
  // Never wider than the first panel's: the padding of a stride of 2 KiB
  // could make a narrower panel's wider, and so taller than its slot holds;
  // the first panel's stride is never such a multiple.
  const std::int64_t own = panel_ldc(tuning, n - shape.first_col);
  shape.ldc = own < plan.ldc ? own : plan.ldc;
  const std::int64_t fits = lines(plan.rows * plan.ldc) / shape.ldc / tuning.tile_rows *
                            tuning.tile_rows;
  std::int64_t rows = fits < plan.tall ? fits : plan.tall;
  const std::int64_t left = round_up(n - 1 - a0, tuning.tile_rows);
  shape.rows = rows < left ? rows : left;
  return shape;
}

// Replicates per part: the chains of different replicates are independent,
// so each part, whole 64-byte lines of num and den, runs its chains on
// whichever thread is free; one part per thread at most.
std::int64_t part_width(std::int64_t replicates, std::int32_t threads) {
  const std::int64_t width = lines(divide_up(replicates, threads));
  return width > kLineDoubles ? width : kLineDoubles;  // a query may ask for b = 0
}

}  // namespace

const WorkIsa kReferenceIsa{
    {.tile_rows = 1,
     .tile_cols = 1,
     .k_block = tuning::kWorkKBlock,
     .min_columns = tuning::kWorkMinColumns,
     .chain_vectors = 1},
    gram_panel_reference,
    chain_panel_reference,
    batch::teststat_batch_reference,
    single_reference,
};

std::int64_t panel_rows_for_cache(const WorkTuning& tuning, std::int64_t l2_bytes) {
  // A processor that does not describe its L2 gets the class the module's
  // thresholds assume for it.
  constexpr std::int64_t kMaxRows = tuning::kWorkMaxPanelRows;
  const std::int64_t l2 = l2_bytes > 0 ? l2_bytes : tuning::kL2ClassBytes[tuning::kL2ClassUnknown];
  std::int64_t rows = l2 / 2 / (tuning.k_block * std::int64_t{sizeof(double)});
  if (rows > kMaxRows) rows = kMaxRows;
  rows = rows / tuning.tile_rows * tuning.tile_rows;
  return rows < tuning.tile_rows ? tuning.tile_rows : rows;
}

std::int64_t tiled_need(const WorkTuning& tuning, std::int64_t n, std::int64_t p,
                        std::int64_t replicates, std::int64_t rows, std::int64_t tall,
                        std::int32_t threads) {
  const std::int64_t kc = p < tuning.k_block ? p : tuning.k_block;
  const std::int64_t packs = lines(tall * kc) + lines(tuning.tile_cols * (kc + 1));
  return replicates + (kLineDoubles - 1) + ring_slots(threads) * lines(rows * panel_ldc(tuning, n)) +
         threads * packs;
}

std::int64_t tiled_need(const WorkTuning& tuning, std::int64_t n, std::int64_t p,
                        std::int64_t replicates, std::int64_t rows, std::int32_t threads) {
  return tiled_need(tuning, n, p, replicates, rows, rows, threads);
}

void set_threads(const WorkTuning& tuning, WorkPlan& plan, std::int64_t n, std::int64_t p,
                 std::int64_t replicates, std::int32_t threads) {
  plan.threads = threads;
  plan.slots = ring_slots(threads);
  plan.part_width = part_width(replicates, threads);
  plan.parts = replicates > plan.part_width ? divide_up(replicates, plan.part_width) : 1;
  plan.need = tiled_need(tuning, n, p, replicates, plan.rows, plan.tall, threads);
}

WorkPlan plan_work(const WorkTuning& tuning, std::int64_t max_rows, std::int64_t n,
                   std::int64_t p, std::int64_t replicates, std::int32_t threads,
                   std::int64_t lwork) {
  WorkPlan plan;
  const std::int32_t most = threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
  const std::int64_t mr = tuning.tile_rows;
  const std::int64_t pair_rows = n - 1;  // rows a with pairs
  std::int64_t tallest = max_rows / mr * mr;
  if (tallest < mr) tallest = mr;
  if (tallest > round_up(pair_rows, mr)) tallest = round_up(pair_rows, mr);
  if (p >= tuning.min_columns) {
    for (std::int32_t t = most; t >= 1; --t) {
      std::int64_t top = tallest;
      if (t > 1) {
        // The first panel's rows hold 1 / (panels per thread x t) of the
        // pairs; later, narrower panels take more rows for the same area.
        const std::int64_t pairs = pair_rows * (pair_rows + 1) / 2;
        const std::int64_t balanced =
            round_up(divide_up(divide_up(pairs, kWorkPanelsPerThread * t), pair_rows), mr);
        const std::int64_t least = kWorkMinThreadedTiles * mr;
        if (balanced < top) top = balanced < least ? least : balanced;
      }
      if (t > 1 && (divide_up(pair_rows, top) < t || top < kWorkMinThreadedTiles * mr)) continue;
      const std::int64_t bottom = t > 1 ? kWorkMinThreadedTiles * mr : mr;
      for (std::int64_t rows = top; rows >= bottom; rows -= mr) {
        WorkPlan tiled;
        tiled.route = Route::tiled;
        tiled.rows = rows;
        // One thread keeps one height: its panels, chained as soon as they
        // are formed, need no balance.
        tiled.tall = t > 1 && tallest > rows ? tallest : rows;
        tiled.k_block = p < tuning.k_block ? p : tuning.k_block;
        tiled.ldc = panel_ldc(tuning, n);
        set_threads(tuning, tiled, n, p, replicates, t);
        if (tiled.need > lwork) continue;
        return tiled;
      }
    }
  }
  if (lwork >= replicates) {
    plan.route = Route::scratch_free;
    plan.need = replicates;
  }
  return plan;
}

std::int64_t work_optimum(const WorkTuning& tuning, std::int64_t max_rows, std::int32_t n,
                          std::int32_t p, std::int32_t replicates, std::int32_t threads) {
  if (replicates <= 0 || n < 2) return 0;
  constexpr std::int64_t kLargestLwork = INT32_MAX;
  return plan_work(tuning, max_rows, n, p, replicates, threads, kLargestLwork).need;
}

namespace {

// What every thread of one tiled call shares. Panel i is formed in ring
// slot i % slots once every part's chains have taken panel i - slots. The
// chains of each part take the panels one at a time in order, on whichever
// thread finds its next panel formed, so every replicate's sums see the
// pairs in teststat_'s order; different parts and the forming of later
// panels go on meanwhile. A thread that finds both kinds of task takes a
// chain: the chains are the sequential part of the work.
struct TiledRun {
  const WorkIsa* isa;
  const WorkPlan* plan;
  const double* x;
  std::int64_t n, p;
  const double* e;
  std::int64_t lde, replicates;
  double *num, *den;
  double* slots;  // plan->slots Gram panels
  double* packs;  // per thread: pack_a, then pack_b

  Monitor monitor;
  std::int64_t next_gram = 0;  // panels claimed for forming
  std::int64_t next_a0 = 0;    // the first row of the next panel to claim
  static constexpr int kMaxSlots = 2 * kMaxThreads;
  PanelShape shape[kMaxSlots];  // per slot: the panel it holds
  std::int64_t formed[kMaxSlots];  // per slot: the panel formed there, or -1
  std::int64_t next_chain[kMaxThreads];  // per part: the next panel its chains take
  bool chaining[kMaxThreads];            // per part: its chains are running

  std::int64_t slot_doubles() const { return lines(plan->rows * plan->ldc); }
  std::int64_t pack_a_doubles() const { return lines(plan->tall * plan->k_block); }
  std::int64_t pack_doubles() const {
    return pack_a_doubles() + lines(isa->tuning.tile_cols * (plan->k_block + 1));
  }
  double* slot(std::int64_t panel) { return slots + panel % plan->slots * slot_doubles(); }

  void gram(std::int64_t panel, const PanelShape& s, int thread) {
    KOVRA_PROFILE(gram);
    KOVRA_PROFILE_COUNT(panels[thread], 1);
    KOVRA_PROFILE_COUNT(panel_doubles, s.rows * (n - s.first_col) * divide_up(p, plan->k_block));
    double* pack_a = packs + thread * pack_doubles();
    isa->gram_panel(x, n, p, s.a0, s.rows, plan->k_block, s.first_col, slot(panel), s.ldc, pack_a,
                    pack_a + pack_a_doubles());
  }
  void chain(std::int64_t panel, const PanelShape& s, std::int64_t part) {
    KOVRA_PROFILE(chain);
    const std::int64_t j = part * plan->part_width;
    const std::int64_t count =
        replicates - j < plan->part_width ? replicates - j : plan->part_width;
    isa->chain_panel(slot(panel), s.ldc, s.first_col, s.a0, s.rows, n, e + j, lde, count,
                     num + j, den + j);
  }

  // The panels every part has chained: their slots are free again.
  std::int64_t released() const {
    std::int64_t least = next_chain[0];
    for (std::int64_t q = 1; q < plan->parts; ++q)
      if (next_chain[q] < least) least = next_chain[q];
    return least;
  }

  // One task under the lock (released while it runs): a part's next chain,
  // else a panel to form; false where neither is ready.
  bool run_one(int thread) {
    for (std::int64_t i = 0; i < plan->parts; ++i) {
      // Threads look at the parts from different starts, so that they take
      // different parts when several are ready.
      const std::int64_t q = (thread + i) % plan->parts;
      const std::int64_t panel = next_chain[q];
      if (chaining[q] || formed[panel % plan->slots] != panel) continue;
      chaining[q] = true;
      const PanelShape s = shape[panel % plan->slots];
      monitor.unlock();
      chain(panel, s, q);
      take();
      chaining[q] = false;
      ++next_chain[q];
      monitor.notify_all();
      return true;
    }
    if (next_a0 < n - 1 && next_gram < released() + plan->slots) {
      const std::int64_t panel = next_gram++;
      const PanelShape s = panel_from(isa->tuning, *plan, n, next_a0);
      next_a0 += s.rows;
      shape[panel % plan->slots] = s;
      monitor.unlock();
      gram(panel, s, thread);
      take();
      formed[panel % plan->slots] = panel;
      monitor.notify_all();
      return true;
    }
    return false;
  }

  void loop(int thread) {
    KOVRA_PROFILE_THREAD(thread);
    take();
    for (;;) {
      if (run_one(thread)) continue;
      if (next_a0 >= n - 1 && released() == next_gram) break;
      idle(next_a0 < n - 1);
    }
    monitor.unlock();
  }

  void take() {
    KOVRA_PROFILE(lock);
    monitor.lock();
  }
  // Waits for another thread's task to end; panels_left tells the profile
  // whether the ring or the chains held this thread.
  void idle(bool panels_left) {
#if defined(KOVRA_WORK_PROFILE)
    const double start = profile::now();
    monitor.wait();
    profile::log().seconds[profile::current_thread]
                          [panels_left ? profile::wait_slot : profile::wait_chain] +=
        profile::now() - start;
#else
    (void)panels_left;
    monitor.wait();
#endif
  }
};

struct ThreadArg {
  TiledRun* run;
  int thread;
};

void thread_body(void* arg) {
  auto* t = static_cast<ThreadArg*>(arg);
  t->run->loop(t->thread);
}

void run_tiled(const WorkIsa& isa, const WorkPlan& plan, const double* x, std::int64_t n,
               std::int64_t p, const double* e, std::int64_t lde, std::int64_t replicates,
               double* stat, double* work) {
  double* const num = stat;
  double* const den = work;
  for (std::int64_t j = 0; j < replicates; ++j) {
    num[j] = 0.0;
    den[j] = 0.0;
  }
  // The regions start at the first line boundary past the denominators, or,
  // where work is not 8-byte aligned, at the last whole double before it:
  // the slack is whole doubles of work, at most 7, so the regions end within
  // work[0 .. lwork) whatever its alignment (the kernels' loads are
  // unaligned).
  const auto after_den = reinterpret_cast<std::uintptr_t>(work + replicates);
  constexpr std::uintptr_t kLine = kLineDoubles * sizeof(double);
  const std::uintptr_t gap_bytes = (kLine - after_den % kLine) % kLine;
  double* const regions = work + replicates + gap_bytes / sizeof(double);

  TiledRun run{&isa, &plan, x, n, p, e, lde, replicates, num, den, regions, nullptr};
  run.packs = regions + plan.slots * run.slot_doubles();
  for (std::int64_t s = 0; s < plan.slots; ++s) run.formed[s] = -1;
  for (std::int64_t q = 0; q < plan.parts; ++q) {
    run.next_chain[q] = 0;
    run.chaining[q] = false;
  }

  if (plan.threads == 1) {
    KOVRA_PROFILE_THREAD(0);
    for (std::int64_t a0 = 0; a0 < n - 1;) {
      const PanelShape s = panel_from(isa.tuning, plan, n, a0);
      run.gram(0, s, 0);
      run.chain(0, s, 0);
      a0 += s.rows;
    }
  } else {
    // Every thread this call starts it joins before returning; one that
    // fails to start leaves its share to the others.
    Worker workers[kMaxThreads];
    ThreadArg args[kMaxThreads];
    {
      KOVRA_PROFILE_THREAD(0);
      KOVRA_PROFILE(start_join);
      for (int t = 1; t < plan.threads; ++t) {
        args[t] = {&run, t};
        workers[t].start(thread_body, &args[t]);
      }
    }
    run.loop(0);
    KOVRA_PROFILE_THREAD(0);
    KOVRA_PROFILE(start_join);
    for (int t = 1; t < plan.threads; ++t) workers[t].join();
  }
  for (std::int64_t j = 0; j < replicates; ++j) stat[j] = num[j] / square_root(den[j]);
}

}  // namespace

#if defined(KOVRA_WORK_PROFILE)
namespace profile {
Log& log() {
  static Log the_log;
  return the_log;
}
thread_local int current_thread = 0;
}  // namespace profile
#endif

void run_plan(const WorkIsa& isa, const WorkPlan& plan, const double* x, std::int64_t n,
              std::int64_t p, const double* e, std::int64_t lde, std::int64_t replicates,
              double* stat, double* work) {
  const auto rows = static_cast<std::int32_t>(n);
  const auto cols = static_cast<std::int32_t>(p);
  // One weight vector in consecutive doubles off the tiled route: teststat_'s
  // own kernel, which needs no scratch and beats a batch of one.
  if (plan.route != Route::tiled && replicates == 1 && lde == 1) {
    stat[0] = isa.single(x, rows, cols, e);
    return;
  }
  switch (plan.route) {
    case Route::tiled:
      run_tiled(isa, plan, x, n, p, e, lde, replicates, stat, work);
      return;
    case Route::scratch_free:
      isa.scratch_free(x, rows, cols, e, lde, static_cast<std::int32_t>(replicates), stat, work);
      return;
    case Route::groups: {
      // Replicates are independent: a group of them is teststat_batch_ over
      // their weights alone.
      double den[kStackGroup];
      for (std::int64_t j = 0; j < replicates; j += kStackGroup) {
        const std::int64_t count = replicates - j < kStackGroup ? replicates - j : kStackGroup;
        isa.scratch_free(x, rows, cols, e + j, lde, static_cast<std::int32_t>(count), stat + j,
                         den);
      }
      return;
    }
  }
}

void teststat_work_with(const WorkIsa& isa, std::int64_t max_rows, const double* x,
                        std::int32_t n, std::int32_t p, const double* e, const std::int32_t* lde,
                        std::int32_t replicates, double* stat, std::int32_t threads,
                        double* work, std::int32_t lwork) {
  if (lwork == -1) {
    work[0] = static_cast<double>(work_optimum(isa.tuning, max_rows, n, p, replicates, threads));
    return;
  }
  if (replicates <= 0) return;
  if (n < 2) {
    kovra::batch::store_default_nans(stat, replicates);
    return;
  }
  const WorkPlan plan =
      plan_work(isa.tuning, max_rows, n, p, replicates, threads, lwork < 0 ? 0 : lwork);
  run_plan(isa, plan, x, n, p, e, *lde, replicates, stat, work);
}

}  // namespace kovra::work

extern "C" void teststat_work_(const double* x, const std::int32_t* n, const std::int32_t* p,
                               const double* e, const std::int32_t* lde, const std::int32_t* b,
                               double* stat, const std::int32_t* threads, double* work,
                               const std::int32_t* lwork) {
  // Each count is read only once it is needed: a query reads n, p, b and
  // threads; b <= 0 reads nothing else; n < 2 reads no more than n.
  const std::int32_t size = *lwork;
  if (size == -1) {
    kovra::work::teststat_work_dispatch(nullptr, *n, *p, nullptr, nullptr, *b, nullptr, *threads,
                                        work, size);
    return;
  }
  const std::int32_t replicates = *b;
  if (replicates <= 0) return;
  const std::int32_t rows = *n;
  if (rows < 2) {
    kovra::batch::store_default_nans(stat, replicates);
    return;
  }
  kovra::work::teststat_work_dispatch(x, rows, *p, e, lde, replicates, stat, *threads, work, size);
}
