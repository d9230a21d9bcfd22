// The decoder's main loop: one object (a data set or a sequence item) from
// its elements, in strictly ascending tag order, with sequences decoded
// recursively into item objects.
#include <cstdio>
#include <cstring>
#include <utility>

#include "dcm/codec_decoder.h"

namespace codec {

namespace {

bool known(uint32_t size) {
    return size != UNKNOWN_SIZE;
}

CONDITION checkAttributeOrder(Level& lv, DCM_Tag tag) {
    const int32_t group = DCM_TAG_GROUP(tag), element = DCM_TAG_ELEMENT(tag);
    const bool ascending = group == lv.lastGroup ? element > lv.lastElement : group > lv.lastGroup;
    if (!ascending)
        return lv.keep(PRV_Push(DCM_ELEMENT_OUT_OF_ORDER, group, element, "checkAttributeOrder"));
    lv.lastGroup = group;
    lv.lastElement = element;
    return DCM_NORMAL;
}

// Tags arrive in ascending order, so a new group always goes at the end.
CONDITION handleGroupItem(Level& lv, uint16_t group) {
    if (lv.current != nullptr && lv.current->group == group) return DCM_NORMAL;
    PRV_Group g;
    CONDITION cond = PRV_NewGroupItem(group, "handleGroupItem", &g, &lv.object->arena);
    if (cond != DCM_NORMAL) return cond;
    if (LST_Enqueue(&lv.object->groups, g.get()) != LST_NORMAL)
        return PRV_Push(DCM_LIST_FAILURE, "handleGroupItem");
    lv.current = g.release();
    return DCM_NORMAL;
}

CONDITION undefinedLengthRefused(Input& in, const Header& h) {
    char detail[128];
    const char* vr = PRV_VrText(h.spec.representation);
    std::snprintf(detail, sizeof detail,
                  "undefined length on (%04x,%04x) %s, which is neither a sequence nor Pixel Data",
                  DCM_TAG_GROUP(h.spec.tag), DCM_TAG_ELEMENT(h.spec.tag), vr ? vr : "xx");
    PRV_Push(DCM_GENERAL_WARNING, "readFile", detail);
    return PRV_Push(DCM_ELEMENT_TOO_LONG, DCM_TAG_GROUP(h.spec.tag), DCM_TAG_ELEMENT(h.spec.tag),
                    static_cast<long>(h.length),
                    static_cast<long>(in.source.available() > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                                          : in.source.available()),
                    "readFile");
}

// Bytes an item may still take: bounded by the sequence, by this level
// and by the input itself.
uint64_t roomFor(Input& in, const Level& lv, uint32_t sequenceLeft) {
    uint64_t room = in.source.sizeIsKnown() ? in.source.available() : UINT64_MAX;
    if (known(sequenceLeft) && sequenceLeft < room) room = sequenceLeft;
    if (known(lv.remaining) && lv.remaining < room) room = lv.remaining;
    return room;
}

CONDITION itemTooLong(DCM_Tag tag, uint32_t length, uint64_t room) {
    return PRV_Push(DCM_ELEMENT_TOO_LONG, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag),
                    static_cast<long>(length), static_cast<long>(room), "readSequence");
}

// An item's tag and 32-bit length, always in the implicit form.
CONDITION readItemHeader(Input& in, Level& lv, uint32_t& sequenceLeft, DCM_Tag& tag,
                         uint32_t& length) {
    unsigned char p[8];
    const uint64_t room = roomFor(in, lv, sequenceLeft);
    if (room < 8) return streamTooShort(static_cast<uint32_t>(room), "readSequence");
    if (in.source.read(p, 8) != 8) return shortValue(in, "readSequence");
    countBytes(in, lv, 8);
    if (known(sequenceLeft)) sequenceLeft -= 8;
    const uint32_t order = lv.encoding.byteOrder;
    tag = DCM_MAKETAG(get16(p, order), get16(p + 2, order));
    length = get32(p + 4, order);
    if (PRV_Debug())
        PRV_Trace("Sequence item: %4x %4x %d (%x)\n", DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag),
                  static_cast<int>(length), length);
    if (tag != ITEM_TAG || length == UNDEFINED_LENGTH) return DCM_NORMAL;
    if (length > room - 8) return itemTooLong(tag, length, room - 8);
    return DCM_NORMAL;
}

CONDITION appendItem(Input& in, LST_List** items, DCM_ObjectScope child, uint32_t itemStart) {
    child.get()->itemOffset = in.memory ? 0 : itemStart;
    PRV_SequenceItem record = PRV_NewSequenceItem(std::move(child));
    if (record == nullptr)
        return PRV_Push(DCM_MALLOC_FAILED, static_cast<long>(sizeof(DCM_SequenceItem)), "readFile");
    if (LST_Enqueue(items, record.get()) != LST_NORMAL)
        return PRV_Push(DCM_LIST_FAILURE, "readFile");
    record.release();
    return DCM_NORMAL;
}

