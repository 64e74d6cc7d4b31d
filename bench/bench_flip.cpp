// teststat_flip_ against teststat_work_ on the same replicates' weights
// materialised (e * s_r, an lde-by-n block): the route a user of the batch
// library has without the sign-flip routine. Every shape is checked bit for
// bit (flip against work, replicate by replicate) before anything is timed.
//
// Prints one markdown row per shape and thread count: the best of several
// runs of each routine (the host is shared; the fastest run is the least
// disturbed), the ratio, and teststat_flip_'s pair-replicate adds,
// n(n-1)/2 * B, per core cycle against the vector adds a cycle this core
// sustains (measured at start by the harness: independent vaddpd chains on
// all add pipes). The clock is measured around each run (harness.h). Run
// pinned:
//   flock /tmp/kovra-bench.lock taskset -c 7-14 kovra_bench_flip
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "harness.h"
#include "kovra_batch.h"
#include "philox.h"

namespace {

using kovra_bench::Buffer;

struct Timed {
  double seconds, hz;
};

// The best of `runs` calls (at least), repeating until 0.5 s have passed.
template <class Call>
Timed best_of(Call call, int runs) {
  Timed best{1e30, 0};
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < runs || std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                              start).count() < 0.5;
       ++r) {
    kovra_bench::ClockAround clock;
    const auto t0 = std::chrono::steady_clock::now();
    call();
    const auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    if (s < best.seconds) best = {s, clock.hz()};
  }
  return best;
}

}  // namespace

int main() {
  const kovra_bench::Machine& machine = kovra_bench::machine();
  const double peak = machine.adds256;
  std::printf("%s; core clock %.2f GHz; vector adds: %.2f doubles a cycle\n\n",
              machine.label().c_str(), machine.clock_hz / 1e9, peak);
  std::printf("| n | p | B | threads | teststat_work_ ms | teststat_flip_ ms | ratio |"
              " flip adds/cycle | of the add peak |\n|---|---|---|---|---|---|---|---|---|\n");
  struct Shape {
    std::int32_t n, p, b;
  };
  const Shape shapes[] = {{200, 2000, 2000}, {1000, 1000, 2000}, {500, 5000, 1000},
                          {200, 10, 10000},  {2000, 100, 1000}};
  const std::uint64_t seed = 20270101;
  const std::int64_t first = 0;
  int wrong = 0;
  for (const Shape& s : shapes) {
    Buffer x(std::size_t(s.n) * s.p), e(s.n), weights(std::size_t(s.n) * s.b), signs(std::size_t(s.n) * s.b);
    kovra_bench::fill(x.get(), x.size, 0x5EED + s.n + s.p);
    kovra_bench::fill(e.get(), e.size, 0xE + s.n);
    kovra::flip::signs(seed, first, s.n, s.b, signs.get());
    // Weight a of replicate j at [j + a * b]: teststat_work_'s layout.
    for (std::int64_t a = 0; a < s.n; ++a)
      for (std::int64_t j = 0; j < s.b; ++j)
        weights.get()[j + a * s.b] = signs.get()[a + j * s.n] * e.get()[a];
    for (std::int32_t threads : {1, 8}) {
      double q = 0;
      const std::int32_t query = -1;
      teststat_work_(nullptr, &s.n, &s.p, nullptr, &s.b, &s.b, nullptr, &threads, &q, &query);
      const auto work_lwork = static_cast<std::int32_t>(q);
      teststat_flip_(nullptr, &s.n, &s.p, nullptr, nullptr, nullptr, &s.b, nullptr, &threads, &q,
                     &query);
      const auto flip_lwork = static_cast<std::int32_t>(q);
      Buffer work_ws(work_lwork), flip_ws(flip_lwork), stat_work(s.b), stat_flip(s.b);
      auto run_work = [&] {
        teststat_work_(x.get(), &s.n, &s.p, weights.get(), &s.b, &s.b, stat_work.get(), &threads,
                       work_ws.get(), &work_lwork);
      };
      auto run_flip = [&] {
        teststat_flip_(x.get(), &s.n, &s.p, e.get(), &seed, &first, &s.b, stat_flip.get(),
                       &threads, flip_ws.get(), &flip_lwork);
      };
      run_work();
      run_flip();
      if (std::memcmp(stat_work.get(), stat_flip.get(), sizeof(double) * s.b) != 0) {
        std::printf("n=%d p=%d B=%d threads=%d: teststat_flip_'s bits differ  <-- WRONG\n", s.n,
                    s.p, s.b, threads);
        ++wrong;
        continue;
      }
      const Timed tw = best_of(run_work, 3);
      const Timed tf = best_of(run_flip, 3);
      const double adds = double(s.n) * (s.n - 1) / 2 * s.b;
      const double per_cycle = adds / (tf.seconds * tf.hz);
      std::printf("| %d | %d | %d | %d | %.2f | %.2f | %.2fx | %.2f | %.0f%% |\n", s.n, s.p, s.b,
                  threads, tw.seconds * 1e3, tf.seconds * 1e3, tw.seconds / tf.seconds, per_cycle,
                  100 * per_cycle / (peak * threads));
      std::fflush(stdout);
    }
  }
  return wrong == 0 ? 0 : 1;
}
