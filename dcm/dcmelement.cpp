// Adding, removing and replacing elements, with every size kept in step.
#include <cstdlib>
#include <cstring>

#include "dcm/dcmprivate.h"

namespace {

// Padding byte of an odd-length value, or -1 when odd lengths are refused.
int padByte(DCM_Vr vr) {
    const PRV_VrProperties* row = PRV_Vr(vr);
    // A VR without a property row also gives -1, so its odd lengths are refused.
    return row != nullptr ? row->pad : -1;
}

uint32_t readU32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t readU16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Callers pass only the head of a group's list, because element 0000 sorts before all others. The
// null test covers an empty list.
bool isGroupLengthElement(const DCM_ElementItem* e, uint16_t group) {
    return e != nullptr && e->element.tag == DCM_MAKETAG(group, 0);
}

CONDITION listFailure(const char* routine) {
    return PRV_Push(DCM_LIST_FAILURE, routine);
}

CONDITION insertFailed(DCM_Tag tag) {
    return PRV_Push(DCM_INSERT_FAILED, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag), "DCM_AddElement");
}

// Puts the record into the group's element list in element order, after any
// element with the same tag. The list owns it only once this succeeds.
CONDITION linkIntoGroup(DCM_GroupItem* group, DCM_ElementItem* item) {
    LST_List** list = &group->elements;
    auto* e = static_cast<DCM_ElementItem*>(LST_Head(list));
    if (e == nullptr)
        return LST_Enqueue(list, item) == LST_NORMAL ? DCM_NORMAL : listFailure("insertNewElement");
    // LST_Next and LST_Insert work from the list's current position, so it has to be set before
    // the walk. It then follows e, which is what makes LST_BEFORE below mean "before e".
    LST_SetCurrent(list, e);
    uint16_t number = DCM_TAG_ELEMENT(item->element.tag);
    for (; e != nullptr; e = static_cast<DCM_ElementItem*>(LST_Next(list))) {
        // An element of another group means the list is damaged. The walk stops with nothing
        // linked, so the caller still owns the record.
        if (DCM_TAG_GROUP(e->element.tag) != group->group)
            return PRV_Push(DCM_BAD_GROUP_ELEMENT, DCM_TAG_GROUP(e->element.tag),
                            DCM_TAG_ELEMENT(e->element.tag), group->group, "insertNewElement");
        // The comparison is strict so that equal numbers are passed over: adding 0020 to 0010,
        // 0020, 0030 puts the new record before 0030, behind the existing 0020.
        if (DCM_TAG_ELEMENT(e->element.tag) > number)
            return LST_Insert(list, item, LST_BEFORE) == LST_NORMAL
                       ? DCM_NORMAL
                       : listFailure("insertNewElement");
    }
    return LST_Enqueue(list, item) == LST_NORMAL ? DCM_NORMAL : listFailure("insertNewElement");
}

} // namespace

