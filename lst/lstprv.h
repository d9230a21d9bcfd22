// Helpers shared by the list modules.
#pragma once

#include <cstddef>

#include "lst/lst.h"

namespace lst_prv {

// LST_Create takes its list heads from here (malloc by default; tests swap
// in one that fails, so that every caller's failure branch can run).
// LST_Destroy gives them back with free.
extern void* (*allocate)(size_t size);

// Operations that find no head also put the count right.
inline bool emptyList(LST_List* l) {
    if (l->head != nullptr) return false;
    l->count = 0;
    return true;
}

} // namespace lst_prv
