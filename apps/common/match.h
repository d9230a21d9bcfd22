// Query key matching for our acceptors (the demo server, ld_findscp and the
// test servers): one implementation of the matching rules of C-FIND keys.
#pragma once

#include <string_view>

#include "dcm/dcm.h"

namespace ldpeer {

struct MatchRules {
    // Person names may match regardless of letter case; every other
    // representation always matches case-sensitively.
    bool foldNameCase = false;
};

// '*' stands for any run of characters, '?' for exactly one. A failed
// character only ever returns to the last star, so the work is bounded by
// pattern length times text length, whatever the pattern.
bool wildcardMatch(std::string_view pattern, std::string_view text, bool foldCase = false);

// Whether a stored value answers a query key under the rules of the value
// representation:
// - an empty key, or a key of a lone '*', matches every value, empty ones too;
// - DA, TM and DT keys may be ranges "A-B", "A-" or "-B" (an empty value
//   never lies in a range; a time bound counts to the precision it is given in);
// - wildcards count only for AE, CS, LO, LT, PN, SH, ST and UT; anywhere
//   else '*' and '?' are plain characters;
// - otherwise the match is exact.
// Trailing padding is ignored, and leading spaces too except in LT, ST and
// UT, where they belong to the text. A key or value with several
// values (backslash-separated) matches when any key value matches any
// stored value, which covers UID lists.
bool keyMatches(DCM_Vr vr, std::string_view key, std::string_view value,
                const MatchRules& rules = {});
// The same with the dictionary's representation of the tag (unknown tags
// match exactly).
bool keyMatches(DCM_Tag tag, std::string_view key, std::string_view value,
                const MatchRules& rules = {});

} // namespace ldpeer
