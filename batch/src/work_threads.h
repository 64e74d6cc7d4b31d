// The little of the operating system's threads that teststat_work_ uses: a
// thread started and joined within one call, and a lock with a condition
// variable. POSIX threads on ELF, Windows threads in the DLL (no C++
// runtime is linked into either library, so no std::thread).
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kovra::work {

class Monitor {
 public:
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
#if defined(_WIN32)
  Monitor() {
    InitializeSRWLock(&lock_);
    InitializeConditionVariable(&cond_);
  }
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  void wait() { SleepConditionVariableSRW(&cond_, &lock_, INFINITE, 0); }
  void notify_all() { WakeAllConditionVariable(&cond_); }

 private:
  SRWLOCK lock_;
  CONDITION_VARIABLE cond_;
#else
  Monitor() = default;
  ~Monitor() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&lock_);
  }
  void lock() { pthread_mutex_lock(&lock_); }
  void unlock() { pthread_mutex_unlock(&lock_); }
  void wait() { pthread_cond_wait(&cond_, &lock_); }
  void notify_all() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
#endif
};

// The floating-point controls a thread computes under: MXCSR's rounding
// mode, flush-to-zero, denormals-are-zero and exception masks, and the x87
// control word. A POSIX thread starts with its creator's, a Windows thread
// with the process default (round to nearest) whatever its creator set, so
// each worker takes the starting thread's explicitly before it computes: its
// bits are then those the calling thread would give, on either system. The
// sticky exception flags are not handed on; each thread starts with none.
class FpControls {
 public:
  static FpControls of_this_thread() {
    FpControls c;
    __asm__ volatile("stmxcsr %0" : "=m"(c.mxcsr_));
    __asm__ volatile("fnstcw %0" : "=m"(c.x87_));
    c.mxcsr_ &= ~kMxcsrFlags;
    return c;
  }
  void set_in_this_thread() const {
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr_));
    __asm__ volatile("fldcw %0" : : "m"(x87_));
  }

 private:
  static constexpr std::uint32_t kMxcsrFlags = 0x3Fu;
  std::uint32_t mxcsr_ = 0;
  std::uint16_t x87_ = 0;
};

// A thread running body(arg) under the starting thread's floating-point
// controls; start() may fail (then nothing runs and the
// caller does the work itself), join() waits for a started one.
class Worker {
 public:
  using Body = void (*)(void*);
  bool start(Body body, void* arg) {
    body_ = body;
    arg_ = arg;
    controls_ = FpControls::of_this_thread();
#if defined(_WIN32)
    handle_ = CreateThread(nullptr, 0, &Worker::entry, this, 0, nullptr);
    started_ = handle_ != nullptr;
#else
    started_ = pthread_create(&thread_, nullptr, &Worker::entry, this) == 0;
#endif
    return started_;
  }
  void join() {
    if (!started_) return;
#if defined(_WIN32)
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
#else
    pthread_join(thread_, nullptr);
#endif
    started_ = false;
  }

 private:
#if defined(_WIN32)
  static DWORD WINAPI entry(LPVOID self) {
    static_cast<Worker*>(self)->run();
    return 0;
  }
  HANDLE handle_ = nullptr;
#else
  static void* entry(void* self) {
    static_cast<Worker*>(self)->run();
    return nullptr;
  }
  pthread_t thread_{};
#endif
  void run() {
    controls_.set_in_this_thread();
    body_(arg_);
  }
  Body body_ = nullptr;
  void* arg_ = nullptr;
  FpControls controls_;
  bool started_ = false;
};

}  // namespace kovra::work
