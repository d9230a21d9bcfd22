// Deep copies and merges of objects. A refused element is left out and its
// text stays on the condition stack; the copy as a whole goes on.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dcm/dcmprivate.h"

namespace {

CONDITION mallocFailed(size_t bytes, const char* routine) {
    return COND_PushCondition(DCM_MALLOC_FAILED, DCM_Message(DCM_MALLOC_FAILED),
                              static_cast<long>(bytes), routine);
}

void freeItems(LST_List** items) {
    while (auto* item = static_cast<DCM_SequenceItem*>(LST_Dequeue(items))) {
        DCM_CloseObject(&item->object);
        std::free(item);
    }
    LST_Destroy(items);
}

CONDITION copySequenceElement(DCM_Object* target, const DCM_ElementSpec* e) {
    static const char routine[] = "copySequenceElement";
    LST_List* items = LST_Create();
    if (items == nullptr) return mallocFailed(sizeof(LST_List), routine);
    auto* source = static_cast<LST_List*>(e->value);
    auto* s = source != nullptr ? static_cast<DCM_SequenceItem*>(LST_Head(&source)) : nullptr;
    for (; s != nullptr; s = PRV_Next(s)) {
        DCM_Object copy = nullptr;
        CONDITION cond = DCM_CopyObject(&s->object, &copy);
        if (cond != DCM_NORMAL) {
            freeItems(&items);
            return cond;
        }
        auto* item = static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
        if (item == nullptr) {
            DCM_CloseObject(&copy);
            freeItems(&items);
            return mallocFailed(sizeof(DCM_SequenceItem), routine);
        }
        item->object = copy;
        LST_Enqueue(&items, item);
    }
    DCM_ElementSpec spec{};
    spec.tag = e->tag;
    spec.representation = e->representation;
    spec.value = items;
    CONDITION cond = DCM_AddSequenceElement(target, &spec);
    if (spec.value != nullptr) freeItems(&items); // refused: still ours
    return cond;
}

// The stored length comes from the input: storage grows only as bytes
// actually arrive, so a length the file or stream cannot back fails cleanly.
bool readStoredValue(DCM_ObjectRecord* source, uint32_t position, uint32_t length,
                     std::vector<unsigned char>* bytes) {
    constexpr uint32_t piece = 1u << 20;
    for (uint32_t done = 0; done < length;) {
        uint32_t n = std::min(piece, length - done), got = 0;
        bytes->resize(done + n);
        if (PRV_ReadStoredBytes(source, position + done, bytes->data() + done, n, &got) !=
            DCM_NORMAL)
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
        return COND_PushCondition(DCM_GENERAL_WARNING, DCM_Message(DCM_GENERAL_WARNING), routine,
                                  "encapsulated value left in the file is not copied");
    std::vector<unsigned char> bytes;
    try {
        if (spec.value != nullptr) {
            const auto* value = static_cast<const unsigned char*>(spec.value);
            bytes.assign(value, value + spec.length);
        } else if (!readStoredValue(source, item->fileOffset, spec.length, &bytes)) {
            return COND_PushCondition(DCM_FILE_ACCESS_FAILED, DCM_Message(DCM_FILE_ACCESS_FAILED),
                                      source->fileName, routine);
        }
    } catch (const std::bad_alloc&) {
        return mallocFailed(spec.length, routine);
    }
    spec.value = bytes.data();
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

void addElements(DCM_ObjectRecord* source, DCM_Object* target, const char* routine) {
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&source->groups)); g != nullptr;
         g = PRV_Next(g))
        for (auto* e = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); e != nullptr;
             e = PRV_Next(e))
            copyElement(target, source, e, routine);
}

CONDITION createFailed(const char* routine) {
    COND_PushCondition(DCM_NULL_ADDRESS, DCM_Message(DCM_NULL_ADDRESS), routine);
    return COND_PushCondition(DCM_OBJECT_CREATE_FAILED, DCM_Message(DCM_OBJECT_CREATE_FAILED),
                              routine);
}

} // namespace

CONDITION DCM_CopyObject(DCM_Object* source, DCM_Object* copy) {
    static const char routine[] = "DCM_CopyObject";
    if (source == nullptr || copy == nullptr) return createFailed(routine);
    CONDITION cond = PRV_ValidateObject(source, routine);
    if (cond != DCM_NORMAL) return cond;
    // The copy keeps no group length elements: those of the source are
    // refused one by one by DCM_AddElement.
    DCM_Object result = nullptr;
    cond = DCM_CreateObject(&result, DCM_NO_GROUP_LENGTH);
    if (cond != DCM_NORMAL) {
        *copy = nullptr;
        return cond;
    }
    addElements(*source, &result, routine);
    *copy = result;
    return DCM_NORMAL;
}

CONDITION DCM_MergeObject(DCM_Object* source, DCM_Object* target) {
    static const char routine[] = "DCM_MergeObject";
    if (source == nullptr) return createFailed(routine);
    CONDITION cond = PRV_ValidateObject(source, routine);
    if (cond != DCM_NORMAL) return cond;
    if (PRV_ValidateObject(target, routine) != DCM_NORMAL)
        return COND_PushCondition(DCM_OBJECT_CREATE_FAILED, DCM_Message(DCM_OBJECT_CREATE_FAILED),
                                  routine);
    if (*source != *target) {
        addElements(*source, target, routine);
        return DCM_NORMAL;
    }
    // Merging an object into itself would walk the elements it is adding.
    DCM_Object snapshot = nullptr;
    cond = DCM_CopyObject(source, &snapshot);
    if (cond != DCM_NORMAL) return cond;
    addElements(snapshot, target, routine);
    DCM_CloseObject(&snapshot);
    return DCM_NORMAL;
}
