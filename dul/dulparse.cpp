// Parser of received A-ASSOCIATE-RQ and -AC PDUs into the PDU record.
// Lenient where peers rely on it (protocol versions with bit 0 set, unknown
// items skipped), strict on every length: nothing is read past its PDU or
// item, and no value is kept that its field cannot hold.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dul/dulcond.h"
#include "dul/dulstructures.h"

namespace {

// Bounded big-endian reader over the bytes of one PDU or item.
class Cursor {
  public:
    // Only a view is kept, so the buffer behind it must outlive the cursor and all cursors split
    // off from it.
    explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}

    size_t remaining() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    // Like all the readers here, it either consumes its bytes and returns true, or returns false
    // and leaves both the cursor and the output untouched. A caller can therefore still report
    // remaining() correctly after a failure.
    bool u8(uint8_t* v) {
        if (bytes_.size() < 1) return false;
        *v = std::to_integer<uint8_t>(bytes_[0]);
        bytes_ = bytes_.subspan(1);
        return true;
    }
    // High byte first, whatever the byte order of the host: 01 02 gives 0x0102, that is 258.
    bool u16(uint16_t* v) {
        if (bytes_.size() < 2) return false;
        *v = static_cast<uint16_t>(std::to_integer<unsigned>(bytes_[0]) << 8 |
                                   std::to_integer<unsigned>(bytes_[1]));
        bytes_ = bytes_.subspan(2);
        return true;
    }
    bool u32(uint32_t* v) {
        if (bytes_.size() < 4) return false;
        // Collected in a local by shifting in one byte at a time, most significant first: 00 00 40
        // 00 becomes 16384.
        uint32_t r = 0;
        for (int i = 0; i < 4; ++i)
            r = r << 8 | std::to_integer<uint32_t>(bytes_[i]);
        *v = r;
        bytes_ = bytes_.subspan(4);
        return true;
    }
    bool copy(void* out, size_t n) {
        if (bytes_.size() < n) return false;
        // An empty span may carry a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(out, bytes_.data(), n);
        bytes_ = bytes_.subspan(n);
        return true;
    }
    // Splits off the next n bytes as a cursor of their own.
    bool take(size_t n, Cursor* part) {
        // Because the part is bounded by n, a parser working on it cannot run into the next item,
        // and the parent is already past the item however much of the part gets read.
        if (bytes_.size() < n) return false;
        *part = Cursor(bytes_.first(n));
        bytes_ = bytes_.subspan(n);
        return true;
    }
    // Type of the next item without consuming it.
    bool peek(uint8_t* type) const {
        if (bytes_.empty()) return false;
        *type = std::to_integer<uint8_t>(bytes_[0]);
        return true;
    }

  private:
    // The unread rest; it shrinks from the front as values are consumed.
    std::span<const std::byte> bytes_;
};

// An item that does not fit what remains of its PDU or item, or a value
// longer than its field.
CONDITION pushLength(size_t length, size_t limit, const char* routine) {
    // The casts lose nothing: the lengths passed in come from 16-bit fields, small constants or
    // what remains of a PDU whose length is itself 32 bits.
    return DULPRV_pushIllegalPDULength(uint32_t(length), uint32_t(limit), routine);
}

// Reads the next item head and splits off its body; total = length + 4.
CONDITION takeItem(Cursor& c, uint8_t* type, Cursor* body, uint32_t* total, const char* routine) {
    // Precondition for the three unchecked reads below: type, reserved byte and length take 1 + 1
    // + 2 = 4 bytes, and the size test covers them all.
    uint8_t reserved = 0;
    uint16_t length = 0;
    if (c.remaining() < DUL_ITEM_HEAD) return pushLength(DUL_ITEM_HEAD, c.remaining(), routine);
    c.u8(type);
    c.u8(&reserved);
    c.u16(&length);
    // The head is already consumed here, so the reported limit is what is left for the body: a
    // length of 10 with 6 bytes left is reported as 10 against 6.
    if (!c.take(length, body)) return pushLength(length, c.remaining(), routine);
    *total = uint32_t{length} + DUL_ITEM_HEAD;
    // The sum is formed in 32 bits, since a body of 65535 bytes plus its head would not fit in 16.
    return DUL_NORMAL;
}

// Serves every item whose body is plain text, the implementation version name included. The data
// field must hold DUL_LEN_UID characters plus the terminator. If an item occurs twice, the later
// one replaces the earlier, and the terminator hides any leftover of a longer value.
CONDITION parseUIDItem(PRV_UIDItem* item, Cursor& c, uint32_t* total) {
    Cursor body({});
    CONDITION cond = takeItem(c, &item->type, &body, total, "parseUIDItem");
    if (cond != DUL_NORMAL) return cond;
    // Has to come before the copy, because the item length may be up to 65535 while the field is
    // fixed.
    if (body.remaining() > DUL_LEN_UID)
        return pushLength(body.remaining(), DUL_LEN_UID, "parseUIDItem");
    item->rsv1 = 0;
    item->length = static_cast<uint16_t>(body.remaining());
    body.copy(item->data, item->length);
    item->data[item->length] = '\0';
    return DUL_NORMAL;
}

