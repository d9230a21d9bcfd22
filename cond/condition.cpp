/*
 * Keeps one process-wide stack of condition codes and their texts, which callers push, read, walk
 * and pop. The COND_ functions work on the shared stack and callback under one mutex. A push that
 * cannot obtain it reports to stderr and drops the entry; the other lock failures end the process.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cond/condstack.h"
#include "thr/vktthread.h"

namespace cond_prv {

Stack stack;

bool obtainLock() {
    return THR_ObtainMutex(THR_MUTEX_CONDITION) == THR_NORMAL;
}
bool releaseLock() {
    return THR_ReleaseMutex(THR_MUTEX_CONDITION) == THR_NORMAL;
}

void fatalLockFailure(const char* text) {
    fputs(text, stderr);
    exit(1);
}

void writeEntries(FILE* stream) {
    for (int i = 0; i <= stack.top; i++)
        fprintf(stream, "%8x %s\n", stack.entries[i].cond, stack.entries[i].text);
}

} // namespace cond_prv

using namespace cond_prv;

namespace {

// The 99th entry empties the stack down to its oldest entry, after showing
// what would otherwise be lost.
void overflowIfFull() {
    // With 100 slots this returns up to top 97. The push that makes top 98 dumps all 99 entries,
    // itself included, and leaves only entry 0.
    if (stack.top < COND_MAX_ENTRIES - 2) return;
    writeEntries(stderr);
    fputs("CONDITION Stack overflow\n", stderr);
    stack.top = 0;
}

} // namespace

CONDITION COND_PushCondition(CONDITION cond, const char* format, ...) {
    if (format == nullptr) format = "NULL Control string passedto PushCondition";
    // Formatting is bounded and done before the lock; vsnprintf cuts the text.
    char text[COND_MAX_TEXT + 1];
    va_list args;
    va_start(args, format);
    if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    va_end(args);

    if (!obtainLock()) {
        fputs("COND_PushCondition unable to obtain mutex\n", stderr);
        return cond;
    }
    // An empty stack has top -1, so the first push lands in slot 0.
    Entry& e = stack.entries[++stack.top];
    e.cond = cond;
    memcpy(e.text, text, strlen(text) + 1);
    // Runs before the overflow check, so the callback still gets an entry that the check then
    // discards.
    if (stack.callback != nullptr) stack.callback(e.cond, e.text);
    overflowIfFull();
    if (!releaseLock()) fatalLockFailure("COND_PushCondition unable to release mutex, exiting\n");
    return cond;
}

CONDITION COND_ExtractConditions(int (*visit)(CONDITION, const char*)) {
    if (visit == nullptr) return COND_NORMAL;
    if (!obtainLock()) fatalLockFailure("COND_ExtractConditions unable to obtain mutex, exiting\n");
    for (int i = stack.top; i >= 0; i--) {
        // The visitor gets a pointer into the stack itself, which later pushes may overwrite, so
        // text needed afterwards must be copied.
        if (visit(stack.entries[i].cond, stack.entries[i].text) == 0) break;
    }
    if (!releaseLock())
        fatalLockFailure("COND_ExtractConditions unable to release mutex, exiting\n");
    return COND_NORMAL;
}

CONDITION COND_TopCondition(CONDITION* cond, char* text, size_t size) {
    if (!obtainLock()) fatalLockFailure("COND_TopCondition unable to obtain mutex, exiting\n");
    CONDITION result = COND_NORMAL;
    if (stack.top < 0) {
        *cond = COND_NORMAL;
        if (size > 0) text[0] = '\0';
    } else {
        result = stack.entries[stack.top].cond;
        *cond = result;
        if (size > 0) {
            // strncpy adds no terminator when the text fills size - 1 bytes: with size 4, "abcdef"
            // becomes "abc" only through the next line.
            strncpy(text, stack.entries[stack.top].text, size - 1);
            text[size - 1] = '\0';
        }
    }
    if (!releaseLock()) fatalLockFailure("COND_TopCondition unable to release mutex, exiting\n");
    return result;
}

CONDITION COND_PopCondition(int clearStack) {
    if (!obtainLock()) fatalLockFailure("COND_PopCondition unable to obtain mutex, exiting\n");
    CONDITION result = stack.top >= 0 ? stack.entries[stack.top].cond : COND_NORMAL;
    // An empty stack stays at -1; decrementing to -2 would make the next push write to slot -1.
    if (clearStack != 0 || stack.top <= 0)
        stack.top = -1;
    else
        stack.top--;
    if (!releaseLock()) fatalLockFailure("COND_PopCondition unable to release mutex, exiting\n");
    return result;
}

CONDITION COND_EstablishCallback(void (*callback)(CONDITION, const char*)) {
    if (!obtainLock()) fatalLockFailure("COND_EstablishCallback unable to obtain mutex, exiting\n");
    stack.callback = callback;
    if (!releaseLock())
        fatalLockFailure("COND_EstablishCallback unable to release mutex, exiting\n");
    return COND_NORMAL;
}
