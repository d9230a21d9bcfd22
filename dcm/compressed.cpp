// Encapsulated Pixel Data handed to a caller function item by item: first the
// basic offset table, then each fragment in pieces of the caller's buffer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dcm/dcmprivate.h"

namespace {

constexpr char routine[] = "DCM_GetCompressedValue";

uint32_t decode32(const unsigned char* p, bool big) {
    return big ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
               : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

uint16_t decode16(const unsigned char* p, bool big) {
    return static_cast<uint16_t>(big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
}

// The element's bytes: in memory when the object was imported from a
// buffer, otherwise in the object's file or stream at the element's offset.
class ItemSource {
  public:
    ItemSource(DCM_ObjectRecord* obj, const DCM_ElementItem* e) : obj_(obj), e_(e) {}

    // The caller has checked n against what the element holds.
    CONDITION read(void* out, uint32_t n) {
        if (e_->element.value != nullptr) {
            std::memcpy(out, static_cast<const unsigned char*>(e_->element.value) + pos_, n);
        } else {
            uint32_t got = 0;
            if (PRV_ReadStoredBytes(obj_, e_->fileOffset + pos_, out, n, &got) != DCM_NORMAL)
                return PRV_Push(DCM_FILE_ACCESS_FAILED, obj_->fileName, routine);
        }
        pos_ += n;
        return DCM_NORMAL;
    }

  private:
    DCM_ObjectRecord* obj_;
    const DCM_ElementItem* e_;
    uint32_t pos_ = 0;
};

class Delivery {
  public:
    Delivery(DCM_ObjectRecord* obj, const DCM_ElementItem* e, unsigned char* buffer,
             uint32_t bufferLength, DCM_CompressedCallback callback, void* ctx)
        : source_(obj, e), big_(e->byteOrder == DCM_ORDER_BIG), remaining_(e->consumedLength),
          buffer_(buffer), bufferLength_(bufferLength), callback_(callback), ctx_(ctx) {}

    CONDITION run() {
        bool first = true;
        while (remaining_ != 0) {
            uint32_t length = 0;
            CONDITION cond = readItemHeader(&length);
            if (cond == DCM_NORMAL) cond = first ? offsetTable(length) : fragment(length);
            if (cond != DCM_NORMAL) return cond;
            first = false;
            index_++;
        }
        callback_(buffer_, 0, index_, 0, 1, ctx_);
        return DCM_NORMAL;
    }

  private:
    // Tag and 32-bit length of the next item; its bytes must lie inside the element.
    CONDITION readItemHeader(uint32_t* length) {
        if (remaining_ < 8)
            return PRV_Push(DCM_ILLEGAL_STREAM_LENGTH, static_cast<long>(remaining_), routine);
        unsigned char head[8];
        CONDITION cond = source_.read(head, sizeof head);
        if (cond != DCM_NORMAL) return cond;
        remaining_ -= 8;
        *length = decode32(head + 4, big_);
        if (*length > remaining_)
            return PRV_Push(DCM_ELEMENT_TOO_LONG, decode16(head, big_), decode16(head + 2, big_),
                            static_cast<long>(*length), static_cast<long>(remaining_), routine);
        remaining_ -= *length;
        return DCM_NORMAL;
    }

    // Entries are handed over (and matched) in host order.
    CONDITION offsetTable(uint32_t length) {
        if (length == 0) {
            fragmentOffset_ = 0xFFFFFFFF; // no fragment ever matches an entry
            return DCM_NORMAL;
        }
        // The length comes from the input: the table grows only as its bytes
        // arrive, so a length the file or stream cannot back fails cleanly.
        constexpr uint32_t piece = 1u << 20;
        for (uint32_t done = 0; done < length;) {
            uint32_t n = std::min(piece, length - done);
            auto* grown = static_cast<unsigned char*>(PRV_realloc(table_.get(), done + n));
            if (grown == nullptr)
                return PRV_Push(DCM_MALLOC_FAILED, static_cast<long>(done + n), routine);
            (void)table_.release();
            table_.reset(grown);
            CONDITION cond = source_.read(table_.get() + done, n);
            if (cond != DCM_NORMAL) return cond;
            done += n;
        }
        entries_ = length / 4;
        for (uint32_t i = 0; i < entries_; i++) {
            uint32_t v = decode32(table_.get() + 4 * i, big_);
            std::memcpy(table_.get() + 4 * i, &v, 4);
        }
        callback_(table_.get(), length, index_, 1, 0, ctx_);
        fragmentOffset_ = 0;
        return DCM_NORMAL;
    }

    CONDITION fragment(uint32_t length) {
        int previous = index_;
        for (uint32_t i = 0; i < entries_; i++) {
            uint32_t entry;
            std::memcpy(&entry, table_.get() + 4 * i, 4);
            if (entry == fragmentOffset_) index_ = static_cast<int>(i) + 1;
        }
        uint32_t left = length;
        do {
            uint32_t piece = left < bufferLength_ ? left : bufferLength_;
            CONDITION cond = source_.read(buffer_, piece);
            if (cond != DCM_NORMAL) return cond;
            callback_(buffer_, piece, index_, index_ != previous ? 1 : 0, 0, ctx_);
            previous = index_;
            left -= piece;
        } while (left != 0);
        fragmentOffset_ += 8 + length;
        return DCM_NORMAL;
    }

    ItemSource source_;
    bool big_;
    uint32_t remaining_;
    unsigned char* buffer_;
    uint32_t bufferLength_;
    DCM_CompressedCallback callback_;
    void* ctx_;
    int index_ = 0;
    PRV_Owned<unsigned char> table_;
    uint32_t entries_ = 0;
    uint32_t fragmentOffset_ = 0;
};

} // namespace

CONDITION DCM_GetCompressedValue(DCM_Object* object, DCM_Tag tag, void* buffer,
                                 uint32_t bufferLength, DCM_CompressedCallback callback,
                                 void* ctx) {
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    const DCM_ElementItem* e = PRV_FindElement(*object, tag);
    if (e == nullptr)
        return PRV_Push(DCM_ELEMENT_NOT_FOUND, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag), routine);
    if (callback == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    // An empty buffer could never carry a fragment forward.
    if (buffer == nullptr || bufferLength == 0)
        return PRV_Push(DCM_EXPORT_BUFFER_TOO_SHORT, static_cast<int>(bufferLength), routine);
    Delivery delivery(*object, e, static_cast<unsigned char*>(buffer), bufferLength, callback, ctx);
    return delivery.run();
}
