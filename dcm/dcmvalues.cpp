// Reading values out of objects: single elements, piecewise, and by descriptor arrays.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dcm/dcmprivate.h"

namespace {

CONDITION notFound(DCM_Tag tag, const char* routine) {
    return PRV_Push(DCM_ELEMENT_NOT_FOUND, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag), routine);
}

CONDITION nullAddress(const char* routine) {
    return PRV_Push(DCM_NULL_ADDRESS, routine);
}

CONDITION sequenceRefused(DCM_Tag tag, const char* routine) {
    return PRV_Push(DCM_SEQUENCE_VALUE_REFUSED, tag, routine);
}

// Copies n value bytes from offset into buffer, from memory or from the file
// or stream the value was left in, and converts them to host order.
CONDITION copyValueBytes(DCM_ObjectRecord* obj, const DCM_ElementItem* item, uint32_t offset,
                         void* buffer, uint32_t n, const char* routine) {
    // An empty value returns here, before a buffer that may be null is used or a seek is made.
    if (n == 0) return DCM_NORMAL;
    // A null value pointer on a non-empty element means its bytes were left in the file or stream,
    // at fileOffset.
    if (item->element.value != nullptr) {
        std::memcpy(buffer, static_cast<const unsigned char*>(item->element.value) + offset, n);
    } else {
        uint32_t got = 0;
        if (PRV_ReadStoredBytes(obj, item->fileOffset + offset, buffer, n, &got) != DCM_NORMAL)
            return PRV_Push(DCM_FILE_ACCESS_FAILED, obj->fileName, routine);
    }
    // The swap runs on the caller's copy, so the record keeps its stored order and a later read
    // converts again from the same bytes. The copied spec supplies the tag and representation that
    // choose the swap width.
    if (item->byteOrder == DCM_ORDER_BIG) {
        DCM_ElementSpec piece = item->element;
        piece.length = n;
        piece.value = buffer;
        PRV_SwapValueBytes(obj, &piece);
    }
    return DCM_NORMAL;
}

// NUL after the value, trailing spaces turned into NULs.
void terminateText(const DCM_ElementSpec* spec, uint32_t length) {
    if (!DCM_IsStringVR(spec->representation) || spec->value == nullptr) return;
    char* text = static_cast<char*>(spec->value);
    // The buffer needs one byte beyond the returned length for this NUL. A four-byte "CT  " ends
    // up as "CT" followed by three NULs.
    text[length] = '\0';
    while (length > 0 && text[length - 1] == ' ')
        text[--length] = '\0';
}

// Whole value from its start into spec's buffer, at most spec->length bytes.
CONDITION copyData(DCM_ObjectRecord* obj, const DCM_ElementItem* item, DCM_ElementSpec* spec,
                   uint32_t* returned) {
    // A sequence's value pointer refers to an item list, so copying from it would hand out list
    // internals as data.
    if (item->element.representation == DCM_SQ)
        return sequenceRefused(item->element.tag, "copyData (DCM internal)");
    uint32_t n = std::min(item->element.length, spec->length);
    *returned = n;
    CONDITION cond = copyValueBytes(obj, item, 0, spec->value, n, "copyData (DCM internal)");
    if (cond != DCM_NORMAL) return cond;
    return n == item->element.length ? DCM_NORMAL : DCM_GET_INCOMPLETE;
}

// Starts at offset 0 and drops the advanced offset, so DCM_GET_INCOMPLETE here means that the
// buffer is shorter than the value.
CONDITION getWholeValue(DCM_Object* object, DCM_ElementSpec* spec, uint32_t* returned) {
    uint32_t offset = 0;
    return DCM_GetElementValue(object, spec, returned, &offset);
}

} // namespace

