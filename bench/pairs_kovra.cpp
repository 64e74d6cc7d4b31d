// Two builds of the module, timed in pairs: usage kovra_pairs OLD.so NEW.so.
// Each pair times the two builds back to back for 20 ms each, in alternating
// order, on the grid shapes; the ratio of a pair (old time / new time) sees
// the same phase of a shared host, so the median of 21 pairs is steadier than
// a ratio of two medians taken minutes apart. Checks that both builds give
// the same bits first.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness.h"

namespace {

using kovra_bench::Buffer;
using kovra_bench::fill;

using TeststatEntry = void (*)(const double*, const std::int32_t*, const std::int32_t*,
                               const double*, double*);
using GenerxEntry = void (*)(const double*, const double*, const double*, const std::int32_t*,
                             const std::int32_t*, double*);

constexpr int kPairs = 21;
constexpr double kSecondsPerTiming = 0.02;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds per call, over as many calls as fill kSecondsPerTiming.
template <class Call>
double seconds_per_call(Call call) {
  int calls = 0;
  const double start = now();
  double end;
  do {
    call();
    ++calls;
    end = now();
  } while (end - start < kSecondsPerTiming);
  return (end - start) / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// kPairs pairs, the order alternating; prints both builds' median times and
// the median ratio with its quartiles.
template <class Old, class New>
void time_pairs(const char* shape, Old call_old, New call_new) {
  std::vector<double> ratios, old_times, new_times;
  for (int i = 0; i < kPairs; ++i) {
    double t_old, t_new;
    if (i % 2 != 0) {
      t_old = seconds_per_call(call_old);
      t_new = seconds_per_call(call_new);
    } else {
      t_new = seconds_per_call(call_new);
      t_old = seconds_per_call(call_old);
    }
    ratios.push_back(t_old / t_new);
    old_times.push_back(t_old);
    new_times.push_back(t_new);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s  today %9.3f ms  new %9.3f ms  ratio median %.3f  (quartiles %.3f-%.3f)\n",
              shape, median(old_times) * 1e3, median(new_times) * 1e3, ratios[kPairs / 2],
              ratios[kPairs / 4], ratios[3 * kPairs / 4]);
  std::fflush(stdout);
}

bool time_teststat(TeststatEntry old_entry, TeststatEntry new_entry, std::int32_t n,
                   std::int32_t p) {
  Buffer x{std::size_t(n) * p}, e{std::size_t(n)};
  fill(x.get(), std::size_t(n) * p, 1000 + n * 31 + p);
  fill(e.get(), n, 2000 + n);
  double stat_old, stat_new;
  old_entry(x.get(), &n, &p, e.get(), &stat_old);
  new_entry(x.get(), &n, &p, e.get(), &stat_new);
  if (std::memcmp(&stat_old, &stat_new, sizeof stat_old) != 0) {
    std::printf("teststat %d x %d: bits differ\n", n, p);
    return false;
  }
  char shape[64];
  std::snprintf(shape, sizeof shape, "teststat %5d x %4d", n, p);
  time_pairs(
      shape, [&] { old_entry(x.get(), &n, &p, e.get(), &stat_old); },
      [&] { new_entry(x.get(), &n, &p, e.get(), &stat_new); });
  return true;
}

bool time_generx(GenerxEntry old_entry, GenerxEntry new_entry, std::int32_t m, std::int32_t q) {
  const std::size_t z_count = std::size_t(m) + q - 1;
  Buffer z{z_count}, w{std::size_t(q)}, base{std::size_t(m)}, out_old{std::size_t(m)},
      out_new{std::size_t(m)};
  fill(z.get(), z_count, 3000 + m + q);
  fill(w.get(), q, 4000 + q);
  fill(base.get(), m, 5000 + m);
  old_entry(z.get(), w.get(), base.get(), &m, &q, out_old.get());
  new_entry(z.get(), w.get(), base.get(), &m, &q, out_new.get());
  if (std::memcmp(out_old.get(), out_new.get(), std::size_t(m) * sizeof(double)) != 0) {
    std::printf("generx %d x %d: bits differ\n", m, q);
    return false;
  }
  char shape[64];
  std::snprintf(shape, sizeof shape, "generx %8d x %4d", m, q);
  // Both write the same out, so that each finds it as the other left it.
  time_pairs(
      shape, [&] { old_entry(z.get(), w.get(), base.get(), &m, &q, out_old.get()); },
      [&] { new_entry(z.get(), w.get(), base.get(), &m, &q, out_old.get()); });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OLD.so NEW.so\n", argv[0]);
    return 2;
  }
  void* old_module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void* new_module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (old_module == nullptr || new_module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const auto old_teststat = reinterpret_cast<TeststatEntry>(dlsym(old_module, "teststat_"));
  const auto new_teststat = reinterpret_cast<TeststatEntry>(dlsym(new_module, "teststat_"));
  const auto old_generx = reinterpret_cast<GenerxEntry>(dlsym(old_module, "generx_"));
  const auto new_generx = reinterpret_cast<GenerxEntry>(dlsym(new_module, "generx_"));
  if (!old_teststat || !new_teststat || !old_generx || !new_generx) {
    std::fprintf(stderr, "a module lacks teststat_ or generx_\n");
    return 2;
  }
  const std::int32_t teststat_grid[][2] = {{500, 5000}, {2000, 500}, {4000, 50}, {1000, 100},
                                           {200, 10},   {1000, 8},   {1000, 1},  {10000, 2}};
  for (const auto& [n, p] : teststat_grid)
    if (!time_teststat(old_teststat, new_teststat, n, p)) return 1;
  const std::int32_t generx_grid[][2] = {
      {1000000, 1}, {1000000, 4}, {1000000, 64}, {100000, 1000}, {10000000, 16}};
  for (const auto& [m, q] : generx_grid)
    if (!time_generx(old_generx, new_generx, m, q)) return 1;
  return 0;
}
