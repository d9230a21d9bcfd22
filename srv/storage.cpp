// What storage negotiates: the storage classes a receiver takes, the
// transfer syntaxes it stores, and the proposals and answers for contexts
// that carry more than Implicit VR Little Endian.
#include <cstdlib>
#include <cstring>

#include "srv/srvprivate.h"

const char* const SRV_UNCOMPRESSED_SYNTAXES[] = {SRV_EXPLICIT_LITTLE, SRV_IMPLICIT_LITTLE,
                                                 SRV_EXPLICIT_BIG, nullptr};

const char* const SRV_COMPRESSED_SYNTAXES[] = {
    "1.2.840.10008.1.2.4.50",  // JPEG baseline
    "1.2.840.10008.1.2.4.51",  // JPEG extended
    "1.2.840.10008.1.2.4.57",  // JPEG lossless
    "1.2.840.10008.1.2.4.70",  // JPEG lossless, first-order prediction
    "1.2.840.10008.1.2.4.80",  // JPEG-LS lossless
    "1.2.840.10008.1.2.4.81",  // JPEG-LS near-lossless
    "1.2.840.10008.1.2.4.90",  // JPEG 2000 lossless
    "1.2.840.10008.1.2.4.91",  // JPEG 2000
    "1.2.840.10008.1.2.5",     // RLE lossless
    "1.2.840.10008.1.2.4.100", // MPEG-2 main profile
    "1.2.840.10008.1.2.4.102", // MPEG-4 AVC/H.264
    nullptr};

const char* const SRV_STORAGE_SYNTAXES[] = {
    SRV_EXPLICIT_LITTLE,       SRV_IMPLICIT_LITTLE,       SRV_EXPLICIT_BIG,
    "1.2.840.10008.1.2.4.50",  "1.2.840.10008.1.2.4.51",  "1.2.840.10008.1.2.4.57",
    "1.2.840.10008.1.2.4.70",  "1.2.840.10008.1.2.4.80",  "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.4.90",  "1.2.840.10008.1.2.4.91",  "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.100", "1.2.840.10008.1.2.4.102", nullptr};

const char* const SRV_STORAGE_CLASSES[] = {
    "1.2.840.10008.5.1.4.1.1.1",        // CR
    "1.2.840.10008.5.1.4.1.1.1.1",      // DX, for presentation
    "1.2.840.10008.5.1.4.1.1.1.1.1",    // DX, for processing
    "1.2.840.10008.5.1.4.1.1.1.2",      // mammography, for presentation
    "1.2.840.10008.5.1.4.1.1.1.2.1",    // mammography, for processing
    "1.2.840.10008.5.1.4.1.1.1.3",      // intra-oral, for presentation
    "1.2.840.10008.5.1.4.1.1.1.3.1",    // intra-oral, for processing
    "1.2.840.10008.5.1.4.1.1.2",        // CT
    "1.2.840.10008.5.1.4.1.1.2.1",      // enhanced CT
    "1.2.840.10008.5.1.4.1.1.3.1",      // US multi-frame
    "1.2.840.10008.5.1.4.1.1.4",        // MR
    "1.2.840.10008.5.1.4.1.1.4.1",      // enhanced MR
    "1.2.840.10008.5.1.4.1.1.4.2",      // MR spectroscopy
    "1.2.840.10008.5.1.4.1.1.6.1",      // US
    "1.2.840.10008.5.1.4.1.1.6.2",      // enhanced US volume
    "1.2.840.10008.5.1.4.1.1.7",        // secondary capture
    "1.2.840.10008.5.1.4.1.1.7.1",      // multi-frame single bit SC
    "1.2.840.10008.5.1.4.1.1.7.2",      // multi-frame grayscale byte SC
    "1.2.840.10008.5.1.4.1.1.7.3",      // multi-frame grayscale word SC
    "1.2.840.10008.5.1.4.1.1.7.4",      // multi-frame true color SC
    "1.2.840.10008.5.1.4.1.1.9.1.1",    // 12-lead ECG
    "1.2.840.10008.5.1.4.1.1.9.1.2",    // general ECG
    "1.2.840.10008.5.1.4.1.1.11.1",     // grayscale softcopy presentation state
    "1.2.840.10008.5.1.4.1.1.12.1",     // XA
    "1.2.840.10008.5.1.4.1.1.12.1.1",   // enhanced XA
    "1.2.840.10008.5.1.4.1.1.12.2",     // XRF
    "1.2.840.10008.5.1.4.1.1.12.2.1",   // enhanced XRF
    "1.2.840.10008.5.1.4.1.1.13.1.3",   // breast tomosynthesis
    "1.2.840.10008.5.1.4.1.1.20",       // NM
    "1.2.840.10008.5.1.4.1.1.66",       // raw data
    "1.2.840.10008.5.1.4.1.1.66.1",     // spatial registration
    "1.2.840.10008.5.1.4.1.1.66.4",     // segmentation
    "1.2.840.10008.5.1.4.1.1.77.1.1",   // VL endoscopic
    "1.2.840.10008.5.1.4.1.1.77.1.2",   // VL microscopic
    "1.2.840.10008.5.1.4.1.1.77.1.4",   // VL photographic
    "1.2.840.10008.5.1.4.1.1.77.1.5.1", // ophthalmic photography 8 bit
    "1.2.840.10008.5.1.4.1.1.88.11",    // basic text SR
    "1.2.840.10008.5.1.4.1.1.88.22",    // enhanced SR
    "1.2.840.10008.5.1.4.1.1.88.33",    // comprehensive SR
    "1.2.840.10008.5.1.4.1.1.88.59",    // key object selection
    "1.2.840.10008.5.1.4.1.1.88.67",    // X-ray radiation dose SR
    "1.2.840.10008.5.1.4.1.1.104.1",    // encapsulated PDF
    "1.2.840.10008.5.1.4.1.1.104.2",    // encapsulated CDA
    "1.2.840.10008.5.1.4.1.1.128",      // PET
    "1.2.840.10008.5.1.4.1.1.130",      // enhanced PET
    "1.2.840.10008.5.1.4.1.1.481.1",    // RT image
    "1.2.840.10008.5.1.4.1.1.481.2",    // RT dose
    "1.2.840.10008.5.1.4.1.1.481.3",    // RT structure set
    "1.2.840.10008.5.1.4.1.1.481.4",    // RT beams treatment record
    "1.2.840.10008.5.1.4.1.1.481.5",    // RT plan
    "1.2.840.10008.5.1.4.1.1.481.6",    // RT brachy treatment record
    "1.2.840.10008.5.1.4.1.1.481.7",    // RT treatment summary record
    "1.2.840.10008.5.1.4.1.1.481.8",    // RT ion plan
    "1.2.840.10008.5.1.4.1.1.481.9",    // RT ion beams treatment record
    nullptr};

