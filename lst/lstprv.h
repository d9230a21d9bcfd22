// Helpers shared by the list modules.
#pragma once

#include "lst/lst.h"

namespace lst_prv {

// Operations that find no head also put the count right.
inline bool emptyList(LST_List* l) {
    if (l->head != nullptr) return false;
    l->count = 0;
    return true;
}

} // namespace lst_prv
