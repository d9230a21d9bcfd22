/*
 * Places lock files in a directory private to the user and takes blocking whole-file fcntl locks
 * on them. openLockFile picks the directory, builds the path and returns a descriptor that the
 * caller must close. The lock, unlock and close calls ignore a negative descriptor, so a failed
 * open can be passed on unchecked.
 */
#include "thr/lockfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace thr_prv {
namespace {

// A directory we may trust with lock files: ours, a real directory (not a
// link), and closed to everyone else.
bool isPrivateDirectory(const char* path) {
    struct stat st {};
    if (lstat(path, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool runtimeDirectory(char* out, size_t size) {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/' && isPrivateDirectory(xdg)) {
        int n = snprintf(out, size, "%s", xdg);
        return n > 0 && static_cast<size_t>(n) < size;
    }
    int n = snprintf(out, size, "/tmp/vkt-mutex-%lu", static_cast<unsigned long>(getuid()));
    if (n <= 0 || static_cast<size_t>(n) >= size) return false;
    // An existing directory is acceptable, but mkdir leaves its owner and mode as they were, so
    // the check below has to decide whether it can be used.
    if (mkdir(out, 0700) != 0 && errno != EEXIST) return false;
    return isPrivateDirectory(out);
}

int setLock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
    int rc;
    // F_SETLKW sleeps until the lock is free and a signal handler can interrupt it; only that case
    // is retried.
    do {
        rc = fcntl(fd, F_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace

int openLockFile(const char* name) {
    char dir[PATH_MAX];
    if (!runtimeDirectory(dir, sizeof dir)) return -1;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return -1;
    return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void lockFile(int fd) {
    if (fd >= 0) setLock(fd, F_WRLCK);
}

void unlockFile(int fd) {
    if (fd >= 0) setLock(fd, F_UNLCK);
}

void closeLockFile(int fd) {
    if (fd >= 0) close(fd);
}

} // namespace thr_prv