namespace {

constexpr const char* requestRoutine = "SRV_RequestServiceClassIn";
constexpr const char* acceptRoutine = "SRV_AcceptServiceClassIn";
// Result of an answered context.
constexpr uint8_t abstractSyntaxNotSupported = 3;
constexpr uint8_t transferSyntaxesNotSupported = 4;
// Context IDs are odd and 8-bit: 1, 3, ..., 255.
constexpr int maxContextID = 255;

bool listed(const char* const* list, const char* uid) {
    for (; *list != nullptr; ++list)
        if (std::strcmp(*list, uid) == 0) return true;
    return false;
}

template <class F> void forEachContext(const LST_List* list, F&& visit) {
    for (LST_Node* n = list != nullptr ? list->head : nullptr; n != nullptr; n = n->next)
        if (!visit(*static_cast<DUL_PresentationContext*>(static_cast<void*>(n)))) return;
}

const char* firstSyntax(const DUL_PresentationContext& ctx) {
    const LST_List* list = ctx.proposedTransferSyntaxes;
    if (list == nullptr || list->head == nullptr) return "";
    return static_cast<DUL_TransferSyntax*>(static_cast<void*>(list->head))->uid;
}

// A context record with the given syntaxes as its proposed list.
CONDITION makeContext(DUL_PresentationContext** out, int proposedRole, int acceptedRole, uint8_t id,
                      uint8_t result, const char* abstractSyntax, const char* accepted,
                      const char* const* syntaxes, const char* routine) {
    *out = nullptr;
    if (DUL_MakePresentationCtx(out, proposedRole, acceptedRole, id, result, abstractSyntax,
                                accepted, nullptr) != DUL_NORMAL)
        return SRVPRV_push(SRV_PRESENTATION_CTX_ERROR, routine);
    for (; *syntaxes != nullptr; ++syntaxes) {
        auto* ts = static_cast<DUL_TransferSyntax*>(std::calloc(1, sizeof(DUL_TransferSyntax)));
        if (ts == nullptr || std::strlen(*syntaxes) > DUL_LEN_UID ||
            LST_Enqueue(&(*out)->proposedTransferSyntaxes, ts) != LST_NORMAL) {
            std::free(ts);
            DUL_FreePresentationContext(out);
            return SRVPRV_push(SRV_PRESENTATION_CTX_ERROR, routine);
        }
        std::memcpy(ts->uid, *syntaxes, std::strlen(*syntaxes) + 1);
    }
    return SRV_NORMAL;
}

CONDITION enqueue(LST_List** list, DUL_PresentationContext* ctx, const char* routine) {
    if (*list == nullptr) *list = LST_Create();
    if (*list == nullptr || LST_Enqueue(list, ctx) != LST_NORMAL) {
        DUL_FreePresentationContext(&ctx);
        return SRVPRV_push(SRV_LIST_FAILURE, routine);
    }
    return SRV_NORMAL;
}

CONDITION refuse(const DUL_PresentationContext* requested, uint8_t result,
                 DUL_AssociationParameters* params) {
    static const char* const implicitOnly[] = {SRV_IMPLICIT_LITTLE, nullptr};
    DUL_PresentationContext* ctx = nullptr;
    CONDITION cond =
        makeContext(&ctx, requested->proposedRole, DUL_ROLE_DEFAULT, requested->contextID, result,
                    requested->abstractSyntax, SRV_IMPLICIT_LITTLE, implicitOnly, acceptRoutine);
    if (cond == SRV_NORMAL) cond = enqueue(&params->acceptedContexts, ctx, acceptRoutine);
    if (cond != SRV_NORMAL) return cond;
    if (result == abstractSyntaxNotSupported)
        SRVPRV_push(SRV_UNSUPPORTED_SERVICE, requested->abstractSyntax, acceptRoutine);
    else
        SRVPRV_push(SRV_NO_TRANSFER_SYNTAX, requested->abstractSyntax, acceptRoutine);
    const char* noText = nullptr;
    return COND_PushCondition(SRV_CONTEXT_NOT_ACCEPTED, noText);
}

} // namespace

