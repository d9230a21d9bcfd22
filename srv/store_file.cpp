// Part-10 meta headers: read from a file that is to be sent, to learn its
// UIDs, its transfer syntax and where its data set begins; written ahead of
// the data set bytes of a received instance.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "srv/store.h"

namespace {

// Converts between the bytes at the head of a part-10 file and the few values a C-STORE needs from
// them. For reading, a bounds-checked cursor starts behind the 132 bytes of preamble and prefix
// and walks the explicit VR elements until the group changes; where it stops becomes the data set
// offset. For writing, the elements are built first, so that their total size can go into the
// group length element placed ahead of them. Both directions use the same table to choose between
// a 16-bit and a 32-bit length field.
constexpr size_t preambleLength = 128;
constexpr uint16_t metaGroup = 0x0002;

// Bounded little endian reader over the file's first bytes.
class Cursor {
  public:
    explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t position() const { return at_; }
    size_t remaining() const { return bytes_.size() - at_; }
    bool u16(uint16_t* v) {
        // A failed read leaves at_ where it was, and at_ never passes the size, so remaining()
        // cannot wrap below zero.
        if (remaining() < 2) return false;
        *v = uint16_t(bytes_[at_] | bytes_[at_ + 1] << 8);
        at_ += 2;
        return true;
    }
    // Each byte is widened to uint32_t before its shift, since a top byte of 0x80 or more shifted
    // by 24 would not fit a signed int.
    bool u32(uint32_t* v) {
        if (remaining() < 4) return false;
        *v = uint32_t(bytes_[at_]) | uint32_t(bytes_[at_ + 1]) << 8 |
             uint32_t(bytes_[at_ + 2]) << 16 | uint32_t(bytes_[at_ + 3]) << 24;
        at_ += 4;
        return true;
    }
    // Hands out a view into the file's bytes, not a copy, so *out lasts only as long as they do.
    // Comparing n with what remains, instead of at_ + n with the size, keeps a huge length from
    // overflowing the sum.
    bool take(size_t n, std::span<const uint8_t>* out) {
        if (remaining() < n) return false;
        *out = bytes_.subspan(at_, n);
        at_ += n;
        return true;
    }
    bool peekGroup(uint16_t* group) const {
        if (remaining() < 2) return false;
        *group = uint16_t(bytes_[at_] | bytes_[at_ + 1] << 8);
        return true;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Explicit VR representations with a reserved word and a 32-bit length.
bool longForm(const char vr[2]) {
    static constexpr const char* codes[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                            "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* code : codes)
        if (vr[0] == code[0] && vr[1] == code[1]) return true;
    return false;
}

// A UID value without its padding; false when it does not fit.
bool copyUID(std::span<const uint8_t> value, char* out, size_t size) {
    size_t n = value.size();
    while (n > 0 && (value[n - 1] == 0 || value[n - 1] == ' '))
        n--;
    // size counts the terminator: a buffer of 65 takes 64 characters.
    if (n >= size) return false;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return true;
}

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

// One explicit VR little endian element of group 0002, padded to even
// length with pad.
void putElement(std::vector<uint8_t>& out, uint16_t element, const char* vr, std::string_view value,
                char pad) {
    // The length field counts the pad byte: a value of 17 bytes is written as 18, and a reader
    // steps over both together.
    size_t length = value.size() + (value.size() % 2);
    putU16(out, metaGroup);
    putU16(out, element);
    out.push_back(uint8_t(vr[0]));
    out.push_back(uint8_t(vr[1]));
    if (longForm(vr)) {
        putU16(out, 0);
        putU32(out, uint32_t(length));
    } else {
        putU16(out, uint16_t(length));
    }
    out.insert(out.end(), value.begin(), value.end());
    if (length > value.size()) out.push_back(uint8_t(pad));
}

} // namespace

// Fills *meta as the elements go by, so after a false return it can still hold UIDs read before
// the error. A missing transfer syntax is an error, whereas absent class and instance UIDs just
// stay empty.
bool SRVPRV_ParseMeta(std::span<const uint8_t> bytes, bool wholeFile, SRVPRV_FileMeta* meta,
                      const char** why) {
    *meta = SRVPRV_FileMeta{};
    if (bytes.size() < preambleLength + 4) {
        *why = "too short for a DICOM file";
        return false;
    }
    if (std::memcmp(bytes.data() + preambleLength, "DICM", 4) != 0) {
        *why = "no DICM prefix at byte 128";
        return false;
    }
    Cursor c(bytes.subspan(preambleLength + 4));
    for (;;) {
        uint16_t group = 0;
        // Fewer than two bytes are left. With the whole file given, none left is a proper end and
        // one stray byte means a cut file; with only its first part given, the group may go on
        // beyond the bytes.
        if (!c.peekGroup(&group)) {
            if (!wholeFile || c.remaining() != 0) {
                *why = wholeFile ? "meta header cut short" : "meta header too long";
                return false;
            }
            break; // a file of nothing but its meta header
        }
        // Peeking has not moved the cursor, so it stands on the first byte of the data set. The
        // value of the group length element is not consulted for this.
        if (group != metaGroup) break;
        uint16_t element = 0;
        std::span<const uint8_t> vr, value;
        uint32_t length = 0;
        c.u16(&group);
        bool ok = c.u16(&element) && c.take(2, &vr);
        char code[2] = {ok ? char(vr[0]) : '\0', ok ? char(vr[1]) : '\0'};
        // Implicit VR has the length in this place: a length of 4 gives the bytes 04 00, which are
        // not capital letters.
        if (ok && (code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z')) {
            *why = "meta header not in explicit VR";
            return false;
        }
        if (ok && longForm(code)) {
            uint16_t reserved = 0;
            ok = c.u16(&reserved) && c.u32(&length);
        } else if (ok) {
            uint16_t shortLength = 0;
            ok = c.u16(&shortLength);
            length = shortLength;
        }
        // Tested before take(), which would otherwise report this length as a header cut short or
        // too long.
        if (ok && length == 0xFFFFFFFF) {
            *why = "undefined length in the meta header";
            return false;
        }
        if (!ok || !c.take(length, &value)) {
            *why = wholeFile ? "meta header cut short" : "meta header too long";
            return false;
        }
        bool fits = true;
        if (element == 0x0002)
            fits = copyUID(value, meta->classUID, sizeof meta->classUID);
        else if (element == 0x0003)
            fits = copyUID(value, meta->instanceUID, sizeof meta->instanceUID);
        else if (element == 0x0010)
            fits = copyUID(value, meta->transferSyntax, sizeof meta->transferSyntax);
        if (!fits) {
            *why = "UID longer than 64 characters in the meta header";
            return false;
        }
    }
    if (meta->transferSyntax[0] == '\0') {
        *why = "no transfer syntax in the meta header";
        return false;
    }
    meta->dataSetOffset = preambleLength + 4 + c.position();
    return true;
}

std::vector<uint8_t> SRVPRV_MetaHeader(const char* classUID, const char* instanceUID,
                                       const char* transferSyntax) {
    std::vector<uint8_t> group;
    // The size is given because the value begins with a zero byte, at which a plain string would
    // end. OB takes the long form, so this element is 12 + 2 = 14 bytes.
    putElement(group, 0x0001, "OB", std::string_view("\0\1", 2), '\0');
    putElement(group, 0x0002, "UI", classUID, '\0');
    putElement(group, 0x0003, "UI", instanceUID, '\0');
    putElement(group, 0x0010, "UI", transferSyntax, '\0');
    putElement(group, 0x0012, "UI", SRV_IMPLEMENTATION_CLASS_UID, '\0');
    putElement(group, 0x0013, "SH", SRV_IMPLEMENTATION_VERSION, ' ');

    std::vector<uint8_t> head{'D', 'I', 'C', 'M'};
    // (0002,0000) UL: the bytes of the group that follow it
    putU16(head, metaGroup);
    putU16(head, 0x0000);
    head.insert(head.end(), {'U', 'L'});
    putU16(head, 4);
    // This element is itself 12 bytes long and not counted, so the data set starts at 132 + 12 +
    // group.size(), the offset SRVPRV_ParseMeta finds again.
    putU32(head, uint32_t(group.size()));
    // Made at its final size: growing the zero preamble trips a false
    // -Warray-bounds of GCC 12 at -O3.
    std::vector<uint8_t> out(preambleLength + head.size() + group.size(), 0);
    auto next = std::copy(head.begin(), head.end(), out.begin() + preambleLength);
    std::copy(group.begin(), group.end(), next);
    return out;
}
