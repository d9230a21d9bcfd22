// Arbitrary bytes as the PDUs a peer sends on an established association:
// commands and data sets are collected from their PDVs, checked, decoded and
// parsed, with cancel polling and spill files on the way.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dul/dulprivate.h"
#include "srv/srvprivate.h"

namespace {

constexpr size_t maxInput = 65536; // stays below the socket buffer
char spillDir[] = "/tmp/fuzz_srv_XXXXXX";
bool ready = false;
DUL_NetworkRecord network{};
DUL_AssociationParameters params{};

void addContext(uint8_t id, const char* syntax) {
    DUL_PresentationContext* ctx = nullptr;
    DUL_MakePresentationCtx(&ctx, DUL_ROLE_DEFAULT, DUL_ROLE_DEFAULT, id, DUL_PRESENTATION_ACCEPT,
                            syntax, "1.2.840.10008.1.2", "1.2.840.10008.1.2", nullptr);
    LST_Enqueue(&params.acceptedContexts, ctx);
}

void setUp() {
    if (mkdtemp(spillDir) == nullptr) abort();
    // Spill files go with their objects; the empty folder goes at exit.
    atexit([] { rmdir(spillDir); });
    std::snprintf(network.keyType, sizeof network.keyType, "%s", KEY_NETWORK);
    std::snprintf(network.networkType, sizeof network.networkType, "%s", DUL_NETWORK_TCP);
    network.applicationFunction = DUL_AE_REQUESTOR_BIT;
    network.initialState = Sta1;
    network.timeout = 5;
    network.listenSocket = DUL_NO_SOCKET;
    DUL_InitParameters(&params);
    params.acceptedContexts = LST_Create();
    addContext(1, "1.2.840.10008.5.1.4.1.2.1.1");
    addContext(3, "1.2.840.10008.5.1.4.1.2.1.2");
    addContext(5, "1.2.840.10008.1.1");
    ready = true;
}

void freeMessage(void* message) {
    if (message == nullptr) return;
    MSG_FreeAttributeList(message);
    MSG_Free(&message);
}

// Reads messages until the stream gives out; the first byte picks which
// reader starts, so both the plain receive and the cancel poll get turns.
void drive(DUL_AssociationHandle association, uint8_t mode) {
    for (int round = 0; round < 64; round++) {
        uint8_t id = 0;
        uint16_t command = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        CONDITION cond =
            ((mode >> (round % 8)) & 1)
                ? SRV_TestForCancel(&association, DUL_BLOCKING, 0, 1, &command, &type, &message)
                : SRV_ReceiveCommand(&association, &params, DUL_BLOCKING, 0, &id, &command, &type,
                                     &message);
        if (cond == SRV_NO_MATCHING_COMMAND) continue;
        if (cond != SRV_NORMAL) return;
        uint16_t dataSetType = static_cast<const MSG_CFindRq*>(message)->dataSetType;
        bool withData = type != MSG_TYPE_C_CANCEL_RQ && dataSetType != MSG_DATASET_NONE;
        freeMessage(message);
        if (!withData) continue;
        DCM_Object object = nullptr;
        if (SRV_ReceiveDataSet(&association, nullptr, DUL_BLOCKING, 0, spillDir, &object) !=
            SRV_NORMAL)
            return;
        uint32_t size = 0;
        DCM_GetObjectSize(&object, &size);
        DCM_CloseObject(&object);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ready) setUp();
    if (size < 1 || size > maxInput) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    DUL_AssociationHandle association = DULPRV_createAssociation(&network, 32768);
    association->connection = fds[0];
    association->protocolState = Sta6;
    association->sendLimit = 32768;
    size_t sent = 0;
    while (sent < size - 1) {
        ssize_t n = send(fds[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    close(fds[1]);

    drive(association, data[0]);

    // Commands queued by the cancel poll belong to this association only.
    QueuedCommand entry{};
    while (dequeCommand(association, 0, MSG_TYPE_ANY, &entry) == SRV_NORMAL)
        freeMessage(entry.message);
    DUL_DropAssociation(&association);
    COND_PopCondition(1);
    return 0;
}
