// Shape of the generated dictionary tables (tools/dcmdictgen).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dcm/dcm.h"

struct DCM_DictEntry {
    DCM_Tag tag;
    DCM_Vr representation;
    const char* description;
};

struct DCM_DictGroup {
    uint16_t group;
    size_t entryCount;
    const DCM_DictEntry* entries; // stored order
};

struct DCM_DictGroupName {
    uint16_t group;
    const char* name;
};

extern const DCM_DictGroup DCM_DICT_GROUPS[];
extern const size_t DCM_DICT_GROUP_COUNT;
extern const size_t DCM_DICT_ENTRY_COUNT;
extern const DCM_DictGroupName DCM_DICT_GROUP_NAMES[];
extern const size_t DCM_DICT_GROUP_NAME_COUNT;
// Every entry once, in ascending tag order (DCM_DICT_ENTRY_COUNT of them).
extern const DCM_DictEntry* const DCM_DICT_BY_TAG[];
