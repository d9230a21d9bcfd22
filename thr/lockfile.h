// Per-user lock files that carry a mutex's exclusion across processes.
#pragma once

namespace thr_prv {

// Opens (creating 0600) the lock file for the mutex name in this user's
// runtime directory; -1 when no safe directory or file can be had.
int openLockFile(const char* name);

// Blocks until this process holds the whole-file write lock / drops it.
void lockFile(int fd);
void unlockFile(int fd);

void closeLockFile(int fd);

} // namespace thr_prv
