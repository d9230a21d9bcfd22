// Sending every PDU kind over the association's socket.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "dul/dulprivate.h"
#include "dul/dultls.h"

namespace {

// Sends every byte of the pieces: short sends are continued, interrupted
// calls retried, and a peer that has gone away is an error, not a signal.
bool sendAll(DUL_AssociationRecord* association, iovec* pieces, int count) {
    if (association->tls != nullptr) return DULPRV_tlsWrite(association, pieces, count);
    int sock = association->connection;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = size_t(count);
        ssize_t sent = ::sendmsg(sock, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        size_t done = size_t(sent);
        // Drops the pieces that went out whole and trims the one cut short, in the caller's own
        // array, which is spent afterwards. For pieces of 12 and 100 bytes with 50 sent, the first
        // is dropped, done falls to 38, and the second starts 38 bytes further on with 62 left.
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return true;
}

// The const_cast is needed because iovec has no const form; the bytes are only read. A length of 0
// passes no piece and so succeeds without sending.
bool sendBytes(DUL_AssociationRecord* association, const void* data, size_t length) {
    iovec piece{const_cast<void*>(data), length};
    return sendAll(association, &piece, length > 0 ? 1 : 0);
}

CONDITION ioError(const char* routine) {
    return DULPRV_push(DUL_TCP_IO_ERROR, DULPRV_errorText(), routine);
}

// Builds, streams and sends an A-ASSOCIATE-RQ (type 1) or -AC.
CONDITION sendAssociate(const DUL_AssociationParameters* params, uint8_t type,
                        DUL_AssociationRecord* association, const char* routine,
                        const char* ioRoutine) {
    PRV_OwnedAssociatePDU pdu;
    CONDITION cond = constructAssociatePDU(params, type, pdu.get());
    if (cond != DUL_NORMAL) return cond;
    // The length field leaves out the PDU head, so its bytes are added here. Up to 4096 bytes are
    // built on the stack; anything larger goes to the heap, which allocated gives back on each
    // return.
    size_t size = size_t(pdu->length) + DUL_PDU_HEAD;
    unsigned char local[4096];
    std::unique_ptr<unsigned char, DULPRV_Free> allocated;
    unsigned char* buffer = local;
    if (size > sizeof local) {
        allocated.reset(static_cast<unsigned char*>(std::malloc(size)));
        if (!allocated) return DULPRV_push(DUL_MALLOC_FAILED, routine, int(size));
        buffer = allocated.get();
    }
    size_t written = 0;
    cond = streamAssociatePDU(pdu.get(), buffer, size, &written);
    if (cond != DUL_NORMAL) return cond;
    if (!sendBytes(association, buffer, written)) return ioError(ioRoutine);
    return DUL_NORMAL;
}

CONDITION sendShort(const PRV_ShortPDU& pdu, DUL_AssociationRecord* association,
                    const char* routine) {
    unsigned char buffer[64];
    size_t written = 0;
    CONDITION cond = streamRejectReleaseAbortPDU(&pdu, buffer, sizeof buffer, &written);
    if (cond != DUL_NORMAL) return cond;
    if (!sendBytes(association, buffer, written)) return ioError(routine);
    return DUL_NORMAL;
}

// P-DATA-TF PDUs gathered so that many go out in one call: each PDU's head
// beside its fragment, which is never copied.
class DataBatch {
  public:
    // Whoever adds PDUs must call flush at the end, as the destructor sends nothing. The fragments
    // are only pointed to, so their memory must stay unchanged until then.
    explicit DataBatch(DUL_AssociationRecord* association) : association_(association) {}
    CONDITION add(const PRV_DataPDU& pdu) {
        // A full batch is sent before the new PDU is placed, so the 33rd add sends the first 32,
        // and an error it returns can concern PDUs added long before.
        if (count_ == kPdus) {
            CONDITION cond = flush();
            if (cond != DUL_NORMAL) return cond;
        }
        unsigned char* head = heads_[count_];
        size_t written = 0;
        CONDITION cond = streamDataPDUHead(&pdu, head, DUL_DATA_PDU_HEAD, &written);
        if (cond != DUL_NORMAL) return cond;
        pieces_[pieceCount_++] = {head, written};
        // pdvLength counts 2 bytes that are already part of the head, so the fragment is pdvLength
        // - 2 long: 16380 stands for 16378 bytes of data. An empty fragment adds no piece.
        if (pdu.pdvLength > 2)
            pieces_[pieceCount_++] = {const_cast<void*>(pdu.data), pdu.pdvLength - 2};
        count_++;
        return DUL_NORMAL;
    }
    CONDITION flush() {
        bool sent = pieceCount_ == 0 || sendAll(association_, pieces_, pieceCount_);
        // The counts are cleared even when the send failed: sendAll may have altered the pieces by
        // then, so they cannot be sent again.
        count_ = pieceCount_ = 0;
        return sent ? DUL_NORMAL : ioError("writeDataPDU");
    }

  private:
    static constexpr int kPdus = 32;
    DUL_AssociationRecord* association_;
    unsigned char heads_[kPdus][DUL_DATA_PDU_HEAD];
    // Room for the worst case, a head and a fragment for each of the 32 PDUs.
    iovec pieces_[2 * kPdus];
    int count_ = 0;
    int pieceCount_ = 0;
};

} // namespace

CONDITION sendAssociationRQTCP(DUL_NetworkRecord*, DUL_AssociationParameters* params,
                               DUL_AssociationRecord* association) {
    return sendAssociate(params, DUL_TYPEASSOCIATERQ, association, "sendAssociationRQTCP",
                         "requestAssociationTCP");
}

CONDITION ReplyAssociationTCP(DUL_NetworkRecord*, DUL_AssociationParameters* params,
                              DUL_AssociationRecord* association) {
    return sendAssociate(params, DUL_TYPEASSOCIATEAC, association, "ReplyAssociationTCP",
                         "ReplyAssociationTCP");
}

CONDITION sendAssociationRJTCP(DUL_NetworkRecord*, const DUL_RejectItems* items,
                               DUL_AssociationRecord* association) {
    PRV_ShortPDU pdu{};
    constructRejectPDU(items->result, items->source, items->reason, &pdu);
    return sendShort(pdu, association, "sendAssociationRJTCP");
}

CONDITION sendAbortTCP(const DUL_AbortItems* items, DUL_AssociationRecord* association) {
    PRV_ShortPDU pdu{};
    constructAbortPDU(items->source, items->reason, &pdu);
    return sendShort(pdu, association, "sendAbortTCP");
}

CONDITION sendReleaseRQTCP(DUL_AssociationRecord* association) {
    PRV_ShortPDU pdu{};
    constructReleaseRQPDU(&pdu);
    return sendShort(pdu, association, "sendReleaseRQTCP");
}

CONDITION sendReleaseRPTCP(DUL_AssociationRecord* association) {
    PRV_ShortPDU pdu{};
    constructReleaseRPPDU(&pdu);
    return sendShort(pdu, association, "sendReleaseRPTCP");
}

// One PDV per P-DATA-TF PDU, cut to the peer's maximum; a send limit below
// the 6 bytes of PDV overhead (0 among them) means no limit.
CONDITION sendPDataTCP(DUL_AssociationRecord* association, const DUL_PdvList* pdvs) {
    CONDITION cond = DUL_NORMAL;
    // The subtraction is unsigned: a limit of 16384 leaves 16378 data bytes for each PDU, while 0
    // wraps round to 4294967290.
    uint32_t maxChunk = association->sendLimit - 6u;
    DataBatch batch(association);
    for (uint32_t i = 0; i < pdvs->count && cond == DUL_NORMAL; ++i) {
        const DUL_Pdv& pdv = pdvs->pdvs[i];
        uint32_t remaining = pdv.length;
        const uint8_t* position = static_cast<const uint8_t*>(pdv.data);
        bool first = true;
        // The first flag lets an empty PDV through once, so that it still goes out as a PDU
        // without data and can carry its last mark.
        while ((first || remaining > 0) && cond == DUL_NORMAL) {
            first = false;
            uint32_t chunk = remaining < maxChunk ? remaining : maxChunk;
            // Only the final piece may be marked last, and only if the PDV is. With 16378 bytes at
            // most, 40000 bytes go as 16378, 16378 and 7244, and the mark is set on the third
            // alone.
            int last = (chunk == remaining && pdv.last) ? 1 : 0;
            PRV_DataPDU pdu{};
            constructDataPDU(position, chunk, pdv.type, pdv.contextID, last, &pdu);
            cond = batch.add(pdu);
            if (chunk > 0) position += chunk;
            remaining -= chunk;
        }
    }
    // Sends the PDUs still gathered. After an error they are dropped, though earlier batches may
    // already be on the wire.
    return cond == DUL_NORMAL ? batch.flush() : cond;
}
