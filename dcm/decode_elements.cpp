// Readers of one element: tag, representation and length, and value. Every
// declared length is checked against what remains before a byte is read or
// a byte of storage is allocated.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dcm/codec_decoder.h"

namespace codec {

namespace {

bool known(uint32_t size) {
    return size != UNKNOWN_SIZE;
}

// Values larger than this from a stream of unproven size are read in pieces,
// so storage grows only as bytes arrive.
constexpr uint32_t STREAM_PIECE = 1u << 20;

bool isContextTag(DCM_Tag tag) {
    switch (tag) {
    case DCM_MAKETAG(0x0028, 0x0106):
    case DCM_MAKETAG(0x0028, 0x0107):
    case DCM_MAKETAG(0x0028, 0x0108):
    case DCM_MAKETAG(0x0028, 0x0109):
    case DCM_MAKETAG(0x0028, 0x0110):
    case DCM_MAKETAG(0x0028, 0x0111):
    case DCM_MAKETAG(0x0028, 0x1201):
    case DCM_MAKETAG(0x0028, 0x1202):
    case DCM_MAKETAG(0x0028, 0x1203):
    case DCM_MAKETAG(0x0028, 0x3002):
    case DCM_MAKETAG(0x0028, 0x3006):
        return true;
    default:
        return false;
    }
}

void resolveContextVR(const DCM_ObjectRecord* object, DCM_ElementSpec* spec) {
    if (spec->representation != DCM_CTX) return;
    if (isContextTag(spec->tag))
        spec->representation = object->pixelRepresentation == 1 ? DCM_SS : DCM_US;
    else if (spec->tag == WAVEFORM_DATA && std::strcmp(object->waveformInterpretation, "SS") == 0)
        spec->representation = DCM_SS;
}

// What the dictionary says of a tag, as the last decodings on this thread
// looked it up: a search's responses repeat the same few tags, and the
// dictionary never changes.
struct Lookup {
    DCM_Tag tag;
    bool filled;
    DCM_Vr representation;
    char description[sizeof DCM_ElementSpec::description];
};
constexpr unsigned LOOKUP_SLOTS = 64;
thread_local Lookup lookups[LOOKUP_SLOTS];

const Lookup& lookUpTag(DCM_Tag tag) {
    Lookup& slot = lookups[(tag * 0x9E3779B1u) >> 26];
    static_assert(LOOKUP_SLOTS == 1u << (32 - 26), "the hash picks one of the slots");
    if (slot.filled && slot.tag == tag) return slot;
    DCM_ElementSpec probe{};
    probe.tag = tag;
    if (!PRV_LookupElement(&probe)) probe.representation = DCM_UK;
    slot.tag = tag;
    slot.filled = true;
    slot.representation = probe.representation;
    std::memcpy(slot.description, probe.description, sizeof slot.description);
    return slot;
}

// spec arrives cleared but for its tag.
void lookUp(DCM_ObjectRecord* object, DCM_ElementSpec* spec) {
    const Lookup& known = lookUpTag(spec->tag);
    spec->representation = known.representation;
    std::memcpy(spec->description, known.description, sizeof spec->description);
    resolveContextVR(object, spec);
}

// The VR text as it can be shown: unprintable bytes become '?'.
void printableVR(const unsigned char* p, char text[3]) {
    for (int i = 0; i < 2; ++i)
        text[i] = (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
    text[2] = '\0';
}

// Reads n (4) header bytes under the size rules of readVRLength.
CONDITION readHeaderBytes(Input& in, Level& lv, unsigned char* p, uint32_t n, const char* routine) {
    if (lv.remaining == 0) return streamTooShort(0, routine);
    if (known(lv.remaining) && lv.remaining < n) return streamTooShort(lv.remaining, routine);
    if (in.source.read(p, n) != n) return shortHeader(in, lv, routine);
    countBytes(in, lv, n);
    return DCM_NORMAL;
}

// Applies the stream's explicit VR; DCM_VR_MISMATCH when it contradicts the
// dictionary and nothing allows it to replace the dictionary's.
CONDITION applyStreamVR(Level& lv, Header& h, DCM_Vr stream, const char* text) {
    DCM_Vr& vr = h.spec.representation;
    if (stream == vr || stream == DCM_OB) return DCM_NORMAL;
    const bool accept = (lv.options & DCM_ACCEPT_STREAM_VR) != 0;
    if (vr == DCM_UK || vr == DCM_RET || vr == DCM_CTX || stream == DCM_OW || accept) {
        vr = stream;
        return DCM_NORMAL;
    }
    if (h.spec.tag == DCM_PIXEL_DATA) return DCM_NORMAL;
    return lv.keep(PRV_Push(DCM_VR_MISMATCH, text, h.spec.tag));
}

CONDITION checkLength(Input& in, Level& lv, Header& h) {
    const uint16_t g = DCM_TAG_GROUP(h.spec.tag), e = DCM_TAG_ELEMENT(h.spec.tag);
    if (h.length == UNDEFINED_LENGTH) return DCM_NORMAL;
    if (h.length & 1)
        return PRV_Push(DCM_UNEVEN_LENGTH, g, e, static_cast<long>(h.length), "readFile");
    // The level's own size first, then what the input itself can still hold.
    uint64_t room = known(lv.remaining) ? lv.remaining : UINT64_MAX;
    if (in.source.sizeIsKnown() && in.source.available() < room) room = in.source.available();
    if (h.length > room)
        return PRV_Push(DCM_ELEMENT_TOO_LONG, g, e, static_cast<long>(h.length),
                        static_cast<long>(room), "readFile");
    return DCM_NORMAL;
}

// Walks the fragments of encapsulated Pixel Data up to and including the
// sequence delimiter, without reading them; the bytes walked.
CONDITION scanEncapsulatedPixels(Input& in, Level& lv, uint32_t* scanned) {
    *scanned = 0;
    for (;;) {
        unsigned char p[8];
        uint64_t room = in.source.available();
        if (known(lv.remaining) && lv.remaining - *scanned < room) room = lv.remaining - *scanned;
        if (room < 8 || in.source.read(p, 8) != 8) return shortValue(in, "scanEncapsulatedPixels");
        *scanned += 8;
        const uint32_t order = lv.encoding.byteOrder;
        const DCM_Tag tag = DCM_MAKETAG(get16(p, order), get16(p + 2, order));
        const uint32_t length = get32(p + 4, order);
        if (PRV_Debug())
            PRV_Trace("Sequence item: %4x %4x %d (%x)\n", DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag),
                      static_cast<int>(length), length);
        if (tag != ITEM_TAG) break;
        if (length > room - 8 || !in.source.skip(length))
            return PRV_Push(DCM_ELEMENT_TOO_LONG, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag),
                            static_cast<long>(length), static_cast<long>(room - 8),
                            "scanEncapsulatedPixels");
        *scanned += length;
    }
    if (PRV_Debug()) PRV_Trace("Scanned Bytes: %d\n", static_cast<int>(*scanned));
    return DCM_NORMAL;
}

// Pixel Data stays where it is: in the file or stream (read when asked for)
// or in the caller's buffer.
CONDITION readPixelData(Input& in, Level& lv, Header& h, PRV_Element* out) {
    DCM_ElementSpec spec = h.spec;
    spec.representation = lv.object->bitsAllocated == 8 ? DCM_OB : DCM_OW;
    spec.length = h.length;
    PRV_Element item;
    CONDITION cond = PRV_NewElementItem(&spec, false, &item, &lv.object->arena);
    if (cond != DCM_NORMAL) return cond;
    item->byteOrder = lv.encoding.byteOrder;
    item->fileOffset = in.offset;
    item->allocatedLength = 0;
    if (in.memory) {
        item->element.value = const_cast<unsigned char*>(in.source.memory());
    } else {
        in.remainOpen = true;
        // Items keep a descriptor of their own, so each object can close its own.
        if (in.fd >= 0 && lv.object->fd < 0) lv.object->fd = lv.depth == 0 ? in.fd : dup(in.fd);
    }
    uint32_t consumed = h.length;
    if (h.length == UNDEFINED_LENGTH) {
        cond = scanEncapsulatedPixels(in, lv, &consumed);
        if (cond != DCM_NORMAL) return cond;
    } else if (!in.source.skip(h.length)) {
        return shortValue(in, "readFile");
    }
    item->consumedLength = consumed;
    item->paddedLength = h.length == UNDEFINED_LENGTH ? 0 : h.length;
    countBytes(in, lv, consumed, false);
    lv.object->objectSize += static_cast<int32_t>(item->paddedLength);
    *out = std::move(item);
    return DCM_NORMAL;
}

// A value from a stream whose size is only the caller's claim arrives in
// pieces before its record is allocated.
CONDITION readLargeStreamValue(Input& in, Header& h, PRV_Element* out) {
    PRV_Owned<unsigned char> bytes;
    uint32_t done = 0;
    while (done < h.length) {
        uint32_t piece = std::min(STREAM_PIECE, h.length - done);
        void* grown = PRV_realloc(bytes.get(), done + piece);
        if (grown == nullptr)
            return PRV_Push(DCM_ELEMENT_CREATE_FAILED, "readFile", DCM_TAG_GROUP(h.spec.tag),
                            DCM_TAG_ELEMENT(h.spec.tag), static_cast<int>(done + piece));
        (void)bytes.release();
        bytes.reset(static_cast<unsigned char*>(grown));
        if (in.source.read(bytes.get() + done, piece) != piece) return shortValue(in, "readFile");
        done += piece;
    }
    CONDITION cond = PRV_NewElementItem(&h.spec, true, out);
    if (cond == DCM_NORMAL) std::memcpy(PRV_ElementStorage(out->get()), bytes.get(), h.length);
    return cond;
}

} // namespace

