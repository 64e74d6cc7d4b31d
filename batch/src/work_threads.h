// The little of the operating system's threads that teststat_work_ uses: a
// thread started and joined within one call, and a lock with a condition
// variable. POSIX threads on ELF, Windows threads in the DLL (no C++
// runtime is linked into either library, so no std::thread).
#pragma once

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

// A thread running body(arg); start() may fail (then nothing runs and the
// caller does the work itself), join() waits for a started one.
class Worker {
 public:
  using Body = void (*)(void*);
  bool start(Body body, void* arg) {
    body_ = body;
    arg_ = arg;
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
    static_cast<Worker*>(self)->body_(static_cast<Worker*>(self)->arg_);
    return 0;
  }
  HANDLE handle_ = nullptr;
#else
  static void* entry(void* self) {
    static_cast<Worker*>(self)->body_(static_cast<Worker*>(self)->arg_);
    return nullptr;
  }
  pthread_t thread_{};
#endif
  Body body_ = nullptr;
  void* arg_ = nullptr;
  bool started_ = false;
};

}  // namespace kovra::work
