// Clean-up of decoded text values (DCM_NORMALIZE_TEXT), so that values from
// peers that pad, punctuate or separate differently compare equal.
#include <cstring>

#include "dcm/codec.h"

namespace codec {

namespace {

uint32_t trimTrailing(const char* text, uint32_t n) {
    while (n > 0 && text[n - 1] == ' ')
        --n;
    return n;
}

// Shifts the text to the front of its storage; memmove is needed as the ranges may overlap. "  AB
// " with n = 5 moves three bytes and returns 2.
uint32_t trimBoth(char* text, uint32_t n) {
    uint32_t start = 0;
    while (start < n && text[start] == ' ')
        ++start;
    std::memmove(text, text + start, n - start);
    return trimTrailing(text, n - start);
}

// Compacts in place: out cannot overtake i, so no character is overwritten before it is examined.
template <typename Keep> uint32_t keepOnly(char* text, uint32_t n, Keep keep) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (keep(text[i])) text[out++] = text[i];
    return out;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Commas and carets both separate name components; blanks after them go.
uint32_t cleanName(char* text, uint32_t n) {
    n = trimTrailing(text, n);
    uint32_t out = 0;
    bool afterSeparator = false;
    for (uint32_t i = 0; i < n; ++i) {
        char c = text[i];
        // The flag stays set while blanks are dropped, so a whole run goes. "DOE, JOHN^ A" becomes
        // "DOE^JOHN^A", while "A,,B" keeps its empty component as "A^^B".
        if (afterSeparator && c == ' ') continue;
        afterSeparator = c == ',' || c == '^';
        text[out++] = afterSeparator ? '^' : c;
    }
    return out;
}

// Drops one trailing NUL, then turns one trailing blank into NUL. "1.2 " of length 4 becomes "1.2"
// with length 3 and a NUL behind it.
uint32_t cleanUID(char* text, uint32_t n) {
    if (n > 0 && text[n - 1] == '\0') --n;
    if (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
    return n;
}

} // namespace

// Edits the value in its own storage. readElementValue calls this after counting the bytes read,
// so consumedLength keeps the stream's count while paddedLength, which goes into the object size,
// follows the cleaned text.
void normalizeValue(DCM_ElementItem* item) {
    DCM_ElementSpec& e = item->element;
    char* text = static_cast<char*>(e.value);
    uint32_t n = e.length;
    const PRV_VrProperties* row = PRV_Vr(e.representation);
    switch (row != nullptr ? row->clean : PRV_VrClean::none) {
    case PRV_VrClean::both:
        n = trimBoth(text, n);
        break;
    case PRV_VrClean::date:
        n = keepOnly(text, n, [](char c) { return isDigit(c) || c == '-' || c == '\\'; });
        break;
    case PRV_VrClean::time:
        n = keepOnly(text, n,
                     [](char c) { return isDigit(c) || c == '.' || c == '-' || c == '\\'; });
        break;
    case PRV_VrClean::trailing:
        n = trimTrailing(text, n);
        break;
    case PRV_VrClean::name:
        n = cleanName(text, n);
        break;
    case PRV_VrClean::uid:
        // The padded length stays: the NUL pad is still in place.
        e.length = cleanUID(text, n);
        return;
    case PRV_VrClean::none:
        return;
    }
    e.length = n;
    item->paddedLength = n;
    // checkLength refuses odd lengths, so an odd n means the text shrank and text[n] is still
    // inside the value. Eight bytes cleaned to five get a blank at index 5 and a padded length of
    // 6.
    if (n & 1) {
        text[n] = ' ';
        item->paddedLength = n + 1;
    }
}

} // namespace codec
