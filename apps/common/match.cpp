/*
 * Decides whether a stored value answers a C-FIND key. keyMatches settles universal keys first,
 * then splits key and value at backslashes and tries the pairs until one matches. Each pair is
 * trimmed and compared as a range, a wildcard pattern or plain text, depending on the
 * representation. Nothing is kept between calls.
 */
#include "apps/common/match.h"

#include <cctype>
#include <string>

namespace ldpeer {
namespace {

char upper(char c, bool fold) {
    return fold ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
}

bool wildcardVR(DCM_Vr vr) {
    switch (vr) {
    case DCM_AE:
    case DCM_CS:
    case DCM_LO:
    case DCM_LT:
    case DCM_PN:
    case DCM_SH:
    case DCM_ST:
    case DCM_UT:
        return true;
    default:
        return false;
    }
}

bool rangeVR(DCM_Vr vr) {
    return vr == DCM_DA || vr == DCM_TM || vr == DCM_DT;
}

// Texts whose leading spaces are part of the value.
bool keepsLeadingSpaces(DCM_Vr vr) {
    return vr == DCM_LT || vr == DCM_ST || vr == DCM_UT;
}

std::string_view trim(std::string_view s, bool leading) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.remove_suffix(1);
    while (leading && !s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    return s;
}

// Old-style dates (1999.12.31) and times (23:59:59) compare as the plain forms.
std::string plainDateTime(DCM_Vr vr, std::string_view s) {
    std::string out;
    for (char c : s)
        if (!((vr == DCM_DA && c == '.') || (vr == DCM_TM && c == ':'))) out += c;
    return out;
}

bool inRange(DCM_Vr vr, std::string_view key, size_t dash, std::string_view value) {
    const std::string from = plainDateTime(vr, trim(key.substr(0, dash), true));
    // For the key "1999.01.01-" the dash is at 10: from becomes "19990101" and to is empty, which
    // leaves the range open upwards.
    const std::string to = plainDateTime(vr, trim(key.substr(dash + 1), true));
    const std::string v = plainDateTime(vr, value);
    if (v.empty()) return false;
    // Plain text order is also time order here, since the digits run from year or hour downwards.
    if (!from.empty() && v < from) return false;
    // An upper bound of 1100 takes in 11:00:30: compare to its precision.
    return to.empty() || v.compare(0, to.size(), to) <= 0;
}

bool oneValueMatches(DCM_Vr vr, std::string_view key, std::string_view value,
                     const MatchRules& rules) {
    const bool leading = !keepsLeadingSpaces(vr);
    key = trim(key, leading);
    value = trim(value, leading);
    // Needed again for the single values of a list, as keyMatches tests only the whole key.
    if (key.empty() || key == "*") return true;
    if (rangeVR(vr)) {
        const size_t dash = key.find('-');
        if (dash != std::string_view::npos) return inRange(vr, key, dash, value);
        return plainDateTime(vr, key) == plainDateTime(vr, value);
    }
    const bool fold = rules.foldNameCase && vr == DCM_PN;
    if (wildcardVR(vr)) return wildcardMatch(key, value, fold);
    return key == value;
}

// Calls f with each backslash-separated value of s until it returns true.
template <typename F> bool anyValue(std::string_view s, F f) {
    // An empty text still gives one call, with an empty value. Without a further backslash, substr
    // takes all the rest.
    for (;;) {
        const size_t end = s.find('\\');
        if (f(s.substr(0, end))) return true;
        if (end == std::string_view::npos) return false;
        s.remove_prefix(end + 1);
    }
}

} // namespace

bool wildcardMatch(std::string_view pattern, std::string_view text, bool foldCase) {
    size_t p = 0, t = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for nothing, and resume marks where its run would end. For
            // "A*B" against "AXBB", B fails on X, so the star takes X; B then matches too early,
            // so the star takes that B as well and the last B ends the match.
            star = p++;
            resume = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || upper(pattern[p], foldCase) == upper(text[t], foldCase))) {
            p++;
            t++;
        } else if (star != std::string_view::npos) {
            // The last star takes one more character; earlier stars stay put.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so only stars, which can stand for nothing, may remain in the pattern.
    while (p < pattern.size() && pattern[p] == '*')
        p++;
    return p == pattern.size();
}

bool keyMatches(DCM_Vr vr, std::string_view key, std::string_view value, const MatchRules& rules) {
    // The universal keys first: "*" or nothing matches an empty value too.
    std::string_view bare = trim(key, true);
    if (bare.empty() || bare == "*") return true;
    return anyValue(key, [&](std::string_view k) {
        return anyValue(value,
                        [&](std::string_view v) { return oneValueMatches(vr, k, v, rules); });
    });
}

bool keyMatches(DCM_Tag tag, std::string_view key, std::string_view value,
                const MatchRules& rules) {
    DCM_ElementSpec e{tag, DCM_UK, "", 1, 0, nullptr};
    // DCM_UN is in neither the range nor the wildcard group, so an unknown tag ends in the exact
    // comparison.
    DCM_Vr vr = DCM_UN;
    // An unknown tag pushes a warning that nobody needs.
    if (DCM_LookupElement(&e) == DCM_NORMAL)
        vr = e.representation;
    else
        COND_PopCondition(0);
    return keyMatches(vr, key, value, rules);
}

} // namespace ldpeer