CONDITION parseMaxLengthItem(PRV_MaxLengthItem* item, Cursor& c, uint32_t* total) {
    Cursor body({});
    CONDITION cond = takeItem(c, &item->type, &body, total, "parseMaxLengthItem");
    if (cond != DUL_NORMAL) return cond;
    item->length = static_cast<uint16_t>(body.remaining());
    // A body shorter than 4 bytes is an error; one that is longer is accepted and the surplus
    // ignored, since takeItem has already moved the outer cursor past it.
    if (!body.u32(&item->maxLength)) return pushLength(4, item->length, "parseMaxLengthItem");
    return DUL_NORMAL;
}

CONDITION parseRoleItem(PRV_SCUSCPRole* role, Cursor& c, uint32_t* total) {
    const char* routine = "parseRoleItem";
    Cursor body({});
    CONDITION cond = takeItem(c, &role->type, &body, total, routine);
    if (cond != DUL_NORMAL) return cond;
    role->length = static_cast<uint16_t>(body.remaining());
    uint16_t uidLength = 0;
    // A second length nested inside the item: the UID has its own 16-bit count, which must agree
    // with both the field size and the bytes that really remain.
    if (!body.u16(&uidLength)) return pushLength(2, body.remaining(), routine);
    if (uidLength > DUL_LEN_UID) return pushLength(uidLength, DUL_LEN_UID, routine);
    // The UID is followed by one byte for each role. The length reported on failure counts the
    // whole need, 2 for the UID length and 2 for the roles, so a UID of 20 characters needs an
    // item of 24 bytes.
    if (!body.copy(role->SOPClassUID, uidLength) || !body.u8(&role->SCURole) ||
        !body.u8(&role->SCPRole))
        return pushLength(size_t{uidLength} + 4, role->length, routine);
    role->SOPClassUID[uidLength] = '\0';
    return DUL_NORMAL; // bytes after the role bytes are covered by the item length
}

// Checks the length as strictly as for a known item, so an unknown type is tolerated but a bad
// length in it still fails the PDU.
CONDITION skipItem(Cursor& c, uint32_t* total, const char* routine) {
    uint8_t type = 0;
    Cursor body({});
    return takeItem(c, &type, &body, total, routine);
}

CONDITION parseTransferSyntax(PRV_PresentationContextItem* pc, Cursor& c, uint32_t* total) {
    const char* routine = "parsePresentationContext";
    // Owns the item until the list has it, so each early return frees it.
    std::unique_ptr<PRV_UIDItem, DULPRV_Free> ts(DULPRV_allocCleared<PRV_UIDItem>());
    if (!ts) return DULPRV_pushMallocFailed(routine, sizeof(PRV_UIDItem));
    CONDITION cond = parseUIDItem(ts.get(), c, total);
    if (cond != DUL_NORMAL) return cond;
    if (LST_Enqueue(&pc->transferSyntaxList, ts.get()) != LST_NORMAL)
        return DULPRV_pushListError(routine);
    // The list now refers to the item; without the release it would be freed on return and leave
    // the list with a dangling pointer.
    ts.release();
    return DUL_NORMAL;
}

// The list is created before anything is read, and on failure it is left in place:
// parseContextItem, the caller, frees it together with the syntaxes already queued.
CONDITION parsePresentationContext(uint8_t type, PRV_PresentationContextItem* pc, Cursor& c,
                                   uint32_t* total) {
    const char* routine = "parsePresentationContext";
    pc->transferSyntaxList = LST_Create();
    if (pc->transferSyntaxList == nullptr) return DULPRV_pushListCreateFailed(routine);
    Cursor body({});
    CONDITION cond = takeItem(c, &pc->type, &body, total, routine);
    if (cond != DUL_NORMAL) return cond;
    pc->length = static_cast<uint16_t>(body.remaining());
    // Four fixed bytes come before the sub-items. The result byte has a meaning in an AC item
    // only, so the test below also looks at the type.
    if (!body.u8(&pc->contextID) || !body.u8(&pc->rsv2) || !body.u8(&pc->result) ||
        !body.u8(&pc->rsv3))
        return pushLength(4, pc->length, routine);
    // A context the acceptor did not accept carries nothing we read.
    if (type == DUL_TYPEPRESENTATIONCONTEXTAC && pc->result != DUL_PRESENTATION_ACCEPT)
        return DUL_NORMAL;

    // Each pass consumes at least a 4-byte head or ends in an error, so the loop terminates even
    // for items with an empty body. An empty list of sub-items is accepted here.
    while (cond == DUL_NORMAL && !body.empty()) {
        uint8_t subType = 0;
        uint32_t size = 0;
        body.peek(&subType);
        if (subType == DUL_TYPEABSTRACTSYNTAX)
            cond = parseUIDItem(&pc->abstractSyntax, body, &size);
        else if (subType == DUL_TYPETRANSFERSYNTAX)
            cond = parseTransferSyntax(pc, body, &size);
        else
            cond = skipItem(body, &size, routine);
    }
    return cond;
}

