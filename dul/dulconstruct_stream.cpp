// Streamers: PDU records to wire bytes (big-endian), and the release of a
// built record's lists.
#include <cstdlib>
#include <cstring>
#include <span>

#include "dul/dulcond.h"
#include "dul/dulstructures.h"

namespace {

// Bounded big-endian writer. Lengths of nested items are patched in from
// what was actually written, then compared with the builder's figure.
class Writer {
  public:
    // The span sets the hard limit for all writes. The Writer does not own the memory, so the
    // buffer must outlive it.
    explicit Writer(std::span<unsigned char> out) : out_(out) {}

    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v) {
        const unsigned char b[2] = {static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v)};
        put(b, 2);
    }
    void u32(uint32_t v) {
        const unsigned char b[4] = {
            static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        put(b, 4);
    }
    void bytes(const void* p, size_t n) { put(p, n); }
    void fill(unsigned char c, size_t n) {
        // A fill that does not fit writes nothing at all and leaves the position where it was.
        if (!room(n)) return;
        std::memset(out_.data() + pos_, c, n);
        pos_ += n;
    }
    // Overwrites n bytes at an earlier position (fields inside a fixed area).
    void at(size_t where, const void* p, size_t n) {
        // Only bytes already written can be replaced, and the position does not move. A range
        // reaching past the position is ignored without clearing ok().
        if (where + n <= pos_) std::memcpy(out_.data() + where, p, n);
    }
    void patch16(size_t where, uint32_t v) {
        const unsigned char b[2] = {static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v)};
        at(where, b, 2);
    }
    void patch32(size_t where, uint32_t v) {
        const unsigned char b[4] = {
            static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        at(where, b, 4);
    }
    size_t position() const { return pos_; }
    bool ok() const { return ok_; }

  private:
    // The failure is sticky: after one write that does not fit, later ones are dropped too, even
    // if they would fit, so callers need to test ok() only once at the end. pos_ never exceeds the
    // span's size, so the subtraction cannot wrap.
    bool room(size_t n) {
        if (!ok_ || n > out_.size() - pos_) ok_ = false;
        return ok_;
    }
    void put(const void* p, size_t n) {
        if (!room(n)) return;
        if (n) std::memcpy(out_.data() + pos_, p, n);
        pos_ += n;
    }

    std::span<unsigned char> out_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Writes an item head whose length is filled in by endItem.
size_t beginItem(Writer& w, uint8_t type) {
    // The returned offset is that of the type byte; endItem needs it to find the length field two
    // bytes further on.
    size_t start = w.position();
    w.u8(type);
    w.u8(0);
    w.u16(0);
    return start;
}

// Patches the item's length; false when it differs from the builder's.
bool endItem(Writer& w, size_t start, uint16_t expected) {
    // The length excludes the head: an item begun at 74 with the position now at 124 is 124 - 74 -
    // 4 = 46 bytes long, patched in at offset 76.
    size_t length = w.position() - start - DUL_ITEM_HEAD;
    w.patch16(start + 2, static_cast<uint32_t>(length));
    return length == expected;
}

// Takes the length from the record without checking it against the text, so item.length must be
// the value constructUIDItem set.
void writeUIDItem(Writer& w, const PRV_UIDItem& item) {
    w.u8(item.type);
    w.u8(0);
    w.u16(item.length);
    w.bytes(item.data, item.length);
}

// Writes the contexts in list order and reports the first failure. A PDU without contexts is
// refused here, although the builder lets one through.
CONDITION streamPresentationContext(Writer& w, LST_List* items) {
    const char* routine = "streamPresentationContext";
    if (items == nullptr || LST_Count(&items) == 0) return DULPRV_pushListError(routine);
    CONDITION cond = DUL_NORMAL;
    DULPRV_forEach<PRV_PresentationContextItem>(items, [&](const PRV_PresentationContextItem& pc) {
        if (cond != DUL_NORMAL) return;
        size_t start = beginItem(w, pc.type);
        w.u8(pc.contextID);
        w.u8(0);
        w.u8(pc.result);
        w.u8(0);
        // Length 0 marks an absent abstract syntax, as in an answer.
        if (pc.abstractSyntax.length != 0) writeUIDItem(w, pc.abstractSyntax);
        LST_List* ts = pc.transferSyntaxList;
        if (ts == nullptr || LST_Count(&ts) == 0) {
            cond = DULPRV_pushListError(routine);
            return;
        }
        DULPRV_forEach<PRV_UIDItem>(ts, [&](const PRV_UIDItem& item) {
            if (item.length != 0) writeUIDItem(w, item);
        });
        // A mismatch means that the builder and this function disagree on the layout, or that the
        // writer ran out of room.
        if (!endItem(w, start, pc.length))
            cond =
                DULPRV_pushCodingError("presentation context length in streamPresentationContext");
    });
    return cond;
}

bool streamUserInfo(Writer& w, const PRV_UserInfoItem& user) {
    size_t start = beginItem(w, user.type);
    w.u8(user.maxLength.type);
    w.u8(0);
    w.u16(user.maxLength.length);
    w.u32(user.maxLength.maxLength);
    writeUIDItem(w, user.implementationClassUID);
    if (user.implementationVersionName.length != 0) writeUIDItem(w, user.implementationVersionName);
    DULPRV_forEach<PRV_SCUSCPRole>(user.SCUSCPRoleList, [&](const PRV_SCUSCPRole& role) {
        // The UID field may be full and lack a terminator, so the search is bounded by its size.
        size_t uidLength = strnlen(role.SOPClassUID, sizeof role.SOPClassUID);
        size_t roleStart = beginItem(w, role.type);
        w.u16(static_cast<uint16_t>(uidLength));
        w.bytes(role.SOPClassUID, uidLength);
        w.u8(role.SCURole);
        w.u8(role.SCPRole);
        // The result is not used here: the builder summed these role lengths into user.length,
        // which the endItem below compares with the bytes written.
        endItem(w, roleStart, role.length);
    });
    return endItem(w, start, user.length);
}

} // namespace