// Makes one record with its value bytes in the same allocation, right behind the header. The
// spec's value pointer is never kept and its bytes are not copied here; PRV_InsertNewElement does
// the copying. With withStorage false the value stays null.
CONDITION PRV_NewElementItem(const DCM_ElementSpec* spec, bool withStorage, PRV_Element* out,
                             PRV_Arena* arena) {
    size_t storage = 0;
    // Storage is rounded up to an even size, leaving room for a pad byte: a length of 5 takes 6
    // bytes, a length of 6 takes 6. The addition is done in size_t, since in 32 bits the length
    // 0xFFFFFFFF would wrap to 0.
    if (withStorage && spec->representation != DCM_SQ)
        storage = (static_cast<size_t>(spec->length) + 1) & ~static_cast<size_t>(1);
    size_t total = sizeof(DCM_ElementItem) + storage;
    PRV_Trace("newElementItem: VKT_MALLOC %8d %8d ", static_cast<int>(storage),
              static_cast<int>(total));
    // Without an arena, or for a record above PRV_ARENA_LARGEST, the memory comes from PRV_Malloc.
    // The choice is stored in inArena below, because arena memory is only given back with its
    // whole block and must not be freed singly.
    const bool fromArena = arena != nullptr && total <= PRV_ARENA_LARGEST;
    auto* item =
        static_cast<DCM_ElementItem*>(fromArena ? PRV_ArenaTake(arena, total) : PRV_Malloc(total));
    PRV_Trace("%8x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(item)));
    out->reset(item);
    if (item == nullptr)
        return PRV_Push(DCM_ELEMENT_CREATE_FAILED, "newElementItem", DCM_TAG_GROUP(spec->tag),
                        DCM_TAG_ELEMENT(spec->tag), static_cast<int>(storage));
    // Only the header is cleared. The value bytes stay uninitialised until the caller fills them.
    std::memset(item, 0, sizeof *item);
    item->element = *spec;
    item->element.description[sizeof item->element.description - 1] = '\0';
    item->byteOrder = DCM_ORDER_LITTLE;
    item->inArena = fromArena;
    item->allocatedLength = static_cast<uint32_t>(storage);
    item->consumedLength = spec->length;
    item->paddedLength = spec->length;
    // An SQ record holds no item list until one is given to it.
    item->element.value =
        (withStorage && spec->representation != DCM_SQ) ? PRV_ElementStorage(item) : nullptr;
    return DCM_NORMAL;
}

// Leaves the wanted group as the current item of the object's group list, whether found or
// created. PRV_InsertNewElement relies on that position, so the two are called in this order with
// nothing moving the list in between.
CONDITION PRV_FindCreateGroup(DCM_ObjectRecord* obj, uint16_t group) {
    LST_List** groups = &obj->groups;
    auto* g = static_cast<DCM_GroupItem*>(LST_Head(groups));
    if (g != nullptr) LST_SetCurrent(groups, g);
    for (; g != nullptr; g = static_cast<DCM_GroupItem*>(LST_Next(groups))) {
        if (g->group == group) return DCM_NORMAL;
        // Groups are kept in ascending order, so the first larger one marks the place: with 0008
        // and 0020 present, 0010 stops at 0020 and is inserted before it. If none is larger, g
        // ends as null and the group goes to the end.
        if (g->group > group) break;
    }
    PRV_Group created;
    CONDITION cond = PRV_NewGroupItem(group, "findCreateGroup", &created);
    if (cond != DCM_NORMAL) return cond;
    // The length element is made before the group is linked, so that a
    // failure leaves the object as it was.
    PRV_Element length;
    if (obj->groupLengthFlag) {
        DCM_ElementSpec spec{};
        spec.tag = DCM_MAKETAG(group, 0);
        spec.representation = DCM_UL;
        spec.multiplicity = 1;
        spec.length = 4;
        cond = PRV_NewElementItem(&spec, true, &length);
        if (cond != DCM_NORMAL) return cond;
        std::memset(length->element.value, 0, 4);
        if (LST_Insert(&created->elements, length.get(), LST_AFTER) != LST_NORMAL)
            return listFailure("findCreateGroup");
        // The group's list owns the length element from here on, so the local handle must let go
        // or the record would be freed twice.
        length.release();
    }
    CONDITION lst = g != nullptr ? LST_Insert(groups, created.get(), LST_BEFORE)
                                 : LST_Enqueue(groups, created.get());
    if (lst != LST_NORMAL) return listFailure("findCreateGroup");
    LST_SetCurrent(groups, created.release());
    if (obj->groupLengthFlag) obj->objectSize += 12; // the length element: 4 + 8
    return DCM_NORMAL;
}

// Checks the spec, copies its value into a new record and links that into the current group. The
// sizes, the long-form count and the stored group length change only after linking has succeeded,
// so a refused element leaves them untouched.
CONDITION PRV_InsertNewElement(DCM_ObjectRecord* obj, const DCM_ElementSpec* spec) {
    const DCM_Vr vr = spec->representation;
    const bool odd = (spec->length & 1) != 0;
    if (vr != DCM_SQ && spec->length != 0 && spec->value == nullptr)
        return PRV_Push(DCM_NULL_ADDRESS, "insertNewElement");
    // Odd lengths only for padded texts, and never the one whose pad cannot be counted.
    if (vr != DCM_SQ && odd && (padByte(vr) < 0 || spec->length == 0xFFFFFFFF))
        return PRV_Push(DCM_UNEVEN_LENGTH, DCM_TAG_GROUP(spec->tag), DCM_TAG_ELEMENT(spec->tag),
                        static_cast<long>(spec->length), "insertNewElement");
    PRV_Element item;
    CONDITION cond = PRV_NewElementItem(spec, true, &item);
    if (cond != DCM_NORMAL) return cond;

    if (vr != DCM_SQ) {
        if (spec->length != 0) std::memcpy(item->element.value, spec->value, spec->length);
        if (odd) {
            // A 3-byte text gets 4 bytes of storage, the pad at index 3 and a paddedLength of 4,
            // while element.length stays 3. The sizes below then grow by 4 + 8 = 12.
            PRV_ElementStorage(item.get())[spec->length] = static_cast<unsigned char>(padByte(vr));
            item->paddedLength = spec->length + 1;
        }
    }

    // The current group is the one PRV_FindCreateGroup left behind. The check refuses to file the
    // element under a wrong group if that call was left out.
    auto* group = static_cast<DCM_GroupItem*>(LST_Current(&obj->groups));
    if (group == nullptr || group->group != DCM_TAG_GROUP(spec->tag))
        return listFailure("insertNewElement");
    cond = linkIntoGroup(group, item.get()); // sizes below are counted only once it is in
    if (cond != DCM_NORMAL) return cond;
    DCM_ElementItem* linked = item.release();
    // A sequence takes the caller's item list over only once it is linked:
    // a refused one stays the caller's.
    if (vr == DCM_SQ) linked->element.value = spec->value;
    obj->objectSize += static_cast<int32_t>(linked->paddedLength + 8);
    group->groupLength += linked->paddedLength + 8;
    if (PRV_IsLongFormVR(vr)) group->longFormCount++;
    auto* first = static_cast<DCM_ElementItem*>(LST_Head(&group->elements));
    // Brings the value of the group's length element up to date. If the new record is itself the
    // length element, its own value is left alone.
    if (isGroupLengthElement(first, group->group) && first != linked)
        std::memcpy(first->element.value, &group->groupLength, 4);
    // Comes after the value is in place, since it reads the value through the record.
    PRV_NoteSpecialElement(obj, linked);
    return DCM_NORMAL;
}

// An unknown object takes its type from the first element added. A command object becomes an
// element list once an element outside group 0000 arrives; an element list or an image keeps its
// type whatever is added.
void PRV_AdjustObjectType(DCM_ObjectRecord* obj, DCM_Tag tag) {
    bool command = DCM_TAG_GROUP(tag) == 0x0000;
    if (obj->objectType == DCM_OBJECTUNKNOWN)
        obj->objectType = command ? DCM_OBJECTCOMMAND : DCM_OBJECTELEMENTLIST;
    else if (obj->objectType == DCM_OBJECTCOMMAND && !command)
        obj->objectType = DCM_OBJECTELEMENTLIST;
}

uint32_t PRV_TransferSyntaxCode(const char* uid, size_t length) {
    static constexpr struct {
        const char* uid;
        uint32_t code;
    } syntaxes[] = {{"1.2.840.10008.1.2", DCM_LITTLE_IMPLICIT},
                    {"1.2.840.10008.1.2.1", DCM_LITTLE_EXPLICIT},
                    {"1.2.840.10008.1.2.2", DCM_BIG_EXPLICIT}};
    // An odd-length UID is padded with a NUL, which must not count in the comparison:
    // "1.2.840.10008.1.2" has 17 characters and is 18 bytes long when padded.
    while (length > 0 && uid[length - 1] == '\0')
        length--;
    // The lengths must be equal as well as the bytes, because the first UID is a prefix of the
    // other two.
    for (const auto& s : syntaxes)
        if (std::strlen(s.uid) == length && std::memcmp(s.uid, uid, length) == 0) return s.code;
    return 0;
}

// Copies the values of a few elements into fields of the object record, so that they are at hand
// without a search. The length tests keep a short, malformed value from being read past its end;
// the field then keeps its former content.
void PRV_NoteSpecialElement(DCM_ObjectRecord* obj, const DCM_ElementItem* item) {
    const DCM_ElementSpec& e = item->element;
    const auto* v = static_cast<const unsigned char*>(e.value);
    if (v == nullptr) return;
    switch (e.tag) {
    case DCM_MAKETAG(0x0002, 0x0000):
        if (e.length >= 4) obj->metaGroupLength = static_cast<int32_t>(readU32(v));
        break;
    case DCM_MAKETAG(0x0002, 0x0010): {
        // Another syntax leaves the code as it was.
        const uint32_t code = PRV_TransferSyntaxCode(reinterpret_cast<const char*>(v), e.length);
        if (code != 0) obj->transferSyntaxCode = code;
        break;
    }
    case DCM_MAKETAG(0x0028, 0x0100):
        if (e.length >= 2) obj->bitsAllocated = readU16(v);
        break;
    case DCM_MAKETAG(0x0028, 0x0103):
        if (e.length >= 2) obj->pixelRepresentation = static_cast<int16_t>(readU16(v));
        break;
    case DCM_MAKETAG(0x003A, 0x0103): {
        // The field keeps 19 characters; a longer (malformed) value is cut.
        size_t n = e.length < sizeof obj->waveformInterpretation - 1
                       ? e.length
                       : sizeof obj->waveformInterpretation - 1;
        std::memcpy(obj->waveformInterpretation, v, n);
        obj->waveformInterpretation[n] = '\0';
        // Trailing blanks are padding and are cut off, so that the field can be compared as a
        // plain string.
        while (n > 0 && obj->waveformInterpretation[n - 1] == ' ')
            obj->waveformInterpretation[--n] = '\0';
        break;
    }
    default:
        break;
    }
}

// Does nothing when the group has no length element, or when that element has no value of at least
// 4 bytes in memory.
void PRV_StoreGroupLength(DCM_GroupItem* group, uint32_t value) {
    auto* first = static_cast<DCM_ElementItem*>(LST_Head(&group->elements));
    if (isGroupLengthElement(first, group->group) && first->element.value != nullptr &&
        first->allocatedLength >= 4)
        std::memcpy(first->element.value, &value, 4);
}

CONDITION DCM_AddElement(DCM_Object* object, const DCM_ElementSpec* spec) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_AddElement");
    if (cond != DCM_NORMAL) return cond;
    if (spec == nullptr) return PRV_Push(DCM_NULL_ADDRESS, "DCM_AddElement");
    // Group length elements cannot be added by a caller: PRV_FindCreateGroup makes them, and their
    // values follow the group's content.
    if (DCM_TAG_ELEMENT(spec->tag) == 0x0000)
        return PRV_Push(DCM_ILLEGAL_ADD, DCM_TAG_GROUP(spec->tag), DCM_TAG_ELEMENT(spec->tag),
                        "DCM_AddElement");
    DCM_ElementSpec work = *spec;
    if (PRV_LookupElement(&work)) {
        // For these two dictionary representations the caller's choice is taken over, so the test
        // below cannot fail for them. Otherwise DCM_UK from the caller accepts the dictionary's
        // VR, and any other VR has to equal it.
        if (work.representation == DCM_OT || work.representation == DCM_CTX)
            work.representation = spec->representation;
        if (spec->representation != DCM_UK && spec->representation != work.representation)
            return PRV_Push(DCM_ILLEGAL_REPRESENTATION, DCM_TAG_GROUP(spec->tag),
                            DCM_TAG_ELEMENT(spec->tag), "DCM_AddElement");
    } else {
        // The failed lookup has overwritten the copy's representation and description, so the
        // caller's are restored. An element the dictionary does not know is added with the VR the
        // caller gave.
        work = *spec;
    }
    DCM_ObjectRecord* obj = *object;
    if (PRV_FindCreateGroup(obj, DCM_TAG_GROUP(work.tag)) != DCM_NORMAL ||
        PRV_InsertNewElement(obj, &work) != DCM_NORMAL)
        return insertFailed(work.tag);
    PRV_AdjustObjectType(obj, work.tag);
    return DCM_NORMAL;
}

