#pragma once
// Lock discipline checked by the compiler: clang's thread-safety analysis (-Wthread-safety) reads
// these attributes; other compilers ignore them. Guarded data says which mutex guards it, and lock
// orders are written as ACQUIRED_BEFORE/ACQUIRED_AFTER instead of comments.
//
// std::mutex carries no annotations, so state that the analysis should check uses bv::Mutex and
// bv::MutexLock. A MutexLock can be handed to a condition variable (it is BasicLockable).
#include <mutex>

#if defined(__clang__)
#define BV_THREAD_ATTR(x) __attribute__((x))
#else
#define BV_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) BV_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY BV_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) BV_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) BV_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BV_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BV_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BV_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BV_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BV_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BV_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BV_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BV_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BV_THREAD_ATTR(no_thread_safety_analysis)

namespace bv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope. lock()/unlock() let a condition variable
// (std::condition_variable_any) release and retake it while waiting.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

}  // namespace bv
