// teststat_work_'s runs of a plan: the tiled route's ring of Gram panels and
// the threads that form them and run the chains over them (created and
// joined within the call, each in the caller's floating-point environment),
// and the scratch-free routes.
#include <cstddef>
#include <cstdint>

#include "numeric.h"
#include "work_kernels.h"
#include "work_layout.h"
#include "work_profile.h"
#include "work_threads.h"

namespace kovra::work {
namespace {

// What every thread of one tiled call shares. Where the plan packs x once,
// the threads first pack it between them in jobs of whole tiles of one k
// block, and no panel is formed before the last job is done. Panel i is
// formed in ring slot i % slots once every part's chains have taken panel
// i - slots, in Gram jobs of plan->job_cols rows b each, which any threads
// may form at once; the panel is formed when its last job is done. The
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
  double* packs;  // per thread: pack_a, then pack_b (none where x is packed once)
  double* packed_x;  // x packed once for every panel, or null

  // x packed once: jobs of tiles_per_job tiles of one k block each.
  std::int64_t pack_jobs = 0, jobs_per_block = 1, tiles_per_job = 0;

  Monitor monitor;
  std::int64_t next_pack = 0;  // packing jobs claimed
  std::int64_t packed = 0;     // packing jobs done
  std::int64_t next_gram = 0;  // panels opened for forming
  std::int64_t next_a0 = 0;    // the first row of the next panel to open
  std::int64_t open_panel = 0;  // the last panel opened: its jobs are claimed in order
  std::int64_t next_job = 0, open_jobs = 0;  // its jobs claimed, and all of them
  static constexpr int kMaxSlots = 2 * kMaxThreads;
  PanelShape shape[kMaxSlots];  // per slot: the panel it holds
  std::int64_t jobs_left[kMaxSlots];  // per slot: the panel's Gram jobs not yet done
  std::int64_t formed[kMaxSlots];  // per slot: the panel formed there, or -1
  std::int64_t next_chain[kMaxThreads];  // per part: the next panel its chains take
  bool chaining[kMaxThreads];            // per part: its chains are running

  std::int64_t slot_doubles() const { return lines(plan->rows * plan->ldc); }
  std::int64_t pack_a_doubles() const { return lines(plan->tall * plan->k_block); }
  std::int64_t pack_doubles() const {
    return pack_a_doubles() +
           (plan->packed_x ? 0 : lines(isa->tuning.tile_cols * (plan->k_block + 1)));
  }
  std::int64_t padded_n() const { return round_up(n, isa->tuning.tile_cols); }

  // A few jobs a thread, so that a slow thread's last job is short; one
  // job is never less than a tile of one block.
  void plan_packing(double* where) {
    if (!plan->packed_x) return;
    constexpr std::int64_t kJobsPerThread = 4;
    packed_x = where;
    const std::int64_t blocks = divide_up(p, plan->k_block);
    const std::int64_t tiles = padded_n() / isa->tuning.tile_cols;
    const std::int64_t wanted = divide_up(kJobsPerThread * plan->threads, blocks);
    tiles_per_job = divide_up(tiles, wanted < tiles ? wanted : tiles);
    jobs_per_block = divide_up(tiles, tiles_per_job);
    pack_jobs = blocks * jobs_per_block;
  }
  void pack(std::int64_t job) {
    KOVRA_PROFILE(gram);
    KOVRA_PROFILE(pack);
    const std::int64_t k0 = job / jobs_per_block * plan->k_block;
    const std::int64_t kb = p - k0 < plan->k_block ? p - k0 : plan->k_block;
    const std::int64_t tc = isa->tuning.tile_cols;
    const std::int64_t row = job % jobs_per_block * tiles_per_job * tc;
    const std::int64_t count = padded_n() - row < tiles_per_job * tc ? padded_n() - row
                                                                     : tiles_per_job * tc;
    isa->pack_rows(x, n, row, count, k0, kb, packed_x + k0 * padded_n() + row * kb);
  }
  double* slot(std::int64_t panel) { return slots + panel % plan->slots * slot_doubles(); }

  std::int64_t jobs_of(const PanelShape& s) const {
    return divide_up(n - s.first_col, plan->job_cols);
  }
  void gram(std::int64_t panel, const PanelShape& s, std::int64_t job, int thread) {
    KOVRA_PROFILE(gram);
    KOVRA_PROFILE_COUNT(panels[thread], 1);
    const std::int64_t b_begin = s.first_col + job * plan->job_cols;
    const std::int64_t b_end = b_begin + plan->job_cols < n ? b_begin + plan->job_cols : n;
    KOVRA_PROFILE_COUNT(panel_doubles, s.rows * (b_end - b_begin) * divide_up(p, plan->k_block));
    double* pack_a = packs + thread * pack_doubles();
    isa->gram_panel(x, n, p, s.a0, s.rows, plan->k_block, s.first_col, b_begin, b_end,
                    slot(panel), s.ldc, pack_a, pack_a + pack_a_doubles(), packed_x);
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

  // One task under the lock (released while it runs): a packing job, else
  // a part's next chain, else a panel to form; false where none is ready.
  bool run_one(int thread) {
    if (next_pack < pack_jobs) {
      const std::int64_t job = next_pack++;
      monitor.unlock();
      pack(job);
      take();
      if (++packed == pack_jobs) monitor.notify_all();
      return true;
    }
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
    if (packed < pack_jobs) return false;
    if (next_job == open_jobs && next_a0 < n - 1 && next_gram < released() + plan->slots) {
      open_panel = next_gram++;
      const PanelShape s = panel_from(isa->tuning, *plan, n, next_a0);
      next_a0 += s.rows;
      shape[open_panel % plan->slots] = s;
      open_jobs = jobs_of(s);
      jobs_left[open_panel % plan->slots] = open_jobs;
      next_job = 0;
      // The threads waiting for a free slot may take the panel's other jobs.
      if (open_jobs > 1) monitor.notify_all();
    }
    if (next_job < open_jobs) {
      const std::int64_t panel = open_panel, job = next_job++;
      const PanelShape s = shape[panel % plan->slots];
      monitor.unlock();
      gram(panel, s, job, thread);
      take();
      if (--jobs_left[panel % plan->slots] == 0) {
        formed[panel % plan->slots] = panel;
        monitor.notify_all();
      }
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

  TiledRun run{&isa, &plan, x, n, p, e, lde, replicates, num, den, regions, nullptr, nullptr};
  run.packs = regions + plan.slots * run.slot_doubles();
  run.plan_packing(run.packs + plan.threads * run.pack_doubles());
  for (std::int64_t s = 0; s < plan.slots; ++s) run.formed[s] = -1;
  for (std::int64_t q = 0; q < plan.parts; ++q) {
    run.next_chain[q] = 0;
    run.chaining[q] = false;
  }

  if (plan.threads == 1) {
    KOVRA_PROFILE_THREAD(0);
    for (std::int64_t job = 0; job < run.pack_jobs; ++job) run.pack(job);
    for (std::int64_t a0 = 0; a0 < n - 1;) {
      const PanelShape s = panel_from(isa.tuning, plan, n, a0);
      for (std::int64_t job = 0; job < run.jobs_of(s); ++job) run.gram(0, s, job, 0);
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

}  // namespace kovra::work
