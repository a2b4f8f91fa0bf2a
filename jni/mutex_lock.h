// A scoped pthread mutex lock for the Java bridge. Nothing here is exported.
#ifndef ZVT_MUTEX_LOCK_H
#define ZVT_MUTEX_LOCK_H

#include <pthread.h>

namespace zvt {

// Holds a (statically initialised) mutex for the scope it lives in.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~MutexLock() { pthread_mutex_unlock(mutex_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

}  // namespace zvt

#endif  // ZVT_MUTEX_LOCK_H