// Reads a value piecewise: each call copies up to spec->length bytes from *offset and advances it,
// and the caller repeats while DCM_GET_INCOMPLETE comes back. A 10-byte value read through a
// 4-byte buffer returns 4, 4 and 2 bytes, with *offset at 4, 8 and 10; the last call gives
// DCM_NORMAL.
CONDITION DCM_GetElementValue(DCM_Object* object, DCM_ElementSpec* spec, uint32_t* returned,
                              uint32_t* offset) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_GetElementValue");
    if (cond != DCM_NORMAL) return cond;
    if (spec == nullptr || returned == nullptr || offset == nullptr)
        return nullAddress("DCM_GetElementValue");
    DCM_ElementItem* item = PRV_FindElement(*object, spec->tag);
    if (item == nullptr) return notFound(spec->tag, "DCM_GetElementValue");
    if (item->element.representation == DCM_SQ)
        return sequenceRefused(spec->tag, "DCM_GetElementValue");
    const uint32_t length = item->element.length;
    // Must come before the subtraction below, which would wrap for an offset past the end. An
    // offset equal to the length is allowed and yields zero bytes.
    if (*offset > length) return PRV_Push(DCM_ILLEGAL_CONTEXT, "DCM_GetElementValue");
    uint32_t n = std::min(spec->length, length - *offset);
    *returned = n;
    if (n != 0 && spec->value == nullptr) return nullAddress("DCM_GetElementValue");
    cond = copyValueBytes(*object, item, *offset, spec->value, n, "DCM_GetElementValue");
    if (cond != DCM_NORMAL) return cond;
    *offset += n;
    return *offset == length ? DCM_NORMAL : DCM_GET_INCOMPLETE;
}

// Unlike DCM_GetElementValue, this copies exactly spec->length bytes or fails; a range reaching
// past the value is refused, not shortened.
CONDITION DCM_GetElementValueOffset(DCM_Object* object, DCM_ElementSpec* spec, uint32_t offset) {
    const char* routine = "DCM_GetElementValueOffset";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    if (spec == nullptr) return nullAddress(routine);
    DCM_ElementItem* item = PRV_FindElement(*object, spec->tag);
    if (item == nullptr) return notFound(spec->tag, routine);
    if (item->element.representation == DCM_SQ) return sequenceRefused(spec->tag, routine);
    const uint32_t length = item->element.length;
    if (offset > length)
        return PRV_Push(DCM_OFFSET_TOO_LARGE, static_cast<int>(offset), static_cast<int>(length),
                        routine);
    // The sum is taken in 64 bits because it could wrap in 32: offset 8 plus length 0xFFFFFFFC
    // would become 4 and pass the check.
    if (static_cast<uint64_t>(offset) + spec->length > length)
        return PRV_Push(DCM_OFFSET_LENGTH_TOO_LARGE, static_cast<int>(offset),
                        static_cast<int>(spec->length), static_cast<int>(length), routine);
    if (spec->length != 0 && spec->value == nullptr) return nullAddress(routine);
    return copyValueBytes(*object, item, offset, spec->value, spec->length, routine);
}

// The entries in elements are required, and the first failure ends the call without setting
// *parseCount. The flagged entries are optional and are tried only after all required ones
// succeeded.
CONDITION DCM_ParseObject(DCM_Object* object, DCM_ElementSpec* elements, int count,
                          DCM_FlaggedElement* flagged, int flaggedCount, int* parseCount) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_ParseObject");
    if (cond != DCM_NORMAL) return cond;
    int parsed = 0;
    for (int i = 0; i < count && elements != nullptr; i++) {
        uint32_t returned = 0;
        cond = getWholeValue(object, &elements[i], &returned);
        // DCM_GET_INCOMPLETE ends the call too, so a required buffer must hold the whole value; a
        // truncated one is left without its terminating NUL.
        if (cond != DCM_NORMAL) return cond;
        terminateText(&elements[i], returned);
        parsed++;
    }
    for (int i = 0; i < flaggedCount && flagged != nullptr; i++) {
        DCM_FlaggedElement& f = flagged[i];
        // Absent optional attributes are common (most of a command's): skip
        // them before a lookup that would push a formatted text to pop again.
        if (PRV_FindElement(*object, f.e.tag) == nullptr) continue;
        uint32_t returned = 0;
        cond = getWholeValue(object, &f.e, &returned);
        if (cond == DCM_NORMAL) {
            parsed++;
            terminateText(&f.e, returned);
            // Flags are only ORed in, so the caller clears the words beforehand to tell which
            // attributes were found. Several entries can share one word with different bits.
            if (f.flagWord != nullptr) *f.flagWord |= f.flag;
        } else if (cond != DCM_GET_INCOMPLETE) {
            COND_PopCondition(0); // an absent optional attribute is no failure
        }
    }
    if (parseCount != nullptr) *parseCount = parsed;
    return DCM_NORMAL;
}

