// Arbitrary bytes as the PDUs a peer sends on an established association:
// commands and data sets are collected from their PDVs, checked, decoded and
// parsed, with cancel polling and spill files on the way.
#include "fuzz/srv_harness.h"

namespace {

char spillDir[] = "/tmp/fuzz_srv_XXXXXX";
bool ready = false;
DUL_NetworkRecord network{};
DUL_AssociationParameters params{};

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
    if (!ready) {
        fuzzsrv::setUp(network, params, 5, spillDir);
        ready = true;
    }
    if (size < 1 || size > fuzzsrv::maxInput) return 0;
    int fds[2];
    DUL_AssociationHandle association = fuzzsrv::open(network, fds, data + 1, size - 1);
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
