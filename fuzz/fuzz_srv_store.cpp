// Arbitrary bytes on the receiving side of storage: either as the start of
// a file whose meta header is read before it is sent, or as the PDUs a
// sender delivers to our C-STORE acceptor, whose data sets go into files
// that are decoded, handed to a callback and removed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/srv_harness.h"
#include "srv/store.h"

namespace {

char folder[] = "/tmp/fuzz_srv_store_XXXXXX";
bool ready = false;
DUL_NetworkRecord network{};
DUL_AssociationParameters params{};

void setUp() {
    fuzzsrv::setUpRecords(network, params, DUL_AE_ACCEPTOR_BIT, 5, folder);
    fuzzsrv::addContext(params, 1, "1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.1.2");
    fuzzsrv::addContext(params, 3, "1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.1.2.1");
    fuzzsrv::addContext(params, 5, "1.2.840.10008.5.1.4.1.1.4", "1.2.840.10008.1.2.2");
    fuzzsrv::addContext(params, 7, "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.1.2.4.50");
    fuzzsrv::addContext(params, 9, "1.2.840.10008.1.1", "1.2.840.10008.1.2");
    ready = true;
}

// Reads what a receiver reads of each instance: a few texts and the size of
// its Pixel Data, which stays in the file.
CONDITION look(MSG_CStoreRq* rq, MSG_CStoreRsp*, void*) {
    for (DCM_Tag tag :
         {DCM_MAKETAG(0x0010, 0x0020), DCM_MAKETAG(0x0020, 0x000D), DCM_MAKETAG(0x0008, 0x0018)})
        std::free(DCM_GetValueText(&rq->dataSet, tag));
    uint32_t size = 0;
    DCM_GetElementSize(&rq->dataSet, DCM_MAKETAG(0x7FE0, 0x0010), &size);
    unsigned char pixels[512];
    DCM_ElementSpec e{DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW, "", 1, sizeof pixels, pixels};
    uint32_t length = 0, offset = 0;
    DCM_GetElementValue(&rq->dataSet, &e, &length, &offset);
    COND_PopCondition(1);
    return SRV_NORMAL;
}

void serve(DUL_AssociationHandle association) {
    for (int round = 0; round < 32; round++) {
        uint8_t id = 0;
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        if (SRV_ReceiveCommand(&association, &params, DUL_BLOCKING, 0, &id, nullptr, &type,
                               &message) != SRV_NORMAL)
            return;
        DUL_PresentationContext* ctx = nullptr;
        for (LST_Node* n = params.acceptedContexts->head; n != nullptr; n = n->next)
            if (reinterpret_cast<DUL_PresentationContext*>(n)->contextID == id)
                ctx = reinterpret_cast<DUL_PresentationContext*>(n);
        if (type != MSG_TYPE_C_STORE_RQ) {
            MSG_FreeAttributeList(message);
            MSG_Free(&message);
            continue;
        }
        auto* rq = static_cast<MSG_CStoreRq*>(message);
        MSG_CStoreRsp rsp{};
        rsp.type = MSG_TYPE_C_STORE_RSP;
        if (SRV_CStoreResponse(&association, ctx, &rq, &rsp, look, nullptr, folder) != SRV_NORMAL)
            return;
    }
}

void sendPDUs(const uint8_t* data, size_t size) {
    int fds[2];
    DUL_AssociationHandle association = fuzzsrv::open(network, fds, data, size);
    association->releaseTimeout = 1;
    // Our reads end with the input; our answers still have somewhere to go.
    shutdown(fds[1], SHUT_WR);
    serve(association);
    close(fds[1]);
    DUL_DropAssociation(&association);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ready) setUp();
    if (size < 1 || size > fuzzsrv::maxInput) return 0;
    if (data[0] & 1) {
        SRVPRV_FileMeta meta{};
        const char* why = "";
        if (SRVPRV_ParseMeta({data + 1, size - 1}, (data[0] & 2) != 0, &meta, &why) &&
            (meta.dataSetOffset > size - 1 || std::strlen(meta.transferSyntax) == 0))
            abort();
    } else {
        sendPDUs(data + 1, size - 1);
    }
    COND_PopCondition(1);
    return 0;
}
