// Builders of the PDU records that the transport streams and sends. Every
// length is computed here; the streamers only copy.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "dul/dulcond.h"
#include "dul/dulstructures.h"

namespace {

// Selects the side being built. A request takes the proposed contexts and roles and the
// requestor's identity. An answer takes the accepted ones and the acceptor's, and leaves out the
// abstract syntax of its contexts.
enum class Form { request, answer };

// Longest value an item length (16 bits) can describe.
constexpr uint32_t maxItemLength = 0xFFFF;

// A text field that may lack its terminator: never read past the array.
template <size_t N> std::string_view fieldText(const char (&field)[N]) {
    // strnlen stops at N, so a field filled to its last byte yields N characters. The view points
    // into the caller's record and must not outlive it.
    return {field, strnlen(field, N)};
}

// Fills a caller-owned item and sets *total to its wire size, head included: a 17-character UID
// gives length 17 and *total 21. A refused value leaves both untouched.
CONDITION constructUIDItem(std::string_view value, uint8_t type, PRV_UIDItem* item,
                           uint32_t* total) {
    // The upper bound limits the copy and its terminator to DUL_LEN_UID + 1 bytes. Empty values
    // are refused because the streamer takes length 0 to mean an absent optional item.
    if (value.empty() || value.size() > DUL_LEN_UID)
        return DULPRV_pushIllegalServiceParameter(std::string(value).c_str());
    item->type = type;
    item->rsv1 = 0;
    item->length = static_cast<uint16_t>(value.size());
    value.copy(item->data, value.size());
    item->data[value.size()] = '\0';
    *total = item->length + DUL_ITEM_HEAD;
    return DUL_NORMAL;
}

// Allocates a UID sub-item, builds it and appends it to *list.
CONDITION appendUIDItem(std::string_view value, uint8_t type, LST_List** list, uint32_t* total,
                        const char* routine) {
    // The unique_ptr owns the item until the list has taken it, so each early return frees it.
    std::unique_ptr<PRV_UIDItem, DULPRV_Free> item(DULPRV_allocCleared<PRV_UIDItem>());
    if (!item) return DULPRV_pushMallocFailed(routine, sizeof(PRV_UIDItem));
    CONDITION cond = constructUIDItem(value, type, item.get(), total);
    if (cond != DUL_NORMAL) return cond;
    if (LST_Enqueue(list, item.get()) != LST_NORMAL) return DULPRV_pushListError(routine);
    // The list now holds the pointer; without this release the item would be freed while still
    // queued.
    item.release();
    return DUL_NORMAL;
}

// Sums the 4 fixed bytes and the full size of each sub-item. A request with a 17-character
// abstract syntax and one 17-character transfer syntax gives 4 + 21 + 21 = 46, and *total is 50
// with the head.
CONDITION constructPresentationContext(Form form, const DUL_PresentationContext& ctx,
                                       PRV_PresentationContextItem* item, uint32_t* total) {
    const char* routine = "constructPresentationContext";
    item->type =
        form == Form::request ? DUL_TYPEPRESENTATIONCONTEXTRQ : DUL_TYPEPRESENTATIONCONTEXTAC;
    item->contextID = ctx.contextID;
    item->result = ctx.result;
    uint32_t length = 4; // id, reserved, result, reserved
    uint32_t size = 0;
    // In an answer abstractSyntax keeps the zero length of its cleared allocation, and
    // streamPresentationContext then writes nothing for it.
    if (form == Form::request) {
        CONDITION cond = constructUIDItem(fieldText(ctx.abstractSyntax), DUL_TYPEABSTRACTSYNTAX,
                                          &item->abstractSyntax, &size);
        if (cond != DUL_NORMAL) return cond;
        length += size;
    }
    // From here on a failure leaves a list hanging on the item; constructContextItems frees it,
    // since the item is not queued yet.
    item->transferSyntaxList = LST_Create();
    if (item->transferSyntaxList == nullptr) return DULPRV_pushListCreateFailed(routine);

    if (form == Form::request) {
        LST_List* proposed = ctx.proposedTransferSyntaxes;
        // A request must propose at least one transfer syntax; a missing list and an empty one are
        // refused alike.
        if (proposed == nullptr || LST_Count(&proposed) == 0) return DULPRV_pushListError(routine);
        CONDITION cond = DUL_NORMAL;
        DULPRV_forEach<DUL_TransferSyntax>(proposed, [&](const DUL_TransferSyntax& ts) {
            // The callback cannot stop the walk, so after a failure the remaining entries are
            // passed over and the first error is kept.
            if (cond != DUL_NORMAL) return;
            cond = appendUIDItem(fieldText(ts.uid), DUL_TYPETRANSFERSYNTAX,
                                 &item->transferSyntaxList, &size, routine);
            // After a failed append size may hold a stale figure, which does no harm because cond
            // is tested before length is used.
            length += size;
        });
        if (cond != DUL_NORMAL) return cond;
    } else {
        CONDITION cond =
            appendUIDItem(fieldText(ctx.acceptedTransferSyntax), DUL_TYPETRANSFERSYNTAX,
                          &item->transferSyntaxList, &size, routine);
        if (cond != DUL_NORMAL) return cond;
        length += size;
    }
    // The sum is kept in 32 bits so that this test sees the true total; cast first, 65536 would
    // pass as 0.
    if (length > maxItemLength)
        return DULPRV_pushIllegalServiceParameter("presentation context too long");
    item->length = static_cast<uint16_t>(length);
    *total = length + DUL_ITEM_HEAD;
    return DUL_NORMAL;
}

// SCU gives the flags 1/0, SCP gives 0/1 and any other value 1/1. The caller drops
// DUL_ROLE_DEFAULT beforehand, so a default role does not become an explicit 1/1.
void roleBytes(int role, uint8_t* scu, uint8_t* scp) {
    *scu = role == DUL_ROLE_SCP ? 0 : 1;
    *scp = role == DUL_ROLE_SCU ? 0 : 1;
}

// Queues one item per context whose role is not the default and sets *total to their joint wire
// size, 0 if there are none. After a failure the items already queued stay in *roles, for the
// PDU's owner to free.
CONDITION constructSCUSCPRoles(Form form, const DUL_AssociationParameters& params, LST_List** roles,
                               uint32_t* total) {
    const char* routine = "constructSCUSCPRoles";
    const LST_List* contexts =
        form == Form::request ? params.requestedContexts : params.acceptedContexts;
    CONDITION cond = DUL_NORMAL;
    *total = 0;
    DULPRV_forEach<DUL_PresentationContext>(contexts, [&](const DUL_PresentationContext& ctx) {
        int role = form == Form::request ? ctx.proposedRole : ctx.acceptedRole;
        if (cond != DUL_NORMAL || role == DUL_ROLE_DEFAULT) return;
        std::unique_ptr<PRV_SCUSCPRole, DULPRV_Free> item(DULPRV_allocCleared<PRV_SCUSCPRole>());
        if (!item) {
            cond = DULPRV_pushMallocFailed(routine, sizeof(PRV_SCUSCPRole));
            return;
        }
        std::string_view uid = fieldText(ctx.abstractSyntax);
        if (uid.empty() || uid.size() > DUL_LEN_UID) {
            cond = DULPRV_pushIllegalServiceParameter(std::string(uid).c_str());
            return;
        }
        item->type = DUL_TYPESCUSCPROLE;
        uid.copy(item->SOPClassUID, uid.size());
        // A 17-character UID gives 2 + 17 + 1 + 1 = 21, and the item adds 25 to *total with its
        // head.
        item->length = static_cast<uint16_t>(uid.size() + 4); // UID length, SCU, SCP
        roleBytes(role, &item->SCURole, &item->SCPRole);
        if (LST_Enqueue(roles, item.get()) != LST_NORMAL) {
            cond = DULPRV_pushListError(routine);
            return;
        }
        *total += item.release()->length + DUL_ITEM_HEAD;
    });
    return cond;
}

// Fills the item embedded in the PDU. SCUSCPRoleList must have been created before the call,
// because the role items are appended to it.
CONDITION constructUserInfoItem(Form form, const DUL_AssociationParameters& params,
                                PRV_UserInfoItem* user, uint32_t* total) {
    user->type = DUL_TYPEUSERINFO;
    user->maxLength.type = DUL_TYPEMAXLENGTH;
    user->maxLength.length = 4;
    user->maxLength.maxLength = static_cast<uint32_t>(params.maxPDU);
    // The maximum length sub-item takes a 4-byte head and a 4-byte value.
    uint32_t length = 8;
    uint32_t size = 0;

    std::string_view classUID = form == Form::request ? fieldText(params.requestorClassUID)
                                                      : fieldText(params.acceptorClassUID);
    CONDITION cond = constructUIDItem(classUID, DUL_TYPEIMPLEMENTATIONCLASSUID,
                                      &user->implementationClassUID, &size);
    if (cond != DUL_NORMAL) return cond;
    length += size;

    std::string_view version = form == Form::request ? fieldText(params.requestorVersion)
                                                     : fieldText(params.acceptorVersion);
    // The version name is optional: when empty, its item keeps length 0 and is neither counted
    // here nor streamed. The class UID above is mandatory.
    if (!version.empty()) {
        cond = constructUIDItem(version, DUL_TYPEIMPLEMENTATIONVERSIONNAME,
                                &user->implementationVersionName, &size);
        if (cond != DUL_NORMAL) return cond;
        length += size;
    }
    cond = constructSCUSCPRoles(form, params, &user->SCUSCPRoleList, &size);
    if (cond != DUL_NORMAL) return cond;
    length += size;
    if (length > maxItemLength)
        return DULPRV_pushIllegalServiceParameter("user information too long");
    user->length = static_cast<uint16_t>(length);
    *total = length + DUL_ITEM_HEAD;
    return DUL_NORMAL;
}

// A title of 1 to 16 characters into a 17-byte field.
CONDITION copyTitle(std::string_view title, char (&out)[DUL_LEN_TITLE + 1], const char* name) {
    if (title.empty() || title.size() > DUL_LEN_TITLE)
        return DULPRV_pushIllegalServiceParameter(name);
    title.copy(out, title.size());
    out[title.size()] = '\0';
    return DUL_NORMAL;
}

// Adds an item's size to pdu->length only once the item is queued, so the length matches the list
// even if a later context fails.
CONDITION constructContextItems(Form form, const DUL_AssociationParameters& params,
                                PRV_AssociatePDU* pdu) {
    const char* routine = "constructAssociatePDU";
    const LST_List* contexts =
        form == Form::request ? params.requestedContexts : params.acceptedContexts;
    CONDITION cond = DUL_NORMAL;
    DULPRV_forEach<DUL_PresentationContext>(contexts, [&](const DUL_PresentationContext& ctx) {
        if (cond != DUL_NORMAL) return;
        std::unique_ptr<PRV_PresentationContextItem, DULPRV_Free> item(
            DULPRV_allocCleared<PRV_PresentationContextItem>());
        if (!item) {
            cond = DULPRV_pushMallocFailed(routine, sizeof(PRV_PresentationContextItem));
            return;
        }
        uint32_t size = 0;
        cond = constructPresentationContext(form, ctx, item.get(), &size);
        if (cond == DUL_NORMAL && LST_Enqueue(&pdu->presentationCtxList, item.get()) != LST_NORMAL)
            cond = DULPRV_pushListError(routine);
        if (cond != DUL_NORMAL) {
            // Not in the PDU yet: its sub-items are freed here.
            DULPRV_freeItems(&item->transferSyntaxList);
            return;
        }
        item.release();
        pdu->length += size;
    });
    return cond;
}

} // namespace

