// Deep copies and merges of objects. A refused element (or one whose value
// cannot be read back) is left out and its text stays on the condition
// stack; the copy as a whole goes on. Exhausted memory stops it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dcm/dcmprivate.h"

namespace {

CONDITION mallocFailed(size_t bytes, const char* routine) {
    return PRV_Push(DCM_MALLOC_FAILED, static_cast<long>(bytes), routine);
}

CONDITION copySequenceElement(DCM_Object* target, const DCM_ElementSpec* e) {
    static const char routine[] = "copySequenceElement";
    PRV_ItemList items(LST_Create());
    if (items == nullptr) return mallocFailed(sizeof(LST_List), routine);
    auto* source = static_cast<LST_List*>(e->value);
    auto* s = source != nullptr ? static_cast<DCM_SequenceItem*>(LST_Head(&source)) : nullptr;
    for (; s != nullptr; s = PRV_Next(s)) {
        DCM_ObjectScope copy;
        CONDITION cond = DCM_CopyObject(&s->object, copy.handle());
        if (cond != DCM_NORMAL) return cond;
        PRV_SequenceItem item = PRV_NewSequenceItem(std::move(copy));
        if (item == nullptr) return mallocFailed(sizeof(DCM_SequenceItem), routine);
        LST_List* list = items.get();
        LST_Enqueue(&list, item.release());
    }
    DCM_ElementSpec spec{};
    spec.tag = e->tag;
    spec.representation = e->representation;
    spec.value = items.get();
    CONDITION cond = DCM_AddSequenceElement(target, &spec);
    if (spec.value == nullptr) (void)items.release(); // the target took the list
    return cond;
}

// The stored length comes from the input: storage grows only as bytes
// actually arrive, so a length the file or stream cannot back fails cleanly.
// False with *exhausted set when memory ran out.
bool readStoredValue(DCM_ObjectRecord* source, uint32_t position, uint32_t length,
                     PRV_Owned<unsigned char>* bytes, bool* exhausted) {
    constexpr uint32_t piece = 1u << 20;
    for (uint32_t done = 0; done < length;) {
        uint32_t n = std::min(piece, length - done), got = 0;
        auto* grown = static_cast<unsigned char*>(PRV_realloc(bytes->get(), done + n));
        if (grown == nullptr) {
            *exhausted = true;
            return false;
        }
        (void)bytes->release();
        bytes->reset(grown);
        if (PRV_ReadStoredBytes(source, position + done, grown + done, n, &got) != DCM_NORMAL)
            return false;
        done += n;
    }
    return true;
}

// A value left in the file (or kept in the stream's byte order) is read into
// memory in host order, so that the copy no longer depends on the source's
// file. Encapsulated values of undefined length cannot be held as one value.
CONDITION copyStoredValue(DCM_Object* target, DCM_ObjectRecord* source, const DCM_ElementItem* item,
                          const char* routine) {
    DCM_ElementSpec spec = item->element;
    if (spec.length == 0xFFFFFFFF)
        return PRV_Push(DCM_GENERAL_WARNING, routine,
                        "encapsulated value left in the file is not copied");
    PRV_Owned<unsigned char> bytes;
    if (spec.value != nullptr) {
        bytes.reset(static_cast<unsigned char*>(PRV_Malloc(spec.length)));
        if (bytes == nullptr) return mallocFailed(spec.length, routine);
        std::memcpy(bytes.get(), spec.value, spec.length);
    } else {
        bool exhausted = false;
        if (!readStoredValue(source, item->fileOffset, spec.length, &bytes, &exhausted))
            return exhausted ? mallocFailed(spec.length, routine)
                             : PRV_Push(DCM_FILE_ACCESS_FAILED, source->fileName, routine);
    }
    spec.value = bytes.get();
    if (item->byteOrder == DCM_ORDER_BIG) PRV_SwapValueBytes(source, &spec);
    return DCM_AddElement(target, &spec);
}

CONDITION copyElement(DCM_Object* target, DCM_ObjectRecord* source, const DCM_ElementItem* item,
                      const char* routine) {
    const DCM_ElementSpec& e = item->element;
    if (e.representation == DCM_SQ) return copySequenceElement(target, &e);
    if ((e.value == nullptr && e.length != 0) || item->byteOrder == DCM_ORDER_BIG)
        return copyStoredValue(target, source, item, routine);
    return DCM_AddElement(target, &e);
}

// What leaves an element out of a copy: refusals by the target (group length
// elements, a representation the dictionary contradicts), values that
// cannot be read back and encapsulated values (no single value holds them).
// Anything else (memory) fails the copy.
bool leftOut(CONDITION cond, const DCM_ElementItem* e) {
    if (e->element.length == 0xFFFFFFFF && e->element.representation != DCM_SQ) return true;
    return cond == DCM_ILLEGAL_ADD || cond == DCM_ILLEGAL_REPRESENTATION ||
           cond == DCM_FILE_ACCESS_FAILED || cond == DCM_GENERAL_WARNING;
}

CONDITION addElements(DCM_ObjectRecord* source, DCM_Object* target, const char* routine) {
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&source->groups)); g != nullptr;
         g = PRV_Next(g))
        for (auto* e = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); e != nullptr;
             e = PRV_Next(e)) {
            CONDITION cond = copyElement(target, source, e, routine);
            if (cond != DCM_NORMAL && !leftOut(cond, e)) return cond;
        }
    return DCM_NORMAL;
}

CONDITION createFailed(const char* routine) {
    PRV_Push(DCM_NULL_ADDRESS, routine);
    return PRV_Push(DCM_OBJECT_CREATE_FAILED, routine);
}

} // namespace

CONDITION DCM_CopyObject(DCM_Object* source, DCM_Object* copy) {
    static const char routine[] = "DCM_CopyObject";
    if (source == nullptr || copy == nullptr) return createFailed(routine);
    CONDITION cond = PRV_ValidateObject(source, routine);
    if (cond != DCM_NORMAL) return cond;
    // The copy keeps no group length elements: those of the source are
    // refused one by one by DCM_AddElement.
    *copy = nullptr;
    DCM_ObjectScope result;
    cond = DCM_CreateObject(result.handle(), DCM_NO_GROUP_LENGTH);
    if (cond != DCM_NORMAL) return cond;
    if (addElements(*source, result.handle(), routine) != DCM_NORMAL)
        return PRV_Push(DCM_OBJECT_CREATE_FAILED, routine);
    *copy = result.release();
    return DCM_NORMAL;
}

CONDITION DCM_MergeObject(DCM_Object* source, DCM_Object* target) {
    static const char routine[] = "DCM_MergeObject";
    if (source == nullptr) return createFailed(routine);
    CONDITION cond = PRV_ValidateObject(source, routine);
    if (cond != DCM_NORMAL) return cond;
    if (PRV_ValidateObject(target, routine) != DCM_NORMAL)
        return PRV_Push(DCM_OBJECT_CREATE_FAILED, routine);
    if (*source != *target) return addElements(*source, target, routine);
    // Merging an object into itself would walk the elements it is adding.
    DCM_ObjectScope snapshot;
    cond = DCM_CopyObject(source, snapshot.handle());
    if (cond != DCM_NORMAL) return cond;
    return addElements(snapshot.get(), target, routine);
}
