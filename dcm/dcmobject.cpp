// Object lifetime: create, close, the handle check and the trace flag.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "dcm/dcmprivate.h"

// Builds and tears down the record behind a DCM_Object together with its group, element and
// sequence item records. Closing recurses: DCM_CloseObject empties the groups, an SQ element hands
// its item list to PRV_FreeItemList, and that closes the object of each item through
// DCM_CloseObject again. Records come either from the heap, freed one by one, or from the object's
// arena, where freeing skips them and the arena returns them together. The arena must therefore
// outlive the walk over groups and elements.
void* (*PRV_realloc)(void* block, size_t size) = [](void* block, size_t size) {
    return std::realloc(block, size);
};

namespace {

// Keeps the low 32 bits of the pointer to suit the %x formats, so on a 64-bit platform the traced
// value is only part of the address.
unsigned addressText(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Frees every element of the group and then the group; false when its list
// cannot be destroyed (the group is then left as it is).
bool freeGroup(DCM_GroupItem* group) {
    PRV_Trace("DCM_CloseObject: group %04x\n", group->group);
    while (auto* item = static_cast<DCM_ElementItem*>(LST_Dequeue(&group->elements))) {
        PRV_Trace("DCM_CloseObject: Element %08x\n", item->element.tag);
        if (item->element.representation == DCM_SQ)
            PRV_Trace("Sequence List Address: %x\n", addressText(item->element.value));
        PRV_Trace("DCM_CloseObject: free %8x\n", addressText(item));
        PRV_FreeElementItem(item, true);
    }
    // The loop has emptied the list, which the release requires.
    return PRV_ReleaseGroupRecord(group);
}

} // namespace

void* PRV_Calloc(size_t size) {
    void* block = PRV_Malloc(size);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

// The held object is closed before the new one is taken over; passing null just empties the scope.
void DCM_ObjectScope::reset(DCM_Object object) {
    if (object_ != nullptr) DCM_CloseObject(&object_);
    object_ = object;
}

void PRV_FreeItemList(LST_List* items) {
    if (items == nullptr) return;
    while (auto* item = static_cast<DCM_SequenceItem*>(LST_Dequeue(&items)))
        PRV_SequenceItemFree{}(item);
    LST_Destroy(&items);
}

void PRV_SequenceItemFree::operator()(DCM_SequenceItem* item) const {
    if (item->object != nullptr) DCM_CloseObject(&item->object);
    std::free(item);
}

PRV_SequenceItem PRV_NewSequenceItem(DCM_ObjectScope object) {
    PRV_SequenceItem item(static_cast<DCM_SequenceItem*>(PRV_Calloc(sizeof(DCM_SequenceItem))));
    // Ownership moves only once the item exists. If the allocation failed, object still holds its
    // record and closes it on return.
    if (item) item->object = object.release();
    return item;
}

void PRV_GroupFree::operator()(DCM_GroupItem* group) const {
    while (auto* item = static_cast<DCM_ElementItem*>(LST_Dequeue(&group->elements)))
        PRV_FreeElementItem(item, true);
    PRV_ReleaseGroupRecord(group);
}

static_assert(sizeof(DCM_GroupItem) % alignof(LST_List) == 0, "the list after it stays aligned");

bool PRV_ReleaseGroupRecord(DCM_GroupItem* group) {
    // The list sits in the arena block beside the record, so neither may reach LST_Destroy or
    // free(); only the emptiness check remains.
    if (group->inArena) return group->elements->count == 0; // the arena gives it back
    if (LST_Destroy(&group->elements) != LST_NORMAL) return false;
    std::free(group);
    return true;
}

bool PRV_debugFlag = false;

void DCM_SetDebug(bool flag) {
    PRV_debugFlag = flag;
}

void PRV_TraceOn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

CONDITION PRV_ValidateObject(DCM_Object* object, const char* routine) {
    if (object == nullptr || *object == nullptr) return PRV_Push(DCM_NULL_OBJECT, routine);
    if (std::strcmp((*object)->key, DCM_OBJECT_KEY) != 0)
        return PRV_Push(DCM_ILLEGAL_OBJECT, routine);
    return DCM_NORMAL;
}

CONDITION DCM_CreateObject(DCM_Object* object, uint32_t options) {
    if (object == nullptr) {
        PRV_Push(DCM_NULL_ADDRESS, "DCM_CreateObject");
        return PRV_Push(DCM_OBJECT_CREATE_FAILED, "DCM_CreateObject");
    }
    // Cleared memory gives an empty arena, no delete on close and an empty file name. The owner
    // frees the record on the early returns below.
    PRV_Owned<DCM_ObjectRecord> obj(
        static_cast<DCM_ObjectRecord*>(PRV_Calloc(sizeof(DCM_ObjectRecord))));
    *object = nullptr;
    if (obj == nullptr) {
        PRV_Push(DCM_MALLOC_FAILED, static_cast<long>(sizeof(DCM_ObjectRecord)),
                 "DCM_CreateObject");
        return PRV_Push(DCM_OBJECT_CREATE_FAILED, "DCM_CreateObject");
    }
    std::strcpy(obj->key, DCM_OBJECT_KEY);
    obj->objectType = DCM_OBJECTUNKNOWN;
    // The option is negative and the flag positive: without DCM_NO_GROUP_LENGTH the flag is true.
    obj->groupLengthFlag = (options & DCM_NO_GROUP_LENGTH) == 0;
    obj->pixelRepresentation = -1;
    // Zero is a valid descriptor, and DCM_CloseObject closes anything from 0 up, so "no file" has
    // to be negative.
    obj->fd = -1;
    obj->metaGroupLength = -1;
    obj->groups = LST_Create();
    if (obj->groups == nullptr) return PRV_Push(DCM_LIST_FAILURE, "DCM_CreateObject");
    *object = obj.release();
    return DCM_NORMAL;
}

// After a validation or list failure the caller's handle stays set. After a failed file deletion
// the object is gone all the same and the handle is null.
CONDITION DCM_CloseObject(DCM_Object* object) {
    PRV_Trace("Starting DCM_CloseObject\n");
    CONDITION cond = PRV_ValidateObject(object, "DCM_CloseObject");
    if (cond != DCM_NORMAL) return cond;
    DCM_ObjectRecord* obj = *object;
    if (obj->fd >= 0) {
        close(obj->fd);
        // A list failure below returns with the record still alive; the reset keeps a second close
        // from closing the same descriptor again.
        obj->fd = -1;
    }
    PRV_Trace("DCM_CloseObject: Legal object and file closed\n");

    while (auto* group = static_cast<DCM_GroupItem*>(LST_Dequeue(&obj->groups))) {
        if (!freeGroup(group)) return PRV_Push(DCM_LIST_FAILURE, "DCM_CloseObject");
    }
    if (LST_Destroy(&obj->groups) != LST_NORMAL)
        return PRV_Push(DCM_LIST_FAILURE, "DCM_CloseObject");

    CONDITION result = DCM_NORMAL;
    // Needs fileName, so it runs before the record is freed. A failure is only remembered, and the
    // remaining memory is still released.
    if (obj->deleteOnClose && unlink(obj->fileName) != 0)
        result = PRV_Push(DCM_FILE_DELETE_FAILED, obj->fileName, std::strerror(errno));
    // Groups and elements walked above may live in these blocks, and the arena's own bookkeeping
    // is a field of obj, so this belongs between the walk and the free.
    PRV_ArenaRelease(&obj->arena);
    std::free(obj);
    *object = nullptr;
    return result;
}

// Value storage is part of the record's allocation and goes with it; a caller's buffer is left
// alone. With sequenceItems false the SQ item list survives for whoever still holds it. An arena
// record's item list is still emptied here.
void PRV_FreeElementItem(DCM_ElementItem* item, bool sequenceItems) {
    if (item == nullptr) return;
    if (sequenceItems && item->element.representation == DCM_SQ)
        PRV_FreeItemList(static_cast<LST_List*>(item->element.value));
    if (!item->inArena) std::free(item);
}

CONDITION PRV_NewGroupItem(uint16_t group, const char* routine, PRV_Group* out, PRV_Arena* arena) {
    // Frees any group the caller's owner still held and leaves it null if a step below fails.
    out->reset();
    if (arena != nullptr) {
        // The record and its list in one piece; the arena takes both back.
        void* block = PRV_ArenaTake(arena, sizeof(DCM_GroupItem) + sizeof(LST_List));
        if (block == nullptr)
            return PRV_Push(DCM_ELEMENT_CREATE_FAILED, routine, group, 0xFFFF,
                            static_cast<int>(sizeof(DCM_GroupItem)));
        auto* g = new (block) DCM_GroupItem{};
        g->group = group;
        g->inArena = true;
        // Places the list directly behind the record, in the extra bytes requested above.
        g->elements = new (g + 1) LST_List{};
        out->reset(g);
        return DCM_NORMAL;
    }
    // A plain owner rather than PRV_Group, whose deleter would dequeue from an element list that
    // does not exist yet.
    PRV_Owned<DCM_GroupItem> g(static_cast<DCM_GroupItem*>(PRV_Calloc(sizeof(DCM_GroupItem))));
    if (g == nullptr)
        return PRV_Push(DCM_ELEMENT_CREATE_FAILED, routine, group, 0xFFFF,
                        static_cast<int>(sizeof(DCM_GroupItem)));
    g->group = group;
    g->elements = LST_Create();
    if (g->elements == nullptr) return PRV_Push(DCM_LIST_FAILURE, routine);
    out->reset(g.release());
    return DCM_NORMAL;
}

// Scans the whole list without relying on its order, unlike DCM_HasGroup.
DCM_GroupItem* PRV_FindGroup(DCM_ObjectRecord* obj, uint16_t group) {
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&obj->groups)); g != nullptr;
         g = PRV_Next(g))
        if (g->group == group) return g;
    return nullptr;
}

