// Commands and data sets out: exported in Implicit VR Little Endian, each
// filled export buffer going out as one PDV.
#include <cstdio>
#include <cstring>
#include <memory>

#include "srv/srvprivate.h"

namespace {

// The largest PDVs sent; a data set PDV and its heads fit a 16384-byte PDU.
constexpr uint32_t commandBufferSize = 2048;
// Comes to 16364 bytes, so a 40000-byte data set whose buffers are each filled goes out as 16364,
// 16364 and 7272 bytes.
constexpr uint32_t dataSetBufferSize = 16384 - 20;

// State of one export, handed through the void pointer of the export call to writeCallback.
// Callers zero it first: bytesSent must count from 0, and a null progress means no reports, as for
// commands.
struct WriteContext {
    DUL_AssociationHandle* association;
    DUL_PdvList* pdvList;
    SRV_ProgressCallback progress;
    void* progressCtx;
    uint32_t bytesSent;
    uint32_t totalSize;
};

// Runs once per export buffer and reuses the single PDV, whose context ID and type exportObject
// has already set; only data, length and the last flag change between fragments.
CONDITION writeCallback(void* buffer, uint32_t length, int last, void* ctx) {
    static constexpr const char* routine = "writeCallback";
    auto* write = static_cast<WriteContext*>(ctx);
    DUL_Pdv& pdv = write->pdvList->pdvs[0];
    pdv.data = buffer;
    pdv.length = length;
    pdv.last = last;
    if (DUL_WritePDVs(write->association, write->pdvList) != DUL_NORMAL)
        return SRVPRV_push(SRV_SEND_FAILED, "unknown", routine);
    // Counted after the write, so progress sees only bytes already written. A stop therefore
    // leaves the fragments so far sent, and one on the last fragment still fails the send.
    write->bytesSent += length;
    if (write->progress != nullptr &&
        COND_Severity(write->progress(write->bytesSent, write->totalSize, write->progressCtx)) != 1)
        return SRVPRV_push(SRV_SEND_FAILED, "unknown", routine);
    return DCM_NORMAL;
}

// Pushes the condition itself on a mismatch, so callers return the code without pushing it again.
bool implicitContext(const DUL_PresentationContext* ctx, const char* routine) {
    if (std::strcmp(ctx->acceptedTransferSyntax, SRV_IMPLICIT_LITTLE) == 0) return true;
    SRVPRV_push(SRV_UNSUPPORTED_TRANSFER_SYNTAX, ctx->acceptedTransferSyntax, ctx->abstractSyntax,
                routine);
    return false;
}

// The PDV and its list live on this stack frame, so write->pdvList is valid only until the export
// returns.
CONDITION exportObject(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                       DCM_Object* object, DUL_DATAPDV type, unsigned char* buffer,
                       uint32_t bufferSize, WriteContext* write) {
    DUL_Pdv pdv{};
    pdv.contextID = ctx->contextID;
    pdv.type = type;
    pdv.data = buffer;
    DUL_PdvList list{1, &pdv};
    write->association = association;
    write->pdvList = &list;
    return DCM_ExportStream(object, DCM_LITTLE_IMPLICIT, buffer, bufferSize, writeCallback, write);
}

} // namespace

CONDITION SRV_SendCommand(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                          DCM_Object* command) {
    if (!implicitContext(ctx, "SRV_SendCommand")) return SRV_UNSUPPORTED_TRANSFER_SYNTAX;
    return SRVPRV_SendCommand(association, ctx, command);
}

// Skips the transfer syntax check, for contexts accepted in another syntax: DICOM encodes command
// sets in Implicit VR Little Endian whatever the context's syntax is.
CONDITION SRVPRV_SendCommand(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                             DCM_Object* command) {
    static constexpr const char* routine = "SRV_SendCommand";
    unsigned char buffer[commandBufferSize];
    WriteContext write{};
    CONDITION cond =
        exportObject(association, ctx, command, DUL_PDV_COMMAND, buffer, sizeof buffer, &write);
    // A refused write ends the export with a warning; it is a failure all the same.
    if (cond != DCM_NORMAL) return SRVPRV_push(SRV_SEND_FAILED, "COMMAND", routine);
    return SRV_NORMAL;
}

CONDITION SRV_SendDataSet(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                          DCM_Object* dataSet, SRV_ProgressCallback progress, void* progressCtx,
                          unsigned long /*unused*/) {
    static constexpr const char* routine = "SRV_SendDataSet";
    WriteContext write{};
    // The total must be known before the first fragment, since each progress call reports it.
    if (DCM_GetObjectSize(dataSet, &write.totalSize) != DCM_NORMAL)
        return SRVPRV_push(SRV_OBJECT_ACCESS_FAILED, "data set", routine);
    if (!implicitContext(ctx, routine)) return SRV_UNSUPPORTED_TRANSFER_SYNTAX;
    write.progress = progress;
    write.progressCtx = progressCtx;
    std::unique_ptr<unsigned char, SRVPRV_Free> buffer(
        static_cast<unsigned char*>(SRVPRV_malloc(dataSetBufferSize)));
    if (buffer == nullptr) {
        // Two conditions are pushed, the cause first and the failed send on top.
        SRVPRV_push(SRV_MALLOC_FAILED, int(dataSetBufferSize), routine);
        return SRVPRV_push(SRV_SEND_FAILED, "DATA SET", routine);
    }
    CONDITION cond = exportObject(association, ctx, dataSet, DUL_PDV_DATASET, buffer.get(),
                                  dataSetBufferSize, &write);
    if (cond == DCM_NORMAL) return SRV_NORMAL;
    // Severity 2 is the expected kind of failure and is not printed; either way the caller gets
    // SRV_SEND_FAILED.
    if (COND_Severity(cond) != 2)
        std::printf("Unexepected condition after export command: %x\n", unsigned(cond));
    return SRVPRV_push(SRV_SEND_FAILED, "DATA SET", routine);
}
