// The value representation table: every property the facility gives a code
// is in one row, and the rest of dcm asks here.
#include <cstring>
#include <iterator>

#include "dcm/dcmprivate.h"

namespace {

using C = PRV_VrCount;
using D = PRV_VrDump;
using N = PRV_VrClean;
constexpr int SPACE = ' ', NUL = '\0', REFUSED = -1;

// Code order; the delimiter's text is the single character 0x1E.
// text, parsed as text, odd pad, multiplicity, number size, swap unit,
// long form, DICOM code, dump, cleaning
constexpr PRV_VrProperties vrTable[] = {
    {DCM_AE, "AE", true, SPACE, C::values, 0, 0, false, true, D::text, N::none},
    {DCM_AS, "AS", true, SPACE, C::values, 0, 0, false, true, D::text, N::both},
    // tags in host order, group in the high half; each half is a number
    {DCM_AT, "AT", false, REFUSED, C::numbers, 4, 2, false, true, D::u32, N::none},
    {DCM_CS, "CS", true, SPACE, C::values, 0, 0, false, true, D::text, N::both},
    {DCM_DA, "DA", true, SPACE, C::values, 0, 0, false, true, D::text, N::date},
    {DCM_DD, "DD", false, REFUSED, C::one, 0, 0, false, false, D::unimplemented, N::none},
    {DCM_DS, "DS", true, SPACE, C::values, 0, 0, false, true, D::text, N::both},
    {DCM_FD, "FD", false, REFUSED, C::numbers, 8, 8, false, true, D::unimplemented, N::none},
    {DCM_FL, "FL", false, REFUSED, C::numbers, 4, 4, false, true, D::unimplemented, N::none},
    {DCM_IS, "IS", true, SPACE, C::values, 0, 0, false, true, D::text, N::both},
    {DCM_LO, "LO", true, SPACE, C::values, 0, 0, false, true, D::text, N::both},
    {DCM_LT, "LT", true, SPACE, C::one, 0, 0, false, true, D::text, N::trailing},
    {DCM_OT, "OT", false, REFUSED, C::one, 0, 0, false, false, D::unimplemented, N::none},
    {DCM_SH, "SH", true, SPACE, C::values, 0, 0, false, true, D::text, N::both},
    {DCM_SL, "SL", false, REFUSED, C::numbers, 4, 4, false, true, D::u32, N::none},
    // the value is an item list, never bytes
    {DCM_SQ, "SQ", false, REFUSED, C::one, 0, 0, true, true, D::sequence, N::none},
    {DCM_SS, "SS", false, REFUSED, C::numbers, 2, 2, false, true, D::s16, N::none},
    {DCM_ST, "ST", true, SPACE, C::one, 0, 0, false, true, D::text, N::trailing},
    {DCM_TM, "TM", true, SPACE, C::values, 0, 0, false, true, D::text, N::time},
    {DCM_UI, "UI", true, NUL, C::values, 0, 0, false, true, D::text, N::uid},
    {DCM_UL, "UL", false, REFUSED, C::numbers, 4, 4, false, true, D::u32, N::none},
    {DCM_UN, "UN", false, REFUSED, C::one, 0, 0, true, true, D::other, N::none},
    {DCM_US, "US", false, REFUSED, C::numbers, 2, 2, false, true, D::u16, N::none},
    {DCM_UK, "UK", false, REFUSED, C::one, 0, 0, false, false, D::unimplemented, N::none},
    {DCM_RET, "RT", false, REFUSED, C::one, 0, 0, false, false, D::unimplemented, N::none},
    {DCM_CTX, "  ", false, REFUSED, C::one, 0, 0, false, false, D::other, N::none},
    {DCM_PN, "PN", true, SPACE, C::values, 0, 0, false, true, D::text, N::name},
    {DCM_OB, "OB", false, REFUSED, C::one, 0, 0, true, true, D::unimplemented, N::none},
    // Pixel Data is swapped only when its bits allocated is 16
    {DCM_OW, "OW", false, REFUSED, C::one, 2, 2, true, true, D::unimplemented, N::none},
    // a text that is never padded: an odd length is refused
    {DCM_DT, "DT", true, REFUSED, C::values, 0, 0, false, true, D::text, N::none},
    {DCM_DLM, "\x1e", false, REFUSED, C::one, 0, 0, false, false, D::other, N::none},
    {DCM_UT, "UT", true, SPACE, C::values, 0, 0, true, true, D::text, N::both},
};

constexpr bool inCodeOrder() {
    for (size_t i = 0; i < std::size(vrTable); i++)
        if (static_cast<size_t>(vrTable[i].code) != i) return false;
    return true;
}
static_assert(inCodeOrder(), "PRV_Vr indexes the table by code");

// Rows that contradict each other would make one reader disagree with another.
constexpr bool consistent() {
    for (const PRV_VrProperties& r : vrTable) {
        if (r.isText != (r.dump == D::text)) return false;
        if (r.isText && (r.number != 0 || r.swap != 0)) return false;
        if ((r.count == C::numbers) != (r.number != 0 && r.code != DCM_OW)) return false;
        if (r.clean != N::none && !r.isText) return false;
        const bool letters =
            r.text[0] >= 'A' && r.text[0] <= 'Z' && r.text[1] >= 'A' && r.text[1] <= 'Z';
        if (!letters && r.code != DCM_CTX && r.code != DCM_DLM) return false;
    }
    return true;
}
static_assert(consistent(), "text, number and dump columns agree; texts are letters");

} // namespace

