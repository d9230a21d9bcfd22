// Sequence elements: adding them, reaching into their items, listing them.
#include <cstdio>

#include "dcm/dcmprivate.h"

namespace {

CONDITION notFound(DCM_Tag tag, const char* routine) {
    return PRV_Push(DCM_ELEMENT_NOT_FOUND, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag), routine);
}

CONDITION nullAddress(const char* routine) {
    return PRV_Push(DCM_NULL_ADDRESS, routine);
}

// The element's value is an item list only for SQ; anything else would be
// walked as a list and crash, so it is refused.
CONDITION findSequence(DCM_Object* object, DCM_Tag tag, const char* routine,
                       DCM_ElementItem** out) {
    *out = PRV_FindElement(*object, tag);
    if (*out == nullptr) return notFound(tag, routine);
    if ((*out)->element.representation != DCM_SQ)
        return PRV_Push(DCM_UNEXPECTED_REPRESENTATION, routine, "sequence", DCM_TAG_GROUP(tag),
                        DCM_TAG_ELEMENT(tag));
    return DCM_NORMAL;
}

DCM_SequenceItem* firstItem(const DCM_ElementItem* e) {
    auto* items = static_cast<LST_List*>(e->element.value);
    return items != nullptr ? static_cast<DCM_SequenceItem*>(LST_Head(&items)) : nullptr;
}

} // namespace

CONDITION DCM_AddSequenceElement(DCM_Object* object, DCM_ElementSpec* spec) {
    static const char routine[] = "DCM_AddSequenceElement";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    if (spec == nullptr) return nullAddress(routine);
    const uint16_t group = DCM_TAG_GROUP(spec->tag), element = DCM_TAG_ELEMENT(spec->tag);
    if (element == 0x0000) return PRV_Push(DCM_ILLEGAL_ADD, group, element, routine);

    // The dictionary only supplies the description; the caller's VR decides.
    DCM_ElementSpec work = *spec;
    if (!PRV_LookupElement(&work)) work = *spec;
    work.representation = spec->representation;
    if (work.representation != DCM_SQ) return PRV_Push(DCM_NOT_A_SEQUENCE, group, element, routine);

    DCM_ObjectRecord* obj = *object;
    if (PRV_FindCreateGroup(obj, group) != DCM_NORMAL ||
        PRV_InsertNewElement(obj, &work) != DCM_NORMAL)
        return PRV_Push(DCM_INSERT_FAILED, group, element, routine);
    PRV_AdjustObjectType(obj, work.tag);
    spec->value = nullptr; // the list and its objects are the object's now
    return DCM_NORMAL;
}

CONDITION DCM_GetSequenceList(DCM_Object* object, DCM_Tag tag, LST_List** list) {
    static const char routine[] = "DCM_GetSequenceList";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    if (list == nullptr) return nullAddress(routine);
    DCM_ElementItem* e = nullptr;
    cond = findSequence(object, tag, routine, &e);
    if (cond != DCM_NORMAL) return cond;
    *list = static_cast<LST_List*>(e->element.value);
    return DCM_NORMAL;
}

// Only the first item is searched. A sequence without items has no element
// to give, which is reported as the wanted element not found.
CONDITION DCM_GetSequenceElement(DCM_Object* object, DCM_Tag sequence, DCM_ElementSpec* spec) {
    static const char routine[] = "DCM_GetSequenceElement";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    if (spec == nullptr) return nullAddress(routine);
    DCM_ElementItem* e = nullptr;
    cond = findSequence(object, sequence, routine, &e);
    if (cond != DCM_NORMAL) return cond;
    DCM_SequenceItem* item = firstItem(e);
    if (item == nullptr) return notFound(spec->tag, routine);
    return DCM_ParseObject(&item->object, spec, 1, nullptr, 0, nullptr);
}

CONDITION DCM_FindSequenceItem(DCM_Object* object, DCM_Tag sequence, uint32_t offset,
                               DCM_Object* item) {
    // Reports under the listing's name, as callers have always seen it.
    static const char routine[] = "DCM_PrintSequenceList";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    if (item == nullptr) return nullAddress("DCM_FindSequenceItem");
    DCM_ElementItem* e = nullptr;
    cond = findSequence(object, sequence, routine, &e);
    if (cond != DCM_NORMAL) return cond;
    for (DCM_SequenceItem* s = firstItem(e); s != nullptr; s = PRV_Next(s)) {
        if (s->object != nullptr && s->object->itemOffset == offset) {
            *item = s->object;
            return DCM_NORMAL;
        }
    }
    return 0;
}

CONDITION DCM_PrintSequenceList(DCM_Object* object, DCM_Tag tag) {
    static const char routine[] = "DCM_PrintSequenceList";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    DCM_ElementItem* e = nullptr;
    cond = findSequence(object, tag, routine, &e);
    if (cond != DCM_NORMAL) return cond;
    for (DCM_SequenceItem* s = firstItem(e); s != nullptr; s = PRV_Next(s)) {
        if (s->object == nullptr) continue;
        std::printf("size: %6d offset: %6d, pixel offset: %6d\n", s->object->objectSize,
                    static_cast<int>(s->object->itemOffset), 0);
    }
    return DCM_NORMAL;
}