CONDITION DCM_RemoveElement(DCM_Object* object, DCM_Tag tag) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_RemoveElement");
    if (cond != DCM_NORMAL) return cond;
    DCM_ObjectRecord* obj = *object;
    DCM_GroupItem* group = PRV_FindGroup(obj, DCM_TAG_GROUP(tag));
    DCM_ElementItem* item = nullptr;
    if (group != nullptr) {
        item = static_cast<DCM_ElementItem*>(LST_Head(&group->elements));
        // The walk moves the list's current position along with item, and LST_Remove below takes
        // out whatever is current. If a tag occurs twice, the first one goes.
        if (item != nullptr) LST_SetCurrent(&group->elements, item);
        while (item != nullptr && item->element.tag != tag)
            item = static_cast<DCM_ElementItem*>(LST_Next(&group->elements));
    }
    if (item == nullptr)
        return PRV_Push(DCM_ELEMENT_NOT_FOUND, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag),
                        "DCM_RemoveElement");
    // Takes off exactly what PRV_InsertNewElement added, the padded length and 8 bytes of header:
    // a 3-byte text counts as 12. This must happen before the record is freed.
    group->groupLength -= item->paddedLength + 8;
    PRV_StoreGroupLength(group, group->groupLength);
    obj->objectSize -= static_cast<int32_t>(item->paddedLength + 8);
    if (PRV_IsLongFormVR(item->element.representation)) group->longFormCount--;
    LST_Remove(&group->elements, LST_AFTER);
    // The item list of a sequence is not freed: the caller may have taken it.
    PRV_FreeElementItem(item, false);
    return DCM_NORMAL;
}