// Narrows by group first, then compares the whole tag: for (7FE0,0010) it finds group 7FE0 and
// looks for the full value there. The first match wins if a tag occurs twice.
DCM_ElementItem* PRV_FindElement(DCM_ObjectRecord* obj, DCM_Tag tag) {
    DCM_GroupItem* g = PRV_FindGroup(obj, DCM_TAG_GROUP(tag));
    if (g == nullptr) return nullptr;
    for (auto* e = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); e != nullptr;
         e = PRV_Next(e))
        if (e->element.tag == tag) return e;
    return nullptr;
}

CONDITION DCM_GetObjectSize(DCM_Object* object, uint32_t* size) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_GetObjectSize");
    if (cond != DCM_NORMAL) return cond;
    if (size == nullptr) return PRV_Push(DCM_NULL_ADDRESS, "DCM_GetObjectSize");
    *size = static_cast<uint32_t>((*object)->objectSize);
    return DCM_NORMAL;
}

// An invalid object also gives false, but leaves a condition pushed, which an absent group does
// not.
bool DCM_HasGroup(DCM_Object* object, uint16_t group) {
    if (PRV_ValidateObject(object, "DCM_CompareAttributes") != DCM_NORMAL) return false;
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&(*object)->groups)); g != nullptr;
         g = PRV_Next(g)) {
        if (g->group == group) return true;
        // Relies on ascending group numbers: looking for 0020 among 0008, 0010 and 0028 stops at
        // 0028.
        if (g->group > group) return false;
    }
    return false;
}