void countBytes(Input& in, Level& lv, uint32_t n, bool toObjectSize) {
    if (known(lv.remaining)) lv.remaining -= n;
    in.offset += n;
    lv.consumed += n;
    if (toObjectSize) lv.object->objectSize += static_cast<int32_t>(n);
}

CONDITION streamTooShort(uint32_t size, const char* routine) {
    return PRV_Push(DCM_ILLEGAL_STREAM_LENGTH, static_cast<long>(size), routine);
}

CONDITION shortValue(Input& in, const char* routine) {
    if (in.memory) return streamTooShort(static_cast<uint32_t>(in.source.available()), routine);
    return PRV_Push(DCM_FILE_ACCESS_FAILED, in.name, routine);
}

CONDITION shortHeader(Input& in, Level& lv, const char* routine) {
    if (in.memory) return shortValue(in, routine);
    return lv.keep(shortValue(in, routine));
}

CONDITION readPreamble(Input& in, Level& lv) {
    if (lv.remaining == 0) return DCM_STREAM_COMPLETE;
    if (known(lv.remaining) && lv.remaining < 132)
        return streamTooShort(lv.remaining, "readPreamble");
    unsigned char magic[4];
    if (in.source.read(lv.object->preamble, 128) != 128 || in.source.read(magic, 4) != 4)
        return shortHeader(in, lv, "readPreamble");
    countBytes(in, lv, 132);
    if (std::memcmp(magic, "DICM", 4) == 0) return DCM_NORMAL;
    PRV_Push(DCM_GENERAL_WARNING, "readPreamble", "bytes 128 to 131 are not \"DICM\"");
    return lv.keep(DCM_FILE_ACCESS_FAILED);
}

