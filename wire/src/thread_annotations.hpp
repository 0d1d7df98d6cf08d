#pragma once
// Clang's thread-safety annotations, named for what they state: which mutex guards a member, which
// a function needs held or must not hold. They cost nothing and vanish under compilers without the
// analysis (g++); under clang with -Wthread-safety (`make lint`) they are checked. A member can be
// guarded only by a type that carries the capability attribute: `wire::Mutex` and
// `wire::SharedMutex` (wire/src/mutex.hpp), locked through their scoped locks.
//
//   wire::Mutex mu_;
//   std::vector<Item> items_ QEL_GUARDED_BY(mu_);
//   void drain_locked() QEL_REQUIRES(mu_);

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with `m` held.
#define QEL_GUARDED_BY(m) QEL_THREAD_ANNOTATION(guarded_by(m))
// What the pointer member points to is read and written only with `m` held.
#define QEL_PT_GUARDED_BY(m) QEL_THREAD_ANNOTATION(pt_guarded_by(m))
// The caller holds the mutexes (exclusively / shared).
#define QEL_REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QEL_REQUIRES_SHARED(...) QEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the mutexes (the function takes them).
#define QEL_EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the mutex `m` (an accessor the analysis sees through).
#define QEL_RETURN_CAPABILITY(m) QEL_THREAD_ANNOTATION(lock_returned(m))
// Opts a function out of the analysis (say why beside it).
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)

// For the lock types themselves: a type that is a mutex, a scoped lock of one, and what their
// functions do to it.
#define QEL_CAPABILITY(name) QEL_THREAD_ANNOTATION(capability(name))
#define QEL_SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
#define QEL_ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QEL_ACQUIRE_SHARED(...) QEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QEL_RELEASE_SHARED(...) QEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QEL_RELEASE_GENERIC(...) QEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QEL_TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QEL_TRY_ACQUIRE_SHARED(...) QEL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
