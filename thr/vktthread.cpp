#include "thr/vktthread.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "thr/lockfile.h"

// Each named mutex is a process-local mutex (exclusion between threads) plus
// an fcntl lock on a per-user file of the same name (exclusion between
// processes). fcntl locks belong to the process, not the thread, and do not
// nest, so an owner and depth count make the mutex recursive and only the
// outermost obtain and release touch the file lock.

namespace {

struct Slot {
    std::mutex local;
    std::atomic<std::thread::id> owner{};
    int depth = 0; // touched only by the owner
    int fd = -1;
};

Slot slots[THR_MAX_MUTEX];
std::mutex initLock;
bool initialized = false;
std::atomic<bool> active{false}; // between THR_Init and THR_Shutdown

Slot* slotFor(int index) {
    if (!active.load(std::memory_order_acquire) || index < 0 || index >= THR_MAX_MUTEX)
        return nullptr;
    return &slots[index];
}

} // namespace

CONDITION THR_Init(void) {
    std::lock_guard guard(initLock);
    if (initialized) return THR_NORMAL;
    for (int i = 0; i < THR_MAX_MUTEX; i++) {
        char name[32];
        snprintf(name, sizeof name, "VKT-MUTEX-%d", i);
        // Without a file the mutex still excludes the threads of this process.
        slots[i].fd = thr_prv::openLockFile(name);
    }
    initialized = true;
    active.store(true, std::memory_order_release);
    return THR_NORMAL;
}

CONDITION THR_Shutdown(void) {
    std::lock_guard guard(initLock);
    if (!initialized) {
        fputs("Threads not initialized in call to THR_Shutdown\n", stderr);
        return THR_NOT_INITIALIZED;
    }
    // Later locks exclude nothing, as before THR_Init; the mark stays set.
    active.store(false, std::memory_order_release);
    for (Slot& s : slots) {
        thr_prv::closeLockFile(s.fd);
        s.fd = -1;
    }
    return THR_NORMAL;
}

CONDITION THR_ObtainMutex(int index) {
    Slot* s = slotFor(index);
    if (s == nullptr) return THR_NORMAL;
    const std::thread::id self = std::this_thread::get_id();
    if (s->owner.load(std::memory_order_relaxed) == self) {
        s->depth++;
        return THR_NORMAL;
    }
    s->local.lock();
    s->owner.store(self, std::memory_order_relaxed);
    s->depth = 1;
    thr_prv::lockFile(s->fd);
    return THR_NORMAL;
}

CONDITION THR_ReleaseMutex(int index) {
    Slot* s = slotFor(index);
    if (s == nullptr) return THR_NORMAL;
    // Releasing a mutex this thread does not own changes nothing.
    if (s->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return THR_NORMAL;
    if (--s->depth > 0) return THR_NORMAL;
    thr_prv::unlockFile(s->fd);
    s->owner.store(std::thread::id{}, std::memory_order_relaxed);
    s->local.unlock();
    return THR_NORMAL;
}
