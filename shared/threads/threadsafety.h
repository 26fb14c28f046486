// Clang's thread-safety analysis (-Wthread-safety): which mutex guards a member and which a
// function needs, takes or gives back, checked as the code compiles. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; `name` is what the warnings call it.
#define KIV_CAPABILITY(name) KIV_THREAD_ANNOTATION(capability(name))
// A type whose object holds a lock for its scope.
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with `mutex` held; the data that a pointer member points to.
#define KIV_GUARDED_BY(mutex) KIV_THREAD_ANNOTATION(guarded_by(mutex))
#define KIV_PT_GUARDED_BY(mutex) KIV_THREAD_ANNOTATION(pt_guarded_by(mutex))

// A function called with the mutexes held (or held shared), and one called without them.
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIV_REQUIRES_SHARED(...) KIV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes or gives back the mutexes (its own object, when none is named).
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_ACQUIRE_SHARED(...) KIV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIV_RELEASE_SHARED(...) KIV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Takes them when it returns `result`.
#define KIV_TRY_ACQUIRE(result, ...) KIV_THREAD_ANNOTATION(try_acquire_capability(result, ##__VA_ARGS__))

// After a call of this function the mutex is held: a check that fails when it is not, or a
// statement for the analysis where the code cannot show it.
#define KIV_ASSERT_CAPABILITY(mutex) KIV_THREAD_ANNOTATION(assert_capability(mutex))
#define KIV_ASSERT_SHARED_CAPABILITY(mutex) KIV_THREAD_ANNOTATION(assert_shared_capability(mutex))
// The function returns a reference to this mutex.
#define KIV_RETURN_CAPABILITY(mutex) KIV_THREAD_ANNOTATION(lock_returned(mutex))

// A function the analysis leaves out; a comment beside it says why.
#define KIV_NO_THREAD_SAFETY_ANALYSIS KIV_THREAD_ANNOTATION(no_thread_safety_analysis)
