#pragma once
// Clang's thread-safety attributes under short names, so the compiler checks
// which lock guards which member and in which order locks are taken (clang
// with -Wthread-safety; other compilers see nothing). Use them with the
// annotated locks of platform/zrmutex.h:
//
//   ZrMutex m_mutex;
//   int m_count ZR_GUARDED_BY(m_mutex);
//   void addLocked() ZR_REQUIRES(m_mutex);
//
// A lock taken while another is held names the one it comes after:
//   ZrMutex m_inner ZR_ACQUIRED_AFTER(m_outer);
// (clang checks the order only with -Wthread-safety-beta.)
//
// A reader/writer lock (ZrSharedMutex) is held exclusively or shared; a
// function that only reads what it guards requires the shared side:
//   int count() const ZR_REQUIRES_SHARED(m_lock);

#if defined(__clang__)
#define ZR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZR_THREAD_ANNOTATION(x)
#endif

// On a lock type.
#define ZR_CAPABILITY(name) ZR_THREAD_ANNOTATION(capability(name))
#define ZR_SCOPED_CAPABILITY ZR_THREAD_ANNOTATION(scoped_lockable)

// On data: read and written only with the lock held.
#define ZR_GUARDED_BY(lock) ZR_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer: what it points to is guarded by the lock.
#define ZR_PT_GUARDED_BY(lock) ZR_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a lock member: the order in which locks are taken.
#define ZR_ACQUIRED_AFTER(...) ZR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZR_ACQUIRED_BEFORE(...) ZR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On a function: the caller holds (or must not hold) the locks.
#define ZR_REQUIRES(...) ZR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZR_REQUIRES_SHARED(...) ZR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZR_EXCLUDES(...) ZR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes, releases or tries to take the locks.
#define ZR_ACQUIRE(...) ZR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZR_RELEASE(...) ZR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZR_TRY_ACQUIRE(...) ZR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZR_ACQUIRE_SHARED(...) ZR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZR_RELEASE_SHARED(...) ZR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZR_TRY_ACQUIRE_SHARED(...) ZR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// Releases the lock whichever side is held (a scoped holder's destructor).
#define ZR_RELEASE_GENERIC(...) ZR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// On a function: returns the lock; or tells the checker the lock is held.
#define ZR_RETURN_CAPABILITY(lock) ZR_THREAD_ANNOTATION(lock_returned(lock))
#define ZR_ASSERT_CAPABILITY(lock) ZR_THREAD_ANNOTATION(assert_capability(lock))
#define ZR_ASSERT_SHARED_CAPABILITY(lock) ZR_THREAD_ANNOTATION(assert_shared_capability(lock))

// On a function the checker cannot follow; say why beside it.
#define ZR_NO_THREAD_SAFETY_ANALYSIS ZR_THREAD_ANNOTATION(no_thread_safety_analysis)
