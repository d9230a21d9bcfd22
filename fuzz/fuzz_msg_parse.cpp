// Arbitrary bytes -> command object -> message record -> dump, and a
// build/parse round trip that must be stable. The direct parse of the same
// bytes must take only what the object's parse takes, and read it the same.
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cond/condition.h"
#include "dcm/dcm.h"
#include "msg/messages.h"
#include "msg/msg_private.h"

namespace {

FILE* nullStream = nullptr;
int nullFd = -1;
int realStderr = -1;

// Unknown attributes make the dump write the condition stack to standard
// error; keep that out of the fuzzer's log, but not the sanitizer reports.
struct QuietStderr {
    QuietStderr() { dup2(nullFd, 2); }
    ~QuietStderr() { dup2(realStderr, 2); }
};

MSG_Type typeOf(const void* record) {
    return static_cast<const MSG_Header*>(record)->type;
}

// The attribute list a parse allocated is the caller's to free.
void freeRecord(void*& record) {
    if (record == nullptr) return;
    MSG_FreeAttributeList(record);
    if (MSG_Free(&record) != MSG_NORMAL) abort();
}

std::string dumpText(const void* record) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    {
        QuietStderr quiet;
        MSG_DumpMessage(record, stream);
    }
    fclose(stream);
    std::string out(text, size);
    free(text);
    return out;
}

// Build the record into a new object and parse that back.
void* rebuild(const void* record) {
    DCM_Object object = nullptr;
    if (MSG_BuildCommand(record, &object) != MSG_NORMAL) abort();
    void* back = nullptr;
    if (MSG_ParseCommand(&object, &back) != MSG_NORMAL) abort();
    DCM_CloseObject(&object);
    return back;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nullStream = fopen("/dev/null", "w");
    nullFd = fileno(nullStream);
    realStderr = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(realStderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    COND_PopCondition(1);
    uint16_t command = 0;
    void* direct = nullptr;
    const CONDITION fast = MSG_ParseCommandBytes(data, uint32_t(size), &command, &direct);
    if (fast != MSG_NORMAL && (fast != MSG_UNUSUAL_COMMAND || direct != nullptr)) abort();
    CONDITION top = COND_NORMAL;
    char text[8];
    if (COND_TopCondition(&top, text, sizeof text) != COND_NORMAL) abort(); // nothing pushed

    DCM_Object object = nullptr;
    if (DCM_ImportStream(data, uint32_t(size), DCM_LITTLE_IMPLICIT, &object) != DCM_NORMAL) {
        if (direct != nullptr) abort();
        if (object != nullptr) DCM_CloseObject(&object);
        COND_PopCondition(1);
        return 0;
    }
    void* record = nullptr;
    const CONDITION parsed = MSG_ParseCommand(&object, &record);
    if (direct != nullptr) {
        if (parsed != MSG_NORMAL || typeOf(direct) != typeOf(record)) abort();
        const msgprv::TypeRow* row = msgprv::findByType(typeOf(direct));
        if (row->command != command || std::memcmp(direct, record, row->recordSize) != 0) abort();
        freeRecord(direct);
    }
    if (parsed == MSG_NORMAL) {
        {
            QuietStderr quiet;
            MSG_DumpMessage(record, nullStream);
        }
        // Parsing normalises texts once; after that a round trip changes
        // nothing. A referenced-SOP item has no Command Field to parse back by.
        if (typeOf(record) != MSG_TYPE_REFERENCED_SOP) {
            void* once = rebuild(record);
            void* twice = rebuild(once);
            if (dumpText(once) != dumpText(twice)) abort();
            freeRecord(once);
            freeRecord(twice);
        }
    }
    freeRecord(record);
    DCM_CloseObject(&object);
    COND_PopCondition(1);
    return 0;
}