// Any type other than DUL_TYPEASSOCIATERQ builds an accept. On failure *pdu may already own lists
// and items, which destroyAssociatePDU releases.
CONDITION constructAssociatePDU(const DUL_AssociationParameters* params, uint8_t type,
                                PRV_AssociatePDU* pdu) {
    const char* routine = "constructAssociatePDU";
    Form form = type == DUL_TYPEASSOCIATERQ ? Form::request : Form::answer;
    // Later steps and the streamer rely on absent parts being zero. A record that still owns lists
    // must be destroyed before it is passed in, since this drops its pointers.
    std::memset(pdu, 0, sizeof *pdu);
    pdu->type = form == Form::request ? DUL_TYPEASSOCIATERQ : DUL_TYPEASSOCIATEAC;
    pdu->protocol = 1;
    pdu->length = 4; // protocol version and two reserved bytes

    pdu->presentationCtxList = LST_Create();
    pdu->userInfo.SCUSCPRoleList = LST_Create();
    if (pdu->presentationCtxList == nullptr || pdu->userInfo.SCUSCPRoleList == nullptr)
        return DULPRV_pushListCreateFailed(routine);

    CONDITION cond =
        copyTitle(fieldText(params->calledTitle), pdu->calledAPTitle, "Called AP Title");
    if (cond != DUL_NORMAL) return cond;
    // The title takes 16 bytes on the wire whatever its real length; the streamer pads it with
    // spaces.
    pdu->length += 16;
    cond = copyTitle(fieldText(params->callingTitle), pdu->callingAPTitle, "Calling AP Title");
    if (cond != DUL_NORMAL) return cond;
    pdu->length += 16;
    // Brings the fixed part to 4 + 16 + 16 + 32 = 68 bytes. The streamer writes 32 zero bytes for
    // this area, so another size here would fail its length check.
    pdu->length += sizeof pdu->rsv3;

    uint32_t size = 0;
    cond = constructUIDItem(fieldText(params->applicationContext), DUL_TYPEAPPLICATIONCONTEXT,
                            &pdu->applicationContext, &size);
    if (cond != DUL_NORMAL) return cond;
    pdu->length += size;

    if (DULPRV_constructTrace)
        std::fputs(form == Form::request ? "Constructing Associate RQ PDU\n"
                                         : "Constructing Associate AC PDU\n",
                   stdout);
    cond = constructContextItems(form, *params, pdu);
    if (cond != DUL_NORMAL) return cond;

    cond = constructUserInfoItem(form, *params, &pdu->userInfo, &size);
    if (cond != DUL_NORMAL) return cond;
    pdu->length += size;
    return DUL_NORMAL;
}