// Decodes the items of one sequence; *consumed gets every byte they took.
CONDITION readItems(Input& in, Level& lv, uint32_t length, LST_List** items, uint32_t* consumed) {
    uint32_t left = length;
    while (left != 0) {
        if (PRV_Debug()) PRV_Trace("Sequence Length: %d %x\n", static_cast<int>(left), left);
        const uint32_t itemStart = in.offset;
        DCM_Tag tag;
        uint32_t itemLength;
        CONDITION cond = readItemHeader(in, lv, left, tag, itemLength);
        if (cond != DCM_NORMAL) return cond;
        *consumed += 8;
        if (tag != ITEM_TAG) break;
        DCM_ObjectScope child;
        uint32_t used = 0;
        const uint64_t room = roomFor(in, lv, left);
        cond = readFile(in, itemLength, lv.depth + 1, lv.options, lv.object, &lv.encoding,
                        child.handle(), &used);
        if (cond != DCM_NORMAL) return lv.keep(cond);
        if (used > room) return itemTooLong(ITEM_TAG, used, room);
        cond = appendItem(in, items, std::move(child), itemStart);
        if (cond != DCM_NORMAL) return lv.keep(cond);
        if (known(left)) left -= used;
        if (known(lv.remaining)) lv.remaining -= used;
        lv.consumed += used;
        lv.object->objectSize += static_cast<int32_t>(used);
        *consumed += used;
    }
    return DCM_NORMAL;
}

CONDITION readSequence(Input& in, Level& lv, Header& h, PRV_Element* out) {
    if (lv.depth + 1 > MAX_SEQUENCE_DEPTH) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "sequences nested deeper than %d levels",
                      MAX_SEQUENCE_DEPTH);
        PRV_Push(DCM_GENERAL_WARNING, "readSequence", detail);
        return PRV_Push(DCM_ILLEGAL_CONTEXT, "readSequence");
    }
    h.spec.representation = DCM_SQ;
    h.spec.length = h.length;
    PRV_Element item;
    CONDITION cond = PRV_NewElementItem(&h.spec, false, &item, &lv.object->arena);
    if (cond != DCM_NORMAL) return cond;
    auto* items = LST_Create();
    if (items == nullptr) return PRV_Push(DCM_LIST_FAILURE, "readSequence");
    item->element.value = items; // the record owns the list and its items from here
    item->fileOffset = in.offset;
    // The items' bytes are counted into this level as they are decoded.
    uint32_t consumed = 0;
    cond = readItems(in, lv, h.length == UNDEFINED_LENGTH ? UNKNOWN_SIZE : h.length, &items,
                     &consumed);
    if (cond != DCM_NORMAL) return cond;
    item->consumedLength = consumed;
    item->paddedLength = consumed;
    *out = std::move(item);
    return DCM_NORMAL;
}

CONDITION readElement(Input& in, Level& lv, Header& h, PRV_Element* item) {
    if (h.spec.representation == DCM_UK && h.length == UNDEFINED_LENGTH)
        h.spec.representation = DCM_SQ;
    if (h.spec.representation == DCM_SQ) return readSequence(in, lv, h, item);
    if (h.length == UNDEFINED_LENGTH && h.spec.tag != DCM_PIXEL_DATA)
        return undefinedLengthRefused(in, h);
    return readElementValue(in, lv, h, item);
}

// Files the element into the current group (steps that keep sizes and the
// object's special fields in step).
CONDITION fileElement(Level& lv, PRV_Element item) {
    DCM_ElementSpec& e = item->element;
    e.multiplicity = PRV_CountMultiplicity(&e);
    CONDITION cond = checkAttributeOrder(lv, e.tag);
    if (cond != DCM_NORMAL) return cond;
    cond = handleGroupItem(lv, DCM_TAG_GROUP(e.tag));
    if (cond != DCM_NORMAL) return cond;
    const bool lengthElement = DCM_TAG_ELEMENT(e.tag) == 0;
    if (!lengthElement) {
        lv.current->groupLength += item->paddedLength + 8;
        if (PRV_IsLongFormVR(e.representation)) lv.current->longFormCount++;
    }
    // Noted even when the element is not kept: the meta group length
    // decides where a part-10 file's data set begins.
    PRV_NoteSpecialElement(lv.object, item.get());
    if (lengthElement && !lv.object->groupLengthFlag) return DCM_NORMAL;
    if (LST_Enqueue(&lv.current->elements, item.get()) != LST_NORMAL)
        return PRV_Push(DCM_LIST_FAILURE, "readFile");
    PRV_AdjustObjectType(lv.object, item.release()->element.tag);
    return DCM_NORMAL;
}

// After the meta group the data set follows in the file's own syntax.
void switchAfterMeta(Level& lv) {
    if (!lv.part10 || lv.object->objectSize != lv.object->metaGroupLength + 144) return;
    lv.part10 = false;
    // Another (compressed) syntax: its data set is explicit little endian.
    const uint32_t code = lv.object->transferSyntaxCode;
    encodingFromCode(code != 0 ? code : DCM_LITTLE_EXPLICIT, &lv.encoding);
}

