// Text values and their character sets: bytes of a data set decoded to
// UTF-8 by its Specific Character Set (0008,0005), and UTF-8 text encoded
// for a query. The conversions are glibc's iconv; this module only reads
// the value's terms, follows the code extensions (escape sequences) and
// knows where they are reset. Functions return a CONDITION and push a text
// on failure, like the rest of the facility; no exception leaves them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dcm/dcm.h"

// A term of (0008,0005) this module does not know: its bytes do not decode
// (a warning; the other terms are still used).
inline constexpr CONDITION DCM_UNKNOWN_CHARACTER_SET = 0x002F0095;
// Text that the chosen character set cannot carry.
inline constexpr CONDITION DCM_TEXT_NOT_ENCODABLE = 0x00300092;
// Text given as UTF-8 that is not UTF-8.
inline constexpr CONDITION DCM_TEXT_NOT_UTF8 = 0x00310092;
// glibc has no converter for a character set.
inline constexpr CONDITION DCM_NO_CONVERTER = 0x00320092;

// The character sets one value of (0008,0005) names, in value order.
struct DCM_CharacterSets {
    std::string value;       // the value as given, blanks trimmed ("" for the default)
    std::vector<int> terms;  // internal numbers of the known terms; none: the default
    bool extensions = false; // ISO 2022 code extensions (escape sequences) are in use
};

// Reads a value of (0008,0005): terms separated by backslashes, blanks
// around them ignored, an empty first term meaning the default repertoire.
// Unknown terms push DCM_UNKNOWN_CHARACTER_SET and are left out.
CONDITION DCM_ParseCharacterSets(std::string_view value, DCM_CharacterSets* sets);
// The same for the (0008,0005) of an object; without one, the default.
CONDITION DCM_GetCharacterSets(DCM_Object* object, DCM_CharacterSets* sets);

// Decodes the bytes of a text value of representation vr to UTF-8. Only
// SH, LO, ST, LT, PN and UT use the sets; the other texts are in the
// default repertoire. Escape sequences switch sets within the value and
// are reset at CR, LF, FF, TAB, at a value's backslash (SH, LO, PN) and
// at PN's "^" and "=". Bytes that do not decode become U+FFFD, each
// counted in *replaced (may be null); nothing is dropped. DCM_NORMAL, or
// DCM_NO_CONVERTER (pushed) with the text still given, replaced.
CONDITION DCM_DecodeText(const DCM_CharacterSets& sets, DCM_Vr vr, std::string_view bytes,
                         std::string* utf8, int* replaced);

// The (0008,0005) value a query with these UTF-8 texts needs: "" when all
// are ASCII, "ISO_IR 100" when they fit Latin-1, "ISO_IR 192" otherwise.
// DCM_TEXT_NOT_UTF8 for input that is not UTF-8.
CONDITION DCM_ChooseCharacterSet(const std::vector<std::string>& texts, std::string* value);

// Encodes UTF-8 text of representation vr in the sets, with the escape
// sequences and resets code extensions need. Text a set cannot carry is
// refused with DCM_TEXT_NOT_ENCODABLE naming the character, never replaced.
CONDITION DCM_EncodeText(const DCM_CharacterSets& sets, DCM_Vr vr, std::string_view utf8,
                         std::string* bytes);
