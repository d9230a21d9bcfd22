// Arbitrary bytes as a server's answers to one of our requests: responses
// are read, matched to the request, their data sets decoded and handed to a
// callback that cancels or fails now and then, until the final response, a
// failure or the end of the stream.
#include "fuzz/srv_harness.h"

namespace {

constexpr uint16_t messageID = 1;
char spillDir[] = "/tmp/fuzz_srv_request_XXXXXX";
bool ready = false;
DUL_NetworkRecord network{};
DUL_AssociationParameters params{};
DCM_Object query = nullptr;

void setUp() {
    fuzzsrv::setUp(network, params, 1, spillDir);
    DCM_CreateObject(&query, 0);
    char level[] = "PATIENT";
    DCM_ElementSpec e{DCM_MAKETAG(0x0008, 0x0052), DCM_CS, "", 1, 7, level};
    DCM_AddElement(&query, &e);
    SRV_SetResponseTimeout(1);
    ready = true;
}

// The callback's answer comes from the input, so every path gets turns.
struct Script {
    uint8_t replies;
    int calls = 0;
};
CONDITION reply(Script* s) {
    int bits = (s->replies >> (2 * (s->calls++ % 4))) & 3;
    return bits == 1 ? SRV_OPERATION_CANCELLED : bits == 2 ? SRV_OBJECT_ACCESS_FAILED : SRV_NORMAL;
}
CONDITION onFind(MSG_CFindRq*, MSG_CFindRsp*, int, const char*, const char*, void* ctx) {
    return reply(static_cast<Script*>(ctx));
}
CONDITION onMove(MSG_CMoveRq*, MSG_CMoveRsp*, int, const char*, const char*, void* ctx) {
    return reply(static_cast<Script*>(ctx));
}

void request(DUL_AssociationHandle* association, uint8_t selector, uint8_t replies) {
    Script script{replies};
    switch (selector % 3) {
    case 0: {
        MSG_CFindRq rq{MSG_TYPE_C_FIND_RQ, 0, messageID, MSG_DATASET_PRESENT, 0, query, ""};
        std::snprintf(rq.classUID, sizeof rq.classUID, "1.2.840.10008.5.1.4.1.2.1.1");
        MSG_CFindRsp last{};
        SRV_CFindRequest(association, &params, &rq, &last, onFind, &script, spillDir);
        break;
    }
    case 1: {
        MSG_CMoveRq rq{MSG_TYPE_C_MOVE_RQ, 0, messageID, MSG_DATASET_PRESENT, 0, "DEST", query, ""};
        std::snprintf(rq.classUID, sizeof rq.classUID, "1.2.840.10008.5.1.4.1.2.1.2");
        MSG_CMoveRsp last{};
        SRV_CMoveRequest(association, &params, &rq, &last, onMove, &script, spillDir);
        break;
    }
    default: {
        MSG_CEchoRq rq{MSG_TYPE_C_ECHO_RQ, 0, messageID, MSG_DATASET_NONE, ""};
        std::snprintf(rq.classUID, sizeof rq.classUID, "1.2.840.10008.1.1");
        MSG_CEchoRsp last{};
        SRV_CEchoRequest(association, &params, &rq, &last);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ready) setUp();
    if (size < 2 || size > fuzzsrv::maxInput) return 0;
    int fds[2];
    DUL_AssociationHandle association = fuzzsrv::open(network, fds, data + 2, size - 2);
    // The server has said all it will; what we send goes nowhere.
    shutdown(fds[1], SHUT_WR);

    request(&association, data[0], data[1]);

    DUL_DropAssociation(&association);
    close(fds[1]);
    COND_PopCondition(1);
    return 0;
}
