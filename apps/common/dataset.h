// Text attributes in and out of data objects, as our acceptors and tools
// build answers and read queries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dcm/dcm.h"

namespace ldpeer {

using Attributes = std::vector<std::pair<DCM_Tag, std::string>>;

inline constexpr DCM_Tag kSpecificCharacterSet = DCM_MAKETAG(0x0008, 0x0005);
inline constexpr DCM_Tag kQueryLevel = DCM_MAKETAG(0x0008, 0x0052);

// Sets (adds or replaces) a text element with its dictionary representation.
// False when the tag is not a text attribute of the dictionary or the
// object refuses it; nothing is left on the condition stack.
bool setText(DCM_Object* object, DCM_Tag tag, const std::string& value);
// setText for each attribute; false when any one failed.
bool setAttributes(DCM_Object* object, const Attributes& attributes);

// The value as text without its padding, or empty when the element is
// absent or not text; nothing is left on the condition stack.
std::string valueText(DCM_Object* object, DCM_Tag tag);

// One key of a query: its tag, its representation and its value unpadded.
struct QueryKey {
    DCM_Tag tag;
    DCM_Vr vr;
    std::string value;
};

// The matching and return keys of a query identifier in tag order: every
// element but group lengths, the Query/Retrieve Level, the character set
// and sequences.
std::vector<QueryKey> queryKeys(DCM_Object* query);

} // namespace ldpeer
