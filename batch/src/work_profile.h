// Where a tiled call's threads spend their time, for the benchmarks only:
// with KOVRA_WORK_PROFILE defined (the bench preset's profiled build of
// kovra_bench_work, never a shipped library) each thread adds the seconds
// of its phases into one process-wide log that the benchmark reads and
// clears around each call. Without it every hook compiles to nothing and
// the library keeps no state.
#pragma once

#include <cstdint>

#if defined(KOVRA_WORK_PROFILE)
#include <time.h>
#endif

namespace kovra::work::profile {

enum Phase : int {
  gram,        // forming Gram panels (packing included)
  pack,        // of which packing x into pack_a and pack_b
  chain,       // the pair terms into num and den
  lock,        // waiting to take the lock
  wait_chain,  // idle: every formed panel is being chained or waits for its turn
  wait_slot,   // idle: panels are left to form but the ring is full
  start_join,  // the caller starting and joining the other threads
  kPhases
};

constexpr int kMaxLoggedThreads = 64;

struct Log {
  double seconds[kMaxLoggedThreads][kPhases];
  std::int64_t panels[kMaxLoggedThreads];  // Gram panels each thread formed
  std::int64_t panel_doubles;              // Gram panel entries stored, every k block
};

#if defined(KOVRA_WORK_PROFILE)
Log& log();
extern thread_local int current_thread;
inline double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}
class Timer {
 public:
  explicit Timer(Phase phase) : phase_(phase), start_(now()) {}
  ~Timer() { log().seconds[current_thread][phase_] += now() - start_; }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Phase phase_;
  double start_;
};
#define KOVRA_PROFILE_CONCAT2(a, b) a##b
#define KOVRA_PROFILE_CONCAT(a, b) KOVRA_PROFILE_CONCAT2(a, b)
#define KOVRA_PROFILE(phase) \
  ::kovra::work::profile::Timer KOVRA_PROFILE_CONCAT(kovra_profile_, __LINE__)(::kovra::work::profile::phase)
#define KOVRA_PROFILE_THREAD(t) (::kovra::work::profile::current_thread = (t))
#define KOVRA_PROFILE_COUNT(field, value) (::kovra::work::profile::log().field += (value))
#else
#define KOVRA_PROFILE(phase) ((void)0)
#define KOVRA_PROFILE_THREAD(t) ((void)0)
#define KOVRA_PROFILE_COUNT(field, value) ((void)0)
#endif

}  // namespace kovra::work::profile