// Walks the object once in list order instead of looking up each flagged tag. Elements that match
// a flagged entry are copied into it, and the others go to the callback if there is one.
CONDITION DCM_ScanParseObject(DCM_Object* object, void*, uint32_t, DCM_FlaggedElement* flagged,
                              int flaggedCount, DCM_ScanCallback callback, void* ctx) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_ScanParseObject");
    if (cond != DCM_NORMAL) return cond;
    DCM_ObjectRecord* obj = *object;
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&obj->groups)); g != nullptr;
         g = PRV_Next(g)) {
        for (auto* e = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); e != nullptr;
             e = PRV_Next(e)) {
            DCM_FlaggedElement* match = nullptr;
            // The first entry with the tag wins; a later duplicate in the array is not filled.
            for (int i = 0; i < flaggedCount && flagged != nullptr && match == nullptr; i++)
                if (flagged[i].e.tag == e->element.tag) match = &flagged[i];
            if (match != nullptr) {
                uint32_t returned = 0;
                copyData(obj, e, &match->e, &returned);
                if (match->flagWord != nullptr) *match->flagWord |= match->flag;
                terminateText(&match->e, returned);
            } else if (callback != nullptr) {
                // The callback may change this copy's fields without altering the record, but its
                // value pointer still refers to the record's own bytes, or is null if they were
                // left in the file.
                DCM_ElementSpec copy = e->element;
                // A callback stops the walk by returning anything but DCM_NORMAL; the scan itself
                // still reports success.
                if (callback(&copy, ctx) != DCM_NORMAL) return DCM_NORMAL;
            }
        }
    }
    return DCM_NORMAL;
}

CONDITION DCM_GetElementSize(DCM_Object* object, DCM_Tag tag, uint32_t* length) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_GetElementSize");
    if (cond != DCM_NORMAL) return cond;
    if (length == nullptr) return nullAddress("DCM_GetElementSize");
    DCM_ElementItem* item = PRV_FindElement(*object, tag);
    if (item == nullptr) return notFound(tag, "DCM_GetElementSize");
    *length = item->element.length;
    return DCM_NORMAL;
}

// Hands out the element's description, including length and multiplicity, without its bytes. The
// value pointer is cleared so that the caller gets no access to memory the record owns.
CONDITION DCM_GetElementVM(DCM_Object* object, DCM_Tag tag, DCM_ElementSpec* spec) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_GetElementVM");
    if (cond != DCM_NORMAL) return cond;
    if (spec == nullptr) return nullAddress("DCM_GetElementVM");
    DCM_ElementItem* item = PRV_FindElement(*object, tag);
    if (item == nullptr) return notFound(tag, "DCM_GetElementVM");
    *spec = item->element;
    spec->value = nullptr;
    return DCM_NORMAL;
}

// Returns a newly allocated, NUL-terminated copy that the caller must release, or null on failure.
// The length is queried first to size the buffer, then DCM_ParseObject fills it and trims trailing
// spaces from text.
char* DCM_GetValueText(DCM_Object* object, DCM_Tag tag) {
    DCM_ElementSpec spec;
    if (DCM_GetElementVM(object, tag, &spec) != DCM_NORMAL) {
        COND_PopCondition(1);
        return nullptr;
    }
    if (spec.length == 0xFFFFFFFF) return nullptr; // encapsulated: no single value
    // The extra byte is the one terminateText writes after the value; widening to size_t first
    // keeps the addition from wrapping in 32 bits.
    PRV_Owned<char> text(static_cast<char*>(PRV_Malloc(static_cast<size_t>(spec.length) + 1)));
    if (text == nullptr) return nullptr;
    // Needed for representations that are not text, which terminateText leaves alone.
    text.get()[spec.length] = '\0';
    spec.value = text.get();
    if (DCM_ParseObject(object, &spec, 1, nullptr, 0, nullptr) != DCM_NORMAL) return nullptr;
    return text.release();
}