bool SRV_IsStorageClass(const char* sopClass) {
    return sopClass != nullptr && listed(SRV_STORAGE_CLASSES, sopClass);
}

bool SRV_IsUncompressedSyntax(const char* transferSyntax) {
    return transferSyntax != nullptr && listed(SRV_UNCOMPRESSED_SYNTAXES, transferSyntax);
}

CONDITION SRV_RequestServiceClassIn(const char* sopClass, int proposedRole,
                                    const char* const* transferSyntaxes,
                                    DUL_AssociationParameters* params) {
    if (transferSyntaxes == nullptr || transferSyntaxes[0] == nullptr)
        return SRVPRV_push(SRV_NO_TRANSFER_SYNTAX, sopClass, requestRoutine);
    if (!SRVPRV_SupportedClass(sopClass) && !SRV_IsStorageClass(sopClass))
        return SRVPRV_push(SRV_UNSUPPORTED_SERVICE, sopClass, requestRoutine);
    int contextID = 1;
    bool known = false;
    forEachContext(params->requestedContexts, [&](const DUL_PresentationContext& ctx) {
        known = std::strcmp(ctx.abstractSyntax, sopClass) == 0 &&
                std::strcmp(firstSyntax(ctx), transferSyntaxes[0]) == 0;
        contextID += 2;
        return !known;
    });
    if (known) return SRV_NORMAL;
    if (contextID > maxContextID) return SRVPRV_push(SRV_PRESENTATION_CTX_ERROR, requestRoutine);
    DUL_PresentationContext* ctx = nullptr;
    CONDITION cond = makeContext(&ctx, proposedRole, DUL_ROLE_DEFAULT, uint8_t(contextID), 0,
                                 sopClass, "", transferSyntaxes, requestRoutine);
    if (cond != SRV_NORMAL) return cond;
    return enqueue(&params->requestedContexts, ctx, requestRoutine);
}

CONDITION SRV_RequestStorageClasses(const char* const* classes, int proposedRole,
                                    const char* const* transferSyntaxes,
                                    DUL_AssociationParameters* params) {
    if (classes == nullptr) classes = SRV_STORAGE_CLASSES;
    if (transferSyntaxes == nullptr) transferSyntaxes = SRV_UNCOMPRESSED_SYNTAXES;
    for (; *classes != nullptr; ++classes) {
        CONDITION cond =
            SRV_RequestServiceClassIn(*classes, proposedRole, transferSyntaxes, params);
        if (cond != SRV_NORMAL) return cond;
    }
    return SRV_NORMAL;
}

CONDITION SRV_AcceptServiceClassIn(const DUL_PresentationContext* requested, int acceptedRole,
                                   const char* const* transferSyntaxes,
                                   DUL_AssociationParameters* params) {
    static const char* const implicitOnly[] = {SRV_IMPLICIT_LITTLE, nullptr};
    if (transferSyntaxes == nullptr) transferSyntaxes = implicitOnly;
    if (!SRVPRV_SupportedClass(requested->abstractSyntax) &&
        !SRV_IsStorageClass(requested->abstractSyntax))
        return refuse(requested, abstractSyntaxNotSupported, params);
    const LST_List* proposed = requested->proposedTransferSyntaxes;
    if (proposed == nullptr || proposed->head == nullptr)
        return SRVPRV_push(SRV_LIST_FAILURE, acceptRoutine);
    // The proposer's order decides: the first of its syntaxes that we take.
    const char* chosen = nullptr;
    for (LST_Node* n = proposed->head; n != nullptr && chosen == nullptr; n = n->next) {
        const char* uid = static_cast<DUL_TransferSyntax*>(static_cast<void*>(n))->uid;
        if (listed(transferSyntaxes, uid)) chosen = uid;
    }
    if (chosen == nullptr) return refuse(requested, transferSyntaxesNotSupported, params);
    const char* const acceptedList[] = {chosen, nullptr};
    DUL_PresentationContext* ctx = nullptr;
    CONDITION cond = makeContext(&ctx, requested->proposedRole, acceptedRole, requested->contextID,
                                 0, requested->abstractSyntax, chosen, acceptedList, acceptRoutine);
    if (cond != SRV_NORMAL) return cond;
    return enqueue(&params->acceptedContexts, ctx, acceptRoutine);
}