CONDITION DCM_RemoveGroup(DCM_Object* object, uint16_t group) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_RemoveGroup");
    if (cond != DCM_NORMAL) return cond;
    LST_List** groups = &(*object)->groups;
    auto* g = static_cast<DCM_GroupItem*>(LST_Head(groups));
    if (g != nullptr) LST_SetCurrent(groups, g);
    while (g != nullptr && g->group != group)
        g = static_cast<DCM_GroupItem*>(LST_Next(groups));
    if (g == nullptr) return PRV_Push(DCM_GROUP_NOT_FOUND, group, "DCM_RemoveGroup");
    // The elements are freed before the group record that holds their list. As in
    // DCM_RemoveElement, the item lists of sequences are left to the caller.
    while (auto* item = static_cast<DCM_ElementItem*>(LST_Dequeue(&g->elements)))
        PRV_FreeElementItem(item, false);
    LST_Remove(groups, LST_AFTER);
    if (!PRV_ReleaseGroupRecord(g)) return listFailure("DCM_RemoveGroup");
    return DCM_NORMAL;
}

namespace {

CONDITION replaceElement(DCM_Object* object, const DCM_ElementSpec* spec) {
    // Most replacements add to a fresh object (every command built), where a
    // remove could only fail and push a formatted text to pop again.
    if (PRV_FindElement(*object, spec->tag) != nullptr &&
        DCM_RemoveElement(object, spec->tag) != DCM_NORMAL)
        COND_PopCondition(0);
    DCM_ElementSpec copy = *spec;
    // For string VRs the caller's length is ignored and measured instead, so the value must be
    // NUL-terminated; a null value gives an empty element. The test uses the VR in the spec, not
    // the dictionary's, so with DCM_UK the given length stands.
    if (DCM_IsStringVR(copy.representation))
        copy.length = copy.value != nullptr
                          ? static_cast<uint32_t>(std::strlen(static_cast<const char*>(copy.value)))
                          : 0;
    return DCM_AddElement(object, &copy);
}

} // namespace

