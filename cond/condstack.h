// The process-wide condition stack, shared by the modules of the facility.
#pragma once

#include "cond/condition.h"

namespace cond_prv {

struct Entry {
    CONDITION cond;
    char text[COND_MAX_TEXT + 1];
};

struct Stack {
    Entry entries[COND_MAX_ENTRIES];
    int top = -1;
    void (*callback)(CONDITION, const char*) = nullptr;
};

extern Stack stack;

// Mutex 6 around a stack operation; obtain and release failures are handled
// by each operation in its own words.
bool obtainLock();
bool releaseLock();

// Reports a lock failure and ends the process.
[[noreturn]] void fatalLockFailure(const char* text);

// Writes entries 0..top in the dump format.
void writeEntries(FILE* stream);

} // namespace cond_prv