// *written stays 0 unless the whole PDU was streamed and its length agreed with pdu->length; after
// an error the buffer may hold a partial PDU.
CONDITION streamAssociatePDU(const PRV_AssociatePDU* pdu, unsigned char* buffer, size_t capacity,
                             size_t* written) {
    *written = 0;
    size_t total = size_t{pdu->length} + DUL_PDU_HEAD;
    if (buffer == nullptr || capacity < total)
        return DULPRV_pushCodingError("buffer too short in streamAssociatePDU");
    // The span is cut to the computed total, not to capacity, so writing more than the builder
    // counted fails even in a larger buffer.
    Writer w({buffer, total});
    w.u8(pdu->type);
    w.u8(0);
    w.u32(0); // PDU length, patched below
    w.u16(pdu->protocol);
    w.u8(0);
    w.u8(0);
    // Both 16-byte title fields start as spaces, and the titles are then laid over them without
    // terminators, so short ones end up padded.
    w.fill(' ', 32);
    // The called title starts at 6 head bytes + 2 version bytes + 2 reserved = 10, and the calling
    // title 16 bytes later at 26. The 32 bytes end at 42, where the zero fill below begins.
    w.at(10, pdu->calledAPTitle, strnlen(pdu->calledAPTitle, DUL_LEN_TITLE));
    w.at(26, pdu->callingAPTitle, strnlen(pdu->callingAPTitle, DUL_LEN_TITLE));
    w.fill(0, 32);
    writeUIDItem(w, pdu->applicationContext);

    CONDITION cond = streamPresentationContext(w, pdu->presentationCtxList);
    if (cond != DUL_NORMAL) return cond;
    bool userInfoOk = streamUserInfo(w, pdu->userInfo);

    size_t length = w.position() - DUL_PDU_HEAD;
    // The PDU length field follows the type and a reserved byte, hence offset 2.
    w.patch32(2, static_cast<uint32_t>(length));
    if (!w.ok() || !userInfoOk || length != pdu->length)
        return DULPRV_pushCodingError("PDU length in streamAssociatePDU");
    *written = w.position();
    return DUL_NORMAL;
}

// Serves the four short PDU kinds, which share one 10-byte layout: a 6-byte head with length 4,
// then reserved, result, source and reason.
CONDITION streamRejectReleaseAbortPDU(const PRV_ShortPDU* pdu, unsigned char* buffer,
                                      size_t capacity, size_t* written) {
    *written = 0;
    if (buffer == nullptr || capacity < DUL_SHORT_PDU)
        return DULPRV_pushCodingError("buffer too short in streamRejectReleaseAbortPDU");
    Writer w({buffer, DUL_SHORT_PDU});
    w.u8(pdu->type);
    w.u8(0);
    w.u32(4);
    w.u8(0);
    w.u8(pdu->result);
    w.u8(pdu->source);
    w.u8(pdu->reason);
    *written = w.position();
    return DUL_NORMAL;
}

// Writes 12 bytes: the 6-byte PDU head, the 4-byte PDV length, the context ID and the control
// header. The fragment is not copied, yet both lengths count it, so its bytes must follow on the
// wire.
CONDITION streamDataPDUHead(const PRV_DataPDU* pdu, unsigned char* buffer, size_t capacity,
                            size_t* written) {
    *written = 0;
    if (buffer == nullptr || capacity < DUL_DATA_PDU_HEAD)
        return DULPRV_pushCodingError("buffer too short in streamDataPDUHead");
    Writer w({buffer, DUL_DATA_PDU_HEAD});
    w.u8(pdu->type);
    w.u8(0);
    w.u32(pdu->length);
    w.u32(pdu->pdvLength);
    w.u8(pdu->contextID);
    w.u8(pdu->messageControlHeader);
    *written = w.position();
    return DUL_NORMAL;
}

// Frees what the record owns, not the record itself. It also works on a partly built PDU, as the
// builder cleared it and creates its lists first.
void destroyAssociatePDU(PRV_AssociatePDU* pdu) {
    if (LST_List* items = pdu->presentationCtxList) {
        while (void* p = LST_Dequeue(&items)) {
            auto* pc = static_cast<PRV_PresentationContextItem*>(p);
            // The nested list must go before its item, because the item holds the only pointer to
            // it.
            DULPRV_freeItems(&pc->transferSyntaxList);
            std::free(pc);
        }
        LST_Destroy(&items);
        // Without this the record would keep a pointer to the destroyed list, and a second call
        // would walk it.
        pdu->presentationCtxList = nullptr;
    }
    DULPRV_freeItems(&pdu->userInfo.SCUSCPRoleList);
}
