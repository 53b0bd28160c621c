// Which lock guards what, said in the code so that clang checks it
// (-Wthread-safety, on in clang builds): a member GUARDED_BY its mutex may
// only be touched while that mutex is held, a function that REQUIRES one
// may only be called with it held. Other compilers see nothing. The locks
// the analysis knows are those of common/mutex.h.
#pragma once

#if defined(__clang__)
#define ZORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) ZORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZORVANE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZORVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
