/*
 * Scans a message table in order for a condition's text; a null table gives null.
 */
#include "cond/condition.h"

const char* COND_LookupMessage(const COND_MessageEntry* table, CONDITION cond) {
    if (table == nullptr) return nullptr;
    for (const COND_MessageEntry* row = table; row->text != nullptr; row++) {
        if (row->cond == cond) return row->text;
    }
    return nullptr;
}