// Follows the same ownership pattern as parseTransferSyntax: parse completely, enqueue, then let
// go.
CONDITION parseRole(PRV_UserInfoItem* user, Cursor& c, uint32_t* total) {
    const char* routine = "parseUserInfo";
    std::unique_ptr<PRV_SCUSCPRole, DULPRV_Free> role(DULPRV_allocCleared<PRV_SCUSCPRole>());
    if (!role) return DULPRV_pushMallocFailed(routine, sizeof(PRV_SCUSCPRole));
    CONDITION cond = parseRoleItem(role.get(), c, total);
    if (cond != DUL_NORMAL) return cond;
    if (LST_Enqueue(&user->SCUSCPRoleList, role.get()) != LST_NORMAL)
        return DULPRV_pushListError(routine);
    role.release();
    return DUL_NORMAL;
}

CONDITION parseUserInfoSubItem(PRV_UserInfoItem* user, Cursor& body, uint32_t* size) {
    const char* routine = "parseUserInfo";
    uint8_t subType = 0;
    // The caller's loop guarantees at least one byte, so the result of peek needs no check. The
    // type stays unread, because each parser called below takes the complete head itself.
    body.peek(&subType);
    switch (subType) {
    case DUL_TYPEMAXLENGTH:
        return parseMaxLengthItem(&user->maxLength, body, size);
    case DUL_TYPEIMPLEMENTATIONCLASSUID:
        return parseUIDItem(&user->implementationClassUID, body, size);
    case DUL_TYPESCUSCPROLE:
        return parseRole(user, body, size);
    case DUL_TYPEIMPLEMENTATIONVERSIONNAME: {
        // Parsed into a local first, because the shared item type admits up to DUL_LEN_UID
        // characters while this name has a tighter limit. The record is only changed once the
        // value has passed both checks.
        PRV_UIDItem version{};
        CONDITION cond = parseUIDItem(&version, body, size);
        if (cond != DUL_NORMAL) return cond;
        // The parameters keep 16 characters of a version name.
        if (version.length > DUL_LEN_VERSION)
            return pushLength(version.length, DUL_LEN_VERSION, routine);
        user->implementationVersionName = version;
        return DUL_NORMAL;
    }
    default: // 0x53 asynchronous operations window and anything unknown
        return skipItem(body, size, routine);
    }
}

// A repeated user information item would overwrite the single values and add its roles to the same
// list.
CONDITION parseUserInfo(PRV_UserInfoItem* user, Cursor& c, uint32_t* total) {
    Cursor body({});
    CONDITION cond = takeItem(c, &user->type, &body, total, "parseUserInfo");
    if (cond != DUL_NORMAL) return cond;
    user->length = static_cast<uint16_t>(body.remaining());
    while (cond == DUL_NORMAL && !body.empty()) {
        uint32_t size = 0;
        cond = parseUserInfoSubItem(user, body, &size);
    }
    return cond;
}

CONDITION parseContextItem(uint8_t type, PRV_AssociatePDU* assoc, Cursor& c, uint32_t* total) {
    const char* routine = "parseAssociate";
    std::unique_ptr<PRV_PresentationContextItem, DULPRV_Free> pc(
        DULPRV_allocCleared<PRV_PresentationContextItem>());
    if (!pc) return DULPRV_pushMallocFailed(routine, sizeof(PRV_PresentationContextItem));
    CONDITION cond = parsePresentationContext(type, pc.get(), c, total);
    // Enqueued only after the whole context has been parsed, so the record's list never contains a
    // half-read one.
    if (cond == DUL_NORMAL && LST_Enqueue(&assoc->presentationCtxList, pc.get()) != LST_NORMAL)
        cond = DULPRV_pushListError(routine);
    if (cond != DUL_NORMAL) {
        DULPRV_freeItems(&pc->transferSyntaxList); // not in the record: free it here
        return cond;
    }
    pc.release();
    return DUL_NORMAL;
}

