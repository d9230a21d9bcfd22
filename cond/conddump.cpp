/*
 * Prints the shared condition stack to a stream or copies its texts into a caller's buffer, taking
 * the stack's lock around each access. Both printing functions share a helper that empties the
 * stack afterwards, while copying leaves it intact.
 */
#include <cstdio>
#include <cstring>

#include "cond/condstack.h"

using namespace cond_prv;

namespace {

void writeAndEmpty(FILE* stream, const char* obtainText, const char* releaseText) {
    if (!obtainLock()) {
        fputs(obtainText, stderr);
        return;
    }
    writeEntries(stream);
    // Emptied under the same lock as the printing, so no condition pushed in between is lost
    // unseen.
    stack.top = -1;
    if (!releaseLock()) fputs(releaseText, stderr);
}

} // namespace

void COND_DumpConditions(void) {
    writeAndEmpty(stderr, "COND_DumpConditions unable to obtain mutex\n",
                  "COND_DumpConditions unable to release mutex\n");
}

void COND_WriteConditions(FILE* stream) {
    writeAndEmpty(stream, "COND_WriteConditions unable to obtain mutex\n",
                  "COND_WriteConditions unable to release mutex\n");
}

void COND_CopyText(char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    if (!obtainLock()) {
        fputs("COND_CopyText unable to obtain mutex\n", stderr);
        return;
    }
    // Each text is followed by a newline and a terminator that the next
    // text overwrites; two bytes must remain for anything to be written.
    char* out = text;
    size_t room = size;
    for (int i = stack.top; i >= 0 && room > 2; i--) {
        size_t n = strlen(stack.entries[i].text);
        // Cuts the text to leave room for newline and terminator: with room 10, a 12-character
        // text keeps 8, room drops to 1 and the loop ends.
        if (n + 2 > room) n = room - 2;
        memcpy(out, stack.entries[i].text, n);
        out[n] = '\n';
        out[n + 1] = '\0';
        out += n + 1;
        room -= n + 1;
    }
    if (!releaseLock()) fatalLockFailure("COND_CopyText unable to release mutex, exiting\n");
}
