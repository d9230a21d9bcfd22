// What the response callbacks share: which responses carry a match, the
// console lines of each response, record copies appended to a list, and
// values read whole whatever the record fields hold.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/lookup_desk/query_interface.h"
#include "apps/lookup_desk/query_run_private.h"
#include "apps/lookup_desk/query_text.h"
#include "dcm/dumptext.h"

namespace ldresp {

// The only statuses that carry a match.
inline bool carriesMatch(const MSG_CFindRsp* response) {
    return response->status == MSG_DIMSE_PENDING ||
           response->status == MSG_DIMSE_PENDING_OPTIONAL_KEYS;
}

// While a callback reads a decoded copy of the identifier: the one that
// came, which the console shows as it came.
inline thread_local DCM_Object* receivedIdentifier = nullptr;

inline void printResponse(const MSG_CFindRsp* response, int count, const char* sopClass,
                          const char* queryLevel) {
    {
        // Three lines per match: written as the dumps are, without printf.
        DCM_DumpText out(stdout);
        out.text("Query Response: ");
        out.dec(count, 5);
        out.text("\nSOP Class:   ");
        out.text(sopClass != nullptr ? sopClass : "(null)");
        out.text("\nQuery Level: ");
        out.text(queryLevel != nullptr ? queryLevel : "(null)");
        out.put('\n');
    }
    MSG_CFindRsp shown = *response;
    if (receivedIdentifier != nullptr) shown.identifier = *receivedIdentifier;
    MSG_DumpMessage(&shown, stdout);
}

// A malloc'ed copy of the working record, appended to the list.
template <class Record> bool appendCopy(const Record& working, void* ctx, Record** copy) {
    auto* record = static_cast<Record*>(malloc(sizeof(Record)));
    if (record == nullptr) {
        ldrun::outOfMemory();
        return false;
    }
    *record = working;
    *copy = record;
    auto* list = static_cast<LST_List*>(ctx);
    if (LST_Enqueue(&list, record) != LST_NORMAL) {
        free(record);
        ldrun::outOfMemory();
        return false;
    }
    return true;
}

// A failed parse pushed its condition, except for a value longer than its
// field, which comes back as DCM_GET_INCOMPLETE without a text.
inline void dropParseFailure(CONDITION cond) {
    if (cond != DCM_GET_INCOMPLETE) COND_PopCondition(0);
}

// Values read whole, up to WIDE characters, whatever the record fields hold.
constexpr uint32_t WIDE = 1024;
constexpr int MAX_VALUES = 10;

struct WideValues {
    char text[MAX_VALUES][WIDE + 1];
    uint32_t present = 0;
    bool has(int i) const { return (present & (1u << i)) != 0; }
    size_t length(int i) const { return has(i) ? strlen(text[i]) : 0; }
};

struct WideTag {
    DCM_Tag tag;
    DCM_Vr vr;
};

// False when the response has no identifier to read.
template <size_t N>
bool readWide(MSG_CFindRsp* response, const WideTag (&tags)[N], WideValues* values) {
    static_assert(N <= MAX_VALUES);
    if (response->identifier == nullptr) return false;
    DCM_FlaggedElement flagged[N];
    for (size_t i = 0; i < N; i++) {
        values->text[i][0] = '\0';
        flagged[i] = {
            {tags[i].tag, tags[i].vr, "", 1, WIDE, values->text[i]}, 1u << i, &values->present};
    }
    return DCM_ScanParseObject(&response->identifier, nullptr, 0, flagged, static_cast<int>(N),
                               nullptr, nullptr) == DCM_NORMAL;
}

// Copies as much as fits the field, never half a character.
template <size_t N> void fit(char (&field)[N], const char* text) {
    ldtext::fitUtf8(field, N, text);
}

// A stop is asked for only while the exchange goes on: a C-CANCEL after the
// final response would be answered by nobody.
inline CONDITION goOn(bool pending) {
    return pending && ldrun::stopRequested() ? SRV_OPERATION_CANCELLED : SRV_NORMAL;
}

} // namespace ldresp
