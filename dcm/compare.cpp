// Tag-ordered walk over two objects side by side.
#include "dcm/dcmprivate.h"

namespace {

DCM_ElementItem* firstElement(DCM_GroupItem* g) {
    return g != nullptr ? static_cast<DCM_ElementItem*>(LST_Head(&g->elements)) : nullptr;
}

// Either group may be null: its side of every call is then null.
void compareGroups(DCM_GroupItem* first, DCM_GroupItem* second, DCM_CompareCallback callback,
                   void* ctx) {
    DCM_ElementItem* a = firstElement(first);
    DCM_ElementItem* b = firstElement(second);
    // Both lists must be in ascending tag order: the lower tag is reported alone and only its side
    // advances. With 0010,0010 and 0010,0020 against 0010,0020 alone, the first call has a null
    // second side and the next carries the pair.
    while (a != nullptr || b != nullptr) {
        if (a != nullptr && b != nullptr && a->element.tag == b->element.tag) {
            callback(&a->element, &b->element, ctx);
            // The link is read after the callback returns, so the callback must not free the
            // element.
            a = PRV_Next(a);
            b = PRV_Next(b);
        } else if (b == nullptr || (a != nullptr && a->element.tag < b->element.tag)) {
            callback(&a->element, nullptr, ctx);
            a = PRV_Next(a);
        } else {
            // b cannot be null here: first has run out or its tag is higher.
            callback(nullptr, &b->element, ctx);
            b = PRV_Next(b);
        }
    }
}

} // namespace

CONDITION DCM_CompareAttributes(DCM_Object* first, DCM_Object* second, DCM_CompareCallback callback,
                                void* ctx) {
    static const char routine[] = "DCM_CompareAttributes";
    CONDITION cond = PRV_ValidateObject(first, routine);
    if (cond != DCM_NORMAL) return cond;
    cond = PRV_ValidateObject(second, routine);
    if (cond != DCM_NORMAL) return cond;
    if (callback == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);

    // Dereferences both handles, so it must follow the validation.
    auto* a = static_cast<DCM_GroupItem*>(LST_Head(&(*first)->groups));
    auto* b = static_cast<DCM_GroupItem*>(LST_Head(&(*second)->groups));
    while (a != nullptr || b != nullptr) {
        if (a != nullptr && b != nullptr && a->group == b->group) {
            compareGroups(a, b, callback, ctx);
            a = PRV_Next(a);
            b = PRV_Next(b);
        } else if (b == nullptr || (a != nullptr && a->group < b->group)) {
            compareGroups(a, nullptr, callback, ctx);
            a = PRV_Next(a);
        } else {
            compareGroups(nullptr, b, callback, ctx);
            b = PRV_Next(b);
        }
    }
    // Normal means the walk finished, not that the objects match: values are left to the callback,
    // which cannot stop the walk.
    return DCM_NORMAL;
}