void fixGroupLengths(DCM_ObjectRecord* object) {
    for (LST_Node* n = object->groups->head; n != nullptr; n = n->next) {
        auto* g = reinterpret_cast<DCM_GroupItem*>(n);
        PRV_StoreGroupLength(g, g->groupLength);
    }
}

void startLevel(const Input& in, Level& lv, uint32_t size, int depth, uint32_t options,
                const Encoding* encoding) {
    lv.remaining = size;
    lv.options = options;
    lv.depth = depth;
    uint32_t code = options & DCM_ENCODING_MASK;
    if (depth == 0 && !in.memory && (options & (DCM_PART10_FILE | DCM_PART10_IMPLICIT_META))) {
        lv.part10 = true;
        code = (options & DCM_PART10_FILE) ? DCM_LITTLE_EXPLICIT : DCM_LITTLE_IMPLICIT;
    }
    if (encoding != nullptr)
        lv.encoding = *encoding;
    else
        encodingFromCode(code, &lv.encoding);
}

// A first block that holds the records of `size` encoded bytes of short
// values (a record takes about 14 times the 8 bytes of a bare header), so
// that most objects need one block (a block that ends and is given back
// every time costs the heap more); an item of a few bytes gets a small one.
size_t arenaBlockFor(uint32_t size) {
    constexpr uint64_t LARGEST = 1u << 20;
    if (!known(size)) return 1024; // an item of undefined length: grow from small
    const uint64_t wanted = uint64_t{size} * 8 + 512;
    return static_cast<size_t>(wanted < LARGEST ? wanted : LARGEST);
}

CONDITION createObject(Input& in, Level& lv, const DCM_ObjectRecord* parent) {
    CONDITION cond = DCM_CreateObject(lv.scope.handle(), lv.options);
    if (cond != DCM_NORMAL) return cond;
    lv.object = lv.scope.get();
    DCM_ObjectRecord* o = lv.object;
    // A memory import has no name; the record starts cleared.
    if (in.name[0] != '\0') {
        const size_t n = strnlen(in.name, sizeof o->fileName - 1);
        std::memcpy(o->fileName, in.name, n);
        o->fileName[n] = '\0';
    }
    o->fd = -1;
    o->streamContext = in.ctx;
    o->streamRead = in.read;
    o->streamSeek = in.seek;
    o->transferSyntaxCode = 0;
    if (lv.depth == 0 && in.fd >= 0 && (lv.options & DCM_DELETE_ON_CLOSE)) o->deleteOnClose = true;
    if (parent != nullptr) o->pixelRepresentation = parent->pixelRepresentation;
    o->arena.nextBlock = arenaBlockFor(lv.remaining);
    return DCM_NORMAL;
}

// Elements up to the end of the input or a delimiter.
CONDITION readElements(Input& in, Level& lv) {
    if (lv.part10) {
        CONDITION cond = readPreamble(in, lv);
        if (cond != DCM_NORMAL) return cond;
    }
    for (;;) {
        Header h{};
        CONDITION cond = readGroupElement(in, lv, h);
        if (cond == DCM_STREAM_COMPLETE) break;
        if (cond != DCM_NORMAL) return cond;
        if (h.spec.tag == WAVEFORM_DATA && !in.memory) std::fputs("Found waveform\n", stderr);
        cond = readVRLength(in, lv, h);
        if (cond != DCM_NORMAL) return cond;
        if (h.spec.tag == codec::ITEM_DELIMITER || h.spec.tag == codec::SEQUENCE_DELIMITER)
            return DCM_NORMAL;
        PRV_Element item;
        cond = readElement(in, lv, h, &item);
        if (cond != DCM_NORMAL) return cond;
        cond = fileElement(lv, std::move(item));
        if (cond != DCM_NORMAL) return cond;
        if (lv.remaining == 0) break;
        switchAfterMeta(lv);
    }
    fixGroupLengths(lv.object);
    return DCM_NORMAL;
}

// The partial object of a failure nobody kept goes, after a trace dump.
void discard(Input& in, Level& lv) {
    if (!lv.scope) return;
    if (PRV_Debug()) DCM_DumpElements(lv.scope.handle(), 0);
    // The data set's descriptor is the caller's to close.
    if (lv.depth == 0 && lv.object->fd == in.fd) lv.object->fd = -1;
    lv.scope.reset();
    lv.object = nullptr;
}

} // namespace

CONDITION readFile(Input& in, uint32_t size, int depth, uint32_t options,
                   const DCM_ObjectRecord* parent, const Encoding* encoding, DCM_Object* handle,
                   uint32_t* consumed) {
    Level lv;
    lv.handle = handle;
    *handle = nullptr;
    *consumed = 0;
    startLevel(in, lv, size, depth, options, encoding);
    CONDITION cond = createObject(in, lv, parent);
    if (cond != DCM_NORMAL) return cond;
    cond = readElements(in, lv);
    if (cond != DCM_NORMAL) {
        discard(in, lv);
        return cond;
    }
    *consumed = lv.consumed;
    *handle = lv.scope.release();
    return DCM_NORMAL;
}

} // namespace codec