CONDITION readGroupElement(Input& in, Level& lv, Header& h) {
    if (lv.remaining == 0) return DCM_STREAM_COMPLETE;
    const uint32_t need = in.memory ? 8 : 4;
    if (known(lv.remaining) && lv.remaining < need) return streamTooShort(lv.remaining, "readFile");
    unsigned char p[4];
    uint32_t got = in.source.read(p, 4);
    // A stream of unknown size simply ends between two elements.
    if (got == 0 && !known(lv.remaining) && lv.depth == 0) return DCM_STREAM_COMPLETE;
    if (got != 4) return shortHeader(in, lv, "readGroupElement");
    countBytes(in, lv, 4);
    const uint16_t group = get16(p, lv.encoding.byteOrder);
    const uint16_t element = get16(p + 2, lv.encoding.byteOrder);
    if (PRV_Debug()) PRV_Trace("%04x %04x ", group, element);
    h.spec = DCM_ElementSpec{};
    h.spec.tag = DCM_MAKETAG(group, element);
    lookUp(lv.object, &h.spec);
    return DCM_NORMAL;
}

CONDITION readVRLength(Input& in, Level& lv, Header& h) {
    unsigned char p[4];
    CONDITION cond = readHeaderBytes(in, lv, p, 4, "readVRLength");
    if (cond != DCM_NORMAL) return cond;
    const uint32_t order = lv.encoding.byteOrder;
    if (!lv.encoding.explicitVR || h.spec.representation == DCM_DLM) {
        h.length = get32(p, order);
    } else {
        char text[3];
        printableVR(p, text);
        DCM_Vr stream;
        // The delimiters' code and our "not known" marker UK are no VRs a
        // stream can name: an element stored as UK lets the dictionary decide
        // later, and for a sequence attribute it would take bytes for items.
        if (!PRV_VrFromText(reinterpret_cast<const char*>(p), &stream) || stream == DCM_DLM ||
            stream == DCM_UK)
            return lv.keep(PRV_Push(DCM_UNRECOGNIZED_VR_CODE, text, "readVRLength"));
        cond = applyStreamVR(lv, h, stream, text);
        if (cond != DCM_NORMAL) return cond;
        if (PRV_IsLongFormVR(stream)) {
            cond = readHeaderBytes(in, lv, p, 4, "readVRLength");
            if (cond != DCM_NORMAL) return cond;
            h.length = get32(p, order);
        } else {
            h.length = get16(p + 2, order);
        }
    }
    if (PRV_Debug()) {
        const char* vrText = PRV_VrText(h.spec.representation);
        PRV_Trace("%2s %6d %06x %s\n", vrText ? vrText : "xx", static_cast<int>(h.length),
                  in.offset, h.spec.description);
    }
    return checkLength(in, lv, h);
}

