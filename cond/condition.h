// Condition values and the process-wide condition stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// (message number << 16) | (facility << 4) | severity.
using CONDITION = uint32_t;

// Normal return of every facility.
inline constexpr CONDITION DUL_NORMAL = 0x00010011;
inline constexpr CONDITION LST_NORMAL = 0x00010041;
inline constexpr CONDITION COND_NORMAL = 0x00010061;
inline constexpr CONDITION SRV_NORMAL = 0x00010081;
inline constexpr CONDITION DCM_NORMAL = 0x00010091;
inline constexpr CONDITION MSG_NORMAL = 0x000100A1;
inline constexpr CONDITION UID_NORMAL = 0x00010121;
inline constexpr CONDITION THR_NORMAL = 0x00010241;

// Field access, for the few callers that test the severity alone.
constexpr uint32_t COND_Severity(CONDITION c) {
    return c & 0xFu;
}
constexpr uint32_t COND_Facility(CONDITION c) {
    return (c >> 4) & 0xFFFu;
}
constexpr uint32_t COND_MessageNumber(CONDITION c) {
    return c >> 16;
}

// Stack geometry: entries and the longest text kept per entry.
inline constexpr int COND_MAX_ENTRIES = 100;
inline constexpr size_t COND_MAX_TEXT = 256;

// Formats the text (cut to COND_MAX_TEXT characters), pushes it with cond
// and returns cond. A null format records a fixed complaint instead.
CONDITION COND_PushCondition(CONDITION cond, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Visits entries from the top down; stops as soon as the visitor returns 0.
CONDITION COND_ExtractConditions(int (*visit)(CONDITION cond, const char* text));

// Top condition and its text (at most size - 1 characters); COND_NORMAL and
// an empty text when the stack is empty. size must be at least 1.
CONDITION COND_TopCondition(CONDITION* cond, char* text, size_t size);

// Removes the top entry, or every entry when clearStack is non-zero.
CONDITION COND_PopCondition(int clearStack);

// Called with every pushed condition, under the stack's lock; null removes it.
CONDITION COND_EstablishCallback(void (*callback)(CONDITION cond, const char* text));

// Writes every entry, oldest first, as "%8x %s\n" and empties the stack.
void COND_DumpConditions(void);
void COND_WriteConditions(FILE* stream);

// Newest text first, one per line, always terminated within size bytes.
void COND_CopyText(char* text, size_t size);

// One row of a facility's message table; a row with a null text ends it.
struct COND_MessageEntry {
    CONDITION cond;
    const char* text;
};

// Text of the first row matching cond, or null.
const char* COND_LookupMessage(const COND_MessageEntry* table, CONDITION cond);