// The length of 4 counts what follows the PDU head: a reserved byte, result, source and reason.
CONDITION constructRejectPDU(uint8_t result, uint8_t source, uint8_t reason, PRV_ShortPDU* pdu) {
    *pdu = PRV_ShortPDU{DUL_TYPEASSOCIATERJ, 0, 4, 0, result, source, reason};
    return DUL_NORMAL;
}

CONDITION constructReleaseRQPDU(PRV_ShortPDU* pdu) {
    *pdu = PRV_ShortPDU{DUL_TYPERELEASERQ, 0, 4, 0, 0, 0, 0};
    return DUL_NORMAL;
}

CONDITION constructReleaseRPPDU(PRV_ShortPDU* pdu) {
    *pdu = PRV_ShortPDU{DUL_TYPERELEASERP, 0, 4, 0, 0, 0, 0};
    return DUL_NORMAL;
}

// An abort carries no result, so that byte stays 0; source and reason sit where a reject has them.
CONDITION constructAbortPDU(uint8_t source, uint8_t reason, PRV_ShortPDU* pdu) {
    *pdu = PRV_ShortPDU{DUL_TYPEABORT, 0, 4, 0, 0, source, reason};
    return DUL_NORMAL;
}

// Keeps only a pointer to the fragment, which must stay valid until it is sent. pdvLength adds the
// context ID and header bytes, and the PDU length also adds the 4-byte PDV length field: 100 bytes
// give 102 and 106.
CONDITION constructDataPDU(const void* fragment, uint32_t length, DUL_DATAPDV type,
                           uint8_t contextID, int last, PRV_DataPDU* pdu) {
    // Bit 0 marks a command and bit 1 the last fragment: the last command fragment gets 0x03, a
    // data fragment with more to come 0x00.
    uint8_t header = 0;
    if (type == DUL_PDV_COMMAND) header |= 0x01;
    if (last) header |= 0x02;
    *pdu = PRV_DataPDU{DUL_TYPEDATA, 0, length + 6, length + 2, contextID, header, fragment};
    return DUL_NORMAL;
}