CONDITION readElementValue(Input& in, Level& lv, Header& h, PRV_Element* out) {
    if (h.spec.tag == DCM_PIXEL_DATA) return readPixelData(in, lv, h, out);
    h.spec.length = h.length;
    PRV_Element item;
    CONDITION cond;
    if (!in.source.sizeIsKnown() && h.length > STREAM_PIECE) {
        cond = readLargeStreamValue(in, h, &item);
        if (cond != DCM_NORMAL) return cond;
    } else {
        cond = PRV_NewElementItem(&h.spec, true, &item, &lv.object->arena);
        if (cond != DCM_NORMAL) return cond;
        if (in.source.read(PRV_ElementStorage(item.get()), h.length) != h.length)
            return shortValue(in, "readFile");
    }
    item->fileOffset = in.offset;
    if (h.spec.representation == DCM_AT) PRV_SwapTagHalves(item->element.value, h.length);
    if (lv.encoding.byteOrder == DCM_ORDER_BIG) PRV_SwapValueBytes(lv.object, &item->element);
    countBytes(in, lv, h.length, false);
    item->consumedLength = h.length;
    item->paddedLength = h.length;
    if ((lv.options & DCM_NORMALIZE_TEXT) && h.length > 0) normalizeValue(item.get());
    lv.object->objectSize += static_cast<int32_t>(item->paddedLength);
    *out = std::move(item);
    return DCM_NORMAL;
}

} // namespace codec
