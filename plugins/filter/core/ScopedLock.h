// The one way the module holds a lock: a ScopedLock for the block it is
// made in, over each kind of lock the module has (a std::mutex, the feedback
// store's own locks with lock() and unlock(), a wxCriticalSection).
#ifndef FC_PLUGINS_FILTER_SCOPED_LOCK_H
#define FC_PLUGINS_FILTER_SCOPED_LOCK_H

#include <wx/thread.h>

namespace Filter {

// Any lock with lock() and unlock().
template <typename Lock>
inline void takeLock(Lock& lock) {
    lock.lock();
}
template <typename Lock>
inline void giveLockBack(Lock& lock) {
    lock.unlock();
}
inline void takeLock(wxCriticalSection& lock) { lock.Enter(); }
inline void giveLockBack(wxCriticalSection& lock) { lock.Leave(); }

// Holds `lock` from its making to the end of its scope.
template <typename Lock>
class ScopedLock {
public:
    explicit ScopedLock(Lock& lock) : lock_(lock) { takeLock(lock_); }
    ~ScopedLock() { giveLockBack(lock_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lock& lock_;
};

}  // namespace Filter

#endif
