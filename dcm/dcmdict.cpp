// Data dictionary: lookup and enumeration over the generated tables.
#include <algorithm>
#include <cstring>

#include "dcm/dcmdicttable.h"
#include "dcm/dcmprivate.h"

namespace {

// Answers what the dictionary knows about a tag and walks its groups and elements for a callback.
// Single lookups search the tag-ordered index, while the enumerations follow the group tables in
// their stored order. PRV_LookupElement reports a miss as false and pushes nothing;
// DCM_LookupElement wraps it and turns the miss into a condition. Descriptions are cut to the size
// of their field and stay NUL-terminated even then.
void setDescription(DCM_ElementSpec* e, const char* text) {
    std::strncpy(e->description, text, sizeof e->description - 1);
    e->description[sizeof e->description - 1] = '\0';
}

const DCM_DictGroup* findGroup(uint16_t group) {
    for (size_t i = 0; i < DCM_DICT_GROUP_COUNT; i++)
        if (DCM_DICT_GROUPS[i].group == group) return &DCM_DICT_GROUPS[i];
    return nullptr;
}

// Every element coded and decoded is looked up, so the search is binary
// over the tag-ordered index rather than along the tables.
const DCM_DictEntry* findEntry(DCM_Tag tag) {
    const DCM_DictEntry* const* end = DCM_DICT_BY_TAG + DCM_DICT_ENTRY_COUNT;
    // lower_bound gives the first entry whose tag is not below the one sought, which may be the
    // end or a larger tag, hence both tests on the result.
    const DCM_DictEntry* const* at = std::lower_bound(
        DCM_DICT_BY_TAG, end, tag, [](const DCM_DictEntry* e, DCM_Tag t) { return e->tag < t; });
    return at != end && (*at)->tag == tag ? *at : nullptr;
}

} // namespace

bool PRV_LookupElement(DCM_ElementSpec* e) {
    // The answer is cleared first, so a miss still overwrites the caller's representation and
    // description. DCM_AddElement therefore looks up a copy.
    e->representation = DCM_UK;
    e->description[0] = '\0';
    if (const DCM_DictEntry* entry = findEntry(e->tag)) {
        e->representation = entry->representation;
        setDescription(e, entry->description);
        return true;
    }
    // Every group's length element is known, even of groups we do not list.
    if (DCM_TAG_ELEMENT(e->tag) != 0 || findGroup(DCM_TAG_GROUP(e->tag)) != nullptr) return false;
    e->representation = DCM_UL;
    setDescription(e, "Unknown group length");
    return true;
}

CONDITION DCM_LookupElement(DCM_ElementSpec* e) {
    if (PRV_LookupElement(e)) return DCM_NORMAL;
    uint16_t group = DCM_TAG_GROUP(e->tag);
    if (findGroup(group) == nullptr)
        return PRV_Push(DCM_UNRECOGNIZED_GROUP, group, "DCM_LookupElement");
    return PRV_Push(DCM_UNRECOGNIZED_ELEMENT, group, DCM_TAG_ELEMENT(e->tag), "DCM_LookupElement");
}

CONDITION DCM_EnumerateGroups(uint16_t group, void* ctx,
                              void (*callback)(uint16_t group, const char* name, void* ctx)) {
    for (size_t i = 0; i < DCM_DICT_GROUP_NAME_COUNT; i++) {
        const DCM_DictGroupName& n = DCM_DICT_GROUP_NAMES[i];
        // 0xFFFF selects every group. A null callback is no error: the walk then reports nothing.
        if ((group == 0xFFFF || group == n.group) && callback != nullptr)
            callback(n.group, n.name, ctx);
    }
    return DCM_NORMAL;
}

CONDITION DCM_EnumerateElements(DCM_Tag tag, void* ctx,
                                void (*callback)(DCM_Tag tag, const char* description, DCM_Vr vr,
                                                 void* ctx)) {
    uint16_t group = DCM_TAG_GROUP(tag);
    uint16_t element = DCM_TAG_ELEMENT(tag);
    if (callback == nullptr) return DCM_NORMAL;
    for (size_t i = 0; i < DCM_DICT_GROUP_COUNT; i++) {
        const DCM_DictGroup& g = DCM_DICT_GROUPS[i];
        if (group != 0xFFFF && group != g.group) continue;
        for (size_t j = 0; j < g.entryCount; j++) {
            const DCM_DictEntry& d = g.entries[j];
            // Group and element are wildcards independently: DCM_MAKETAG(0xFFFF, 0x0010) reports
            // element 0010 of each listed group that has one.
            if (element == 0xFFFF || element == DCM_TAG_ELEMENT(d.tag))
                callback(d.tag, d.description, d.representation, ctx);
        }
    }
    return DCM_NORMAL;
}
