// The thread rules headers state, written so that clang checks them at compile time
// (-Wthread-safety, the VORNA_THREAD_SAFETY build). Under other compilers every macro expands to
// nothing.
//
//   - Data behind a lock: GUARDED_BY(mu_) on the member; a function that expects the lock held
//     REQUIRES(mu_); one that takes it EXCLUDES(mu_); a lock taken after another one
//     ACQUIRED_AFTER(other) (the order is checked wherever both are taken in one function).
//   - "Loop thread only": REQUIRES(kLoop). kLoop is a role, not a lock: the backend states that it
//     holds it where it enters its loop callbacks (assert_on_loop()), and a loop-only function
//     may then call other loop-only functions.
//
// std::mutex carries no annotations in libstdc++: an annotated member is a vorna::Mutex, taken
// with a MutexLock (which also waits on a condition variable with it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VORNA_TSA(x) __attribute__((x))
#else
#define VORNA_TSA(x)
#endif

#define CAPABILITY(x) VORNA_TSA(capability(x))
#define SCOPED_CAPABILITY VORNA_TSA(scoped_lockable)
#define GUARDED_BY(x) VORNA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VORNA_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VORNA_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VORNA_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VORNA_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VORNA_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VORNA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORNA_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORNA_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORNA_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VORNA_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VORNA_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VORNA_TSA(no_thread_safety_analysis)

namespace vorna {

// A std::mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For std::condition_variable waits (the analysis does not follow the wait's unlock and lock).
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over `mu`, already held (after a successful try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_.unlock(); }
  // Lets the lock go for a stretch and takes it again (work done outside the lock).
  void unlock() RELEASE() { mu_.unlock(); }
  void lock() ACQUIRE() { mu_.lock(); }
  // Waits on `cv` until `ready()`: the lock is let go during the wait, and held whenever ready()
  // runs and after the wait. `ready` is a lambda marked REQUIRES(<the mutex>) that does not throw;
  // the analysis takes the lock as held throughout.
  template <class Ready>
  void wait(std::condition_variable& cv, Ready ready) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> held(mu_.native(), std::adopt_lock);
    cv.wait(held, ready);
    held.release();
  }
  // The same, giving up after `timeout`: answers ready() as it was last read.
  template <class Rep, class Period, class Ready>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout,
                Ready ready) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> held(mu_.native(), std::adopt_lock);
    const bool answer = cv.wait_for(held, timeout, ready);
    held.release();
    return answer;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// The role "runs on the backend's event-loop thread". Holds nothing at run time.
class CAPABILITY("role") LoopCapability {};
inline constexpr LoopCapability kLoop{};

// States that the caller runs on the loop thread: called where a backend enters a loop callback
// (a GLib source, a signal handler, a posted task, the memory backend's loop). Checks nothing at
// run time; the backends' VORNA_THREAD_RULE checks stay where they are.
inline void assert_on_loop() ASSERT_CAPABILITY(kLoop) {}

}  // namespace vorna
