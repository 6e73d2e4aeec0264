// Mutexes and lock guards that clang's thread-safety analysis understands (see
// base/thread_annotations.h for how to annotate what they guard).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "base/thread_annotations.h"

namespace wdl {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class UniqueMutexLock;
  std::mutex mu_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or the exclusive side of a SharedMutex) for its scope.
template <class M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicMutexLock() RELEASE() { mu_.unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  M& mu_;
};
using MutexLock = BasicMutexLock<Mutex>;
using WriterMutexLock = BasicMutexLock<SharedMutex>;

// Holds the shared side of a SharedMutex for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a Mutex, can let it go and take it again, and lets a condition variable wait on it. The
// analysis sees the mutex as held across a wait (the wait gives it back before returning).
// Predicates that read guarded members are annotated: `lock.wait(cv, [&]() REQUIRES(mu_) {...})`.
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueMutexLock() RELEASE() = default;
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // The waits take a std::condition_variable, or a std::condition_variable_any with a stop token
  // whose request ends the wait.
  template <class CondVar>
  void wait(CondVar& cv) {
    cv.wait(lock_);
  }
  template <class CondVar, class Predicate>
  void wait(CondVar& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  template <class Predicate>
  bool wait(std::condition_variable_any& cv, std::stop_token stop, Predicate ready) {
    return cv.wait(lock_, std::move(stop), std::move(ready));
  }
  template <class CondVar, class Clock, class Duration>
  std::cv_status waitUntil(CondVar& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }
  template <class CondVar, class Clock, class Duration, class Predicate>
  bool waitUntil(CondVar& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) {
    return cv.wait_until(lock_, deadline, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(std::condition_variable_any& cv, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    return cv.wait_until(lock_, std::move(stop), deadline, std::move(ready));
  }
  template <class CondVar, class Rep, class Period>
  std::cv_status waitFor(CondVar& cv, const std::chrono::duration<Rep, Period>& timeout) {
    return cv.wait_for(lock_, timeout);
  }
  template <class CondVar, class Rep, class Period, class Predicate>
  bool waitFor(CondVar& cv, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace wdl
