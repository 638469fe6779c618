// The lock under measurement, chosen when the program is built.
//
// Each executable measures exactly one kind of lock, so the choice is made by the
// preprocessor: the timed loop calls lock_acquire()/lock_release(), which inline to a
// direct call of the library function, with no dispatch at run time.
//   default   pthread_mutex_t, default attributes
//   adaptive  pthread_mutex_t, PTHREAD_MUTEX_ADAPTIVE_NP (spins briefly before sleeping)
//   pi        pthread_mutex_t, PTHREAD_PRIO_INHERIT (the kernel hands the lock over)
//   spin      pthread_spinlock_t, process-private
//
// lock_init() returns 0 or the error number of the call named by lock_init_call: a lock
// that cannot be made as asked (a PI mutex where the kernel has no PI futexes) must not
// be measured as whatever the zeroed storage happens to be.
#pragma once

#include <pthread.h>

#if defined(CONTEND_LOCK_SPIN)

using lock_type = pthread_spinlock_t;
constexpr const char *lock_init_call = "pthread_spin_init";

inline int lock_init(lock_type *lock) {
    return pthread_spin_init(lock, PTHREAD_PROCESS_PRIVATE);
}
inline void lock_acquire(lock_type *lock) {
    pthread_spin_lock(lock);
}
inline void lock_release(lock_type *lock) {
    pthread_spin_unlock(lock);
}

#else

using lock_type = pthread_mutex_t;
constexpr const char *lock_init_call = "pthread_mutex_init";

#if defined(CONTEND_LOCK_ADAPTIVE) || defined(CONTEND_LOCK_PI)
inline int lock_init(lock_type *lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#if defined(CONTEND_LOCK_ADAPTIVE)
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#else
    int rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
#endif
    if (rc == 0) {
        rc = pthread_mutex_init(lock, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return rc;
}
#else
inline int lock_init(lock_type *lock) {
    return pthread_mutex_init(lock, nullptr);
}
#endif

inline void lock_acquire(lock_type *lock) {
    pthread_mutex_lock(lock);
}
inline void lock_release(lock_type *lock) {
    pthread_mutex_unlock(lock);
}

#endif