const PRV_VrProperties* PRV_Vr(DCM_Vr vr) {
    const auto index = static_cast<size_t>(vr);
    return index < std::size(vrTable) ? &vrTable[index] : nullptr;
}

const char* PRV_VrText(DCM_Vr vr) {
    const PRV_VrProperties* row = PRV_Vr(vr);
    return row != nullptr ? row->text : nullptr;
}

namespace {

// Every explicit VR header is looked up: the row of each two-letter text,
// indexed by its letters; the two texts that are not letters (the context
// code's blanks, the delimiter's 0x1E) are tried on their own.
constexpr uint8_t NONE = 0xFF;
struct LetterIndex {
    uint8_t row[26][26];
};

constexpr bool isLetter(char c) {
    return c >= 'A' && c <= 'Z';
}

constexpr LetterIndex makeLetterIndex() {
    LetterIndex index{};
    for (auto& first : index.row)
        for (auto& row : first)
            row = NONE;
    for (size_t i = std::size(vrTable); i-- > 0;) { // the first row with a text wins
        const char* t = vrTable[i].text;
        if (isLetter(t[0]) && isLetter(t[1])) index.row[t[0] - 'A'][t[1] - 'A'] = uint8_t(i);
    }
    return index;
}

constexpr LetterIndex letterIndex = makeLetterIndex();

} // namespace

bool PRV_VrFromText(const char* text, DCM_Vr* vr) {
    if (text == nullptr) return false;
    // Two bytes as found in a header; the delimiter's text is 0x1E, NUL.
    if (isLetter(text[0]) && isLetter(text[1])) {
        const uint8_t row = letterIndex.row[text[0] - 'A'][text[1] - 'A'];
        if (row == NONE) return false;
        *vr = vrTable[row].code;
        return true;
    }
    for (DCM_Vr other : {DCM_CTX, DCM_DLM})
        if (std::memcmp(vrTable[other].text, text, 2) == 0) {
            *vr = other;
            return true;
        }
    return false;
}

bool DCM_IsStringVR(DCM_Vr vr) {
    const PRV_VrProperties* row = PRV_Vr(vr);
    return row != nullptr && row->isText;
}

bool PRV_IsLongFormVR(DCM_Vr vr) {
    const PRV_VrProperties* row = PRV_Vr(vr);
    return row != nullptr && row->longForm;
}

uint32_t PRV_CountMultiplicity(const DCM_ElementSpec* e) {
    const PRV_VrProperties* row = PRV_Vr(e->representation);
    if (row == nullptr) return 1;
    switch (row->count) {
    case C::values: {
        uint32_t n = 1;
        const auto* p = static_cast<const char*>(e->value);
        if (p == nullptr) return n;
        for (const char* end = p + e->length;
             (p = static_cast<const char*>(std::memchr(p, '\\', end - p))) != nullptr; ++p)
            n++;
        return n;
    }
    case C::numbers:
        return e->length / row->number;
    case C::one:
        return 1;
    }
    return 1;
}
