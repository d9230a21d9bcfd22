// Command messages in process: a C-FIND response built into a command
// object and encoded, and the encoded command decoded and parsed, as an
// acceptor and a requestor do once per match.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cond/condition.h"
#include "dcm/dcm.h"
#include "msg/messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// Export callback: ctx is the vector that gathers the encoded command, piece by piece.
CONDITION collect(void* buffer, uint32_t length, int, void* ctx) {
    auto* out = static_cast<std::vector<unsigned char>*>(ctx);
    auto* p = static_cast<unsigned char*>(buffer);
    out->insert(out->end(), p, p + length);
    return DCM_NORMAL;
}

// Does not return, so the loops can go on after a check without testing again.
void fail(const char* what) {
    std::fprintf(stderr, "bench_msg_command: %s failed\n", what);
    COND_DumpConditions();
    std::exit(1);
}

// Both figures come from the same total: 100000 runs in 0.5 s print 200000 commands/s and 5.00 us
// each.
void report(const char* what, int runs, double seconds) {
    std::printf("%-44s %10.0f commands/s %8.2f us each\n", what, runs / seconds,
                seconds / runs * 1e6);
}

} // namespace

int main() {
    // The braces zero every field that is not set below.
    MSG_CFindRsp rsp{};
    rsp.type = MSG_TYPE_C_FIND_RSP;
    rsp.conditionalFields = 0x1;
    rsp.messageIDRespondedTo = 7;
    rsp.dataSetType = MSG_DATASET_PRESENT;
    rsp.status = 0xFF00;
    std::snprintf(rsp.classUID, sizeof rsp.classUID, "%s", "1.2.840.10008.5.1.4.1.2.1.1");

    constexpr int runs = 100000;
    unsigned char buffer[4096];
    std::vector<unsigned char> bytes;
    auto start = Clock::now();
    for (int i = 0; i < runs; i++) {
        DCM_Object command = nullptr;
        if (MSG_BuildCommand(&rsp, &command) != MSG_NORMAL) fail("MSG_BuildCommand");
        // Empties the vector but keeps its capacity, so later runs append without allocating
        // again. It also leaves exactly one encoded command, that of the last run, for the decode
        // loop.
        bytes.clear();
        if (DCM_ExportStream(&command, DCM_LITTLE_IMPLICIT, buffer, sizeof buffer, collect,
                             &bytes) != DCM_NORMAL)
            fail("DCM_ExportStream");
        // Building, encoding and closing are all inside the timed loop.
        DCM_CloseObject(&command);
    }
    report("C-FIND response, build and encode", runs,
           std::chrono::duration<double>(Clock::now() - start).count());

    // Restarts the clock, so the two figures do not overlap.
    start = Clock::now();
    for (int i = 0; i < runs; i++) {
        DCM_Object command = nullptr;
        if (DCM_ImportStream(bytes.data(), uint32_t(bytes.size()), DCM_LITTLE_IMPLICIT, &command) !=
            DCM_NORMAL)
            fail("DCM_ImportStream");
        void* parsed = nullptr;
        if (MSG_ParseCommand(&command, &parsed) != MSG_NORMAL) fail("MSG_ParseCommand");
        DCM_CloseObject(&command);
        // The parsed message is released separately from the command object it came from; both
        // must go in each run, or memory would grow over the 100000 runs.
        MSG_Free(&parsed);
    }
    report("C-FIND response, decode and parse", runs,
           std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}