// Applies the plain elements first and the flagged ones after them, so a flagged element wins when
// both carry the same tag. The first failure ends the call: replacements already made stay in the
// object, and updateCount is not written.
CONDITION DCM_ModifyElement(DCM_Object* object, DCM_ElementSpec* elements, int count,
                            DCM_FlaggedElement* flagged, int flaggedCount, int* updateCount) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_ModifyElement");
    if (cond != DCM_NORMAL) return cond;
    int updated = 0;
    for (int i = 0; i < count && elements != nullptr; i++) {
        cond = replaceElement(object, &elements[i]);
        if (cond != DCM_NORMAL) return cond;
        updated++;
    }
    for (int i = 0; i < flaggedCount && flagged != nullptr; i++) {
        const DCM_FlaggedElement& f = flagged[i];
        // An entry applies only if its flag shares a bit with the caller's flag word: a word of
        // 0x05 admits flag 0x04 and skips 0x02. Skipped entries are not counted and leave the
        // object's own element in place.
        if (f.flagWord == nullptr || (*f.flagWord & f.flag) == 0) continue;
        cond = replaceElement(object, &f.e);
        if (cond != DCM_NORMAL) return cond;
        updated++;
    }
    if (updateCount != nullptr) *updateCount = updated;
    return DCM_NORMAL;
}
