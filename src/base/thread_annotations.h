// Locks the compiler can check: clang's thread-safety analysis (-Wthread-safety), which the
// sanitizer pass of ./run test turns into errors. With other compilers the annotations vanish.
//
// How to annotate a lock:
//   - Declare it as a wdl::Mutex (or wdl::SharedMutex) next to what it guards, and mark each
//     guarded member:          wdl::Mutex mu_;
//                              int count_ GUARDED_BY(mu_);
//                              std::unique_ptr<Conn> conn_ PT_GUARDED_BY(mu_);  // the pointee
//   - Take it with the guards of base/mutex.h: `MutexLock lock(mu_);` for a scope,
//     `UniqueMutexLock lock(mu_);` where a condition variable waits on it or the lock is let go
//     early (`lock.unlock()`), `ReaderMutexLock lock(mu_);` for shared access to a SharedMutex.
//   - A private helper that expects the caller to hold the lock says so: `void f() REQUIRES(mu_);`
//     (REQUIRES_SHARED for readers). A public entry point that takes the lock itself, and must not
//     be called with it held, says `EXCLUDES(mu_)`.
//   - A member guarded by another object's lock names it: `bool stop_ GUARDED_BY(client_.mu_);`
//     (the lock must be reachable from the declaration).
//   - Two locks taken together: write the order with ACQUIRED_BEFORE / ACQUIRED_AFTER.
//   - Where the analysis cannot follow (a lock held across a callback, a lock-free fast path
//     proven otherwise), mark the one function NO_THREAD_SAFETY_ANALYSIS and say why beside it.
// The standard mutexes carry no annotations, so src/ uses none: the test OnlyWdlMutex fails on one
// outside base/mutex.h.
#pragma once

#if defined(__clang__)
#define WDL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WDL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) WDL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY WDL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) WDL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) WDL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) WDL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) WDL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) WDL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) WDL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) WDL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) WDL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) WDL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) WDL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) WDL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) WDL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) WDL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) WDL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) WDL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS WDL_THREAD_ANNOTATION(no_thread_safety_analysis)