// Bytes 6-73: protocol version, reserved, both titles, 32 reserved bytes.
CONDITION parseFixedPart(PRV_AssociatePDU* assoc, Cursor& c) {
    // The part is 2 + 2 + 16 + 16 + 32 = 68 bytes. A PDU that ends within it is reported as
    // ill-formed, not as an item length error, since no item has begun yet.
    if (!c.u16(&assoc->protocol))
        return COND_PushCondition(DUL_ILL_FORMED_PDU, DUL_Message(DUL_ILL_FORMED_PDU), assoc->type);
    // Only bit 0 counts: 0x0003 is accepted and 0x0002 is refused.
    if ((assoc->protocol & 0x0001) == 0)
        return COND_PushCondition(DUL_UNSUPPORTED_PROTOCOL, DUL_Message(DUL_UNSUPPORTED_PROTOCOL),
                                  assoc->protocol, 1, "parseAssociate");
    if (!c.copy(assoc->rsv2, 2) || !c.copy(assoc->calledAPTitle, DUL_LEN_TITLE) ||
        !c.copy(assoc->callingAPTitle, DUL_LEN_TITLE) || !c.copy(assoc->rsv3, 32))
        return COND_PushCondition(DUL_ILL_FORMED_PDU, DUL_Message(DUL_ILL_FORMED_PDU), assoc->type);
    // The titles arrive at a fixed width without a terminator, so they must be terminated before
    // trimBlanks can measure them.
    assoc->calledAPTitle[DUL_LEN_TITLE] = '\0';
    assoc->callingAPTitle[DUL_LEN_TITLE] = '\0';
    trimBlanks(assoc->calledAPTitle);
    trimBlanks(assoc->callingAPTitle);
    return DUL_NORMAL;
}

// Items may come in any order. Both context types are accepted whatever the PDU type is, and the
// type is passed on because it decides whether the result byte is examined. The first error ends
// the loop, with earlier items left in the record.
CONDITION parseItems(PRV_AssociatePDU* assoc, Cursor& c) {
    CONDITION cond = DUL_NORMAL;
    while (cond == DUL_NORMAL && !c.empty()) {
        uint8_t type = 0;
        uint32_t size = 0;
        c.peek(&type);
        switch (type) {
        case DUL_TYPEAPPLICATIONCONTEXT:
            cond = parseUIDItem(&assoc->applicationContext, c, &size);
            break;
        case DUL_TYPEPRESENTATIONCONTEXTRQ:
        case DUL_TYPEPRESENTATIONCONTEXTAC:
            cond = parseContextItem(type, assoc, c, &size);
            break;
        case DUL_TYPEUSERINFO:
            cond = parseUserInfo(&assoc->userInfo, c, &size);
            break;
        default:
            cond = skipItem(c, &size, "parseAssociate");
            break;
        }
    }
    return cond;
}

} // namespace

// Removes trailing blanks in place and leaves leading ones alone; a text of blanks only becomes
// empty. Testing n first keeps the index from going below zero.
void trimBlanks(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ')
        text[--n] = '\0';
}

CONDITION parseAssociate(std::span<const std::byte> pdu, uint32_t pduLength,
                         PRV_AssociatePDU* assoc) {
    // Old contents are dropped without being freed, so the record must not still own lists from an
    // earlier parse.
    std::memset(assoc, 0, sizeof *assoc);
    // After a failure the record keeps whatever had been queued by then; nothing is released in
    // this function, so the lists remain with the record's owner.
    assoc->presentationCtxList = LST_Create();
    assoc->userInfo.SCUSCPRoleList = LST_Create();
    if (assoc->presentationCtxList == nullptr || assoc->userInfo.SCUSCPRoleList == nullptr)
        return DULPRV_pushListCreateFailed("parseAssociate");
    // The order matters: with fewer bytes than a head the unsigned subtraction would wrap to a
    // huge value and the second test would pass.
    if (pdu.size() < DUL_PDU_HEAD || pdu.size() - DUL_PDU_HEAD < pduLength)
        return DULPRV_pushCodingError("buffer shorter than the PDU in parseAssociate");

    Cursor head(pdu.first(DUL_PDU_HEAD));
    head.u8(&assoc->type);
    head.u8(&assoc->rsv1);
    head.u32(&assoc->length);
    // The body is bounded by the caller's pduLength, which was checked against the buffer above;
    // the length field from the head is stored but not used as a limit.
    Cursor c(pdu.subspan(DUL_PDU_HEAD, pduLength));
    CONDITION cond = parseFixedPart(assoc, c);
    // The items start where the fixed part ends, on the same cursor, so they can only be read
    // after it has succeeded.
    if (cond == DUL_NORMAL) cond = parseItems(assoc, c);
    if (DULPRV_stateMachineTrace) std::fflush(stdout);
    return cond;
}
