#include "apps/lookup_desk/query_text.h"

#include <cstdio>
#include <cstring>

#include "apps/lookup_desk/query_interface.h"
#include "cond/condition.h"
#include "dcm/charset.h"

namespace ldtext {
namespace {

constexpr DCM_Tag CHARACTER_SET = DCM_MAKETAG(0x0008, 0x0005);

// The text elements the client sends or reads whose value may be beyond
// ASCII; the others (dates, UIDs, codes, counts) are in the default
// repertoire by their representation.
struct TextTag {
    DCM_Tag tag;
    DCM_Vr vr;
};
constexpr TextTag TEXT_TAGS[] = {
    {DCM_MAKETAG(0x0008, 0x0050), DCM_SH}, // Accession Number
    {DCM_MAKETAG(0x0008, 0x0090), DCM_PN}, // Referring Physician's Name
    {DCM_MAKETAG(0x0008, 0x1030), DCM_LO}, // Study Description
    {DCM_MAKETAG(0x0010, 0x0010), DCM_PN}, // Patient's Name
    {DCM_MAKETAG(0x0010, 0x0020), DCM_LO}, // Patient ID
    {DCM_MAKETAG(0x0020, 0x0010), DCM_SH}, // Study ID
};
constexpr size_t N = std::size(TEXT_TAGS);
constexpr uint32_t WIDE = 4096;

struct Values {
    char text[N][WIDE + 1];
    uint32_t present = 0;
    char characterSet[WIDE + 1];
    uint32_t hasCharacterSet = 0;
};

// Reads the text elements that are there; absent ones push nothing.
void readValues(DCM_Object* object, Values* v) {
    DCM_FlaggedElement flagged[N + 1];
    for (size_t i = 0; i < N; i++) {
        v->text[i][0] = '\0';
        flagged[i] = {
            {TEXT_TAGS[i].tag, TEXT_TAGS[i].vr, "", 1, WIDE, v->text[i]}, 1u << i, &v->present};
    }
    v->characterSet[0] = '\0';
    flagged[N] = {{CHARACTER_SET, DCM_CS, "", 1, WIDE, v->characterSet}, 1, &v->hasCharacterSet};
    DCM_ScanParseObject(object, nullptr, 0, flagged, static_cast<int>(N + 1), nullptr, nullptr);
}

bool ascii(const char* text) {
    for (const char* c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) >= 0x80) return false;
    return true;
}

// The text of the condition on top (pushed by the charset module), popped.
std::string popText() {
    CONDITION cond;
    char text[512] = "";
    if (COND_TopCondition(&cond, text, sizeof text) == COND_NORMAL) return "";
    COND_PopCondition(0);
    return text;
}

void setValue(DCM_Object* object, const TextTag& t, const std::string& value) {
    std::string copy = value;
    DCM_ElementSpec e{t.tag, t.vr, "", 1, static_cast<uint32_t>(copy.size()), copy.data()};
    DCM_ModifyElement(object, &e, 1, nullptr, 0, nullptr);
}

} // namespace

bool chooseSet(const std::vector<std::string>& texts, std::string* value, std::string* why) {
    const std::string fixed = queryOptions().characterSet;
    if (fixed.empty()) {
        if (DCM_ChooseCharacterSet(texts, value) != DCM_NORMAL) {
            *why = "A key is not text this program can read: " + popText();
            return false;
        }
        return true;
    }
    *value = fixed;
    DCM_CharacterSets sets;
    if (DCM_ParseCharacterSets(fixed, &sets) != DCM_NORMAL) {
        *why = "The character set \"" + fixed + "\" is not one this program knows";
        popText();
        return false;
    }
    std::string bytes;
    for (const std::string& t : texts)
        if (DCM_EncodeText(sets, DCM_LO, t, &bytes) != DCM_NORMAL) {
            *why = "\"" + t + "\" cannot be sent in the server's character set " + fixed + ": " +
                   popText();
            return false;
        }
    return true;
}

bool encodeIdentifier(DCM_Object* identifier, std::string* why) {
    Values v;
    readValues(identifier, &v);
    std::vector<std::string> texts;
    for (size_t i = 0; i < N; i++)
        if (v.present & (1u << i)) texts.emplace_back(v.text[i]);
    std::string value;
    if (!chooseSet(texts, &value, why)) return false;
    if (value.empty()) return true; // ASCII in the default repertoire: as it always went
    DCM_CharacterSets sets;
    if (DCM_ParseCharacterSets(value, &sets) != DCM_NORMAL) {
        *why = popText();
        return false;
    }
    for (size_t i = 0; i < N; i++) {
        if (!(v.present & (1u << i)) || ascii(v.text[i])) continue;
        std::string bytes;
        if (DCM_EncodeText(sets, TEXT_TAGS[i].vr, v.text[i], &bytes) != DCM_NORMAL) {
            // Built in a local: GCC 12 at -O3 reports a false overlap in "x" + string.
            std::string text(1, '"');
            text.append(v.text[i]).append("\" cannot be sent in ").append(value);
            text.append(": ").append(popText());
            *why = std::move(text);
            return false;
        }
        setValue(identifier, TEXT_TAGS[i], bytes);
    }
    DCM_ElementSpec e{CHARACTER_SET, DCM_CS, "", 1, static_cast<uint32_t>(value.size()),
                      value.data()};
    DCM_ModifyElement(identifier, &e, 1, nullptr, 0, nullptr);
    return true;
}

DCM_Object decodedCopy(DCM_Object* identifier, int* replaced) {
    *replaced = 0;
    if (identifier == nullptr || *identifier == nullptr) return nullptr;
    Values v;
    readValues(identifier, &v);
    bool plain = true;
    for (size_t i = 0; i < N; i++)
        if ((v.present & (1u << i)) && !ascii(v.text[i])) plain = false;
    // Escape sequences are ASCII bytes: a set with code extensions decodes
    // even an ASCII-looking value.
    const std::string named = v.characterSet;
    const bool extensions = named.find("2022") != std::string::npos;
    if (plain && !extensions) return nullptr;
    DCM_CharacterSets sets;
    if (DCM_ParseCharacterSets(named, &sets) != DCM_NORMAL)
        popText(); // an unknown term: its bytes come out as U+FFFD, counted
    DCM_Object copy = nullptr;
    if (DCM_CopyObject(identifier, &copy) != DCM_NORMAL) {
        popText();
        return nullptr;
    }
    for (size_t i = 0; i < N; i++) {
        if (!(v.present & (1u << i))) continue;
        std::string utf8;
        int bad = 0;
        if (DCM_DecodeText(sets, TEXT_TAGS[i].vr, v.text[i], &utf8, &bad) != DCM_NORMAL)
            popText(); // no converter: the text still came, replaced
        *replaced += bad;
        if (utf8 != v.text[i]) setValue(&copy, TEXT_TAGS[i], utf8);
    }
    return copy;
}

std::string padded(const char* text, int width) {
    std::string out = text;
    int characters = 0;
    for (unsigned char c : out)
        if ((c & 0xC0) != 0x80) ++characters;
    if (characters < width) out.append(static_cast<size_t>(width - characters), ' ');
    return out;
}

void fitUtf8(char* field, size_t size, const char* text) {
    size_t n = strlen(text);
    if (n >= size) {
        n = size - 1;
        // Back to the first byte of the character that would be cut.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    memcpy(field, text, n);
    field[n] = '\0';
}

} // namespace ldtext
