// Character sets of text values: the terms of (0008,0005), the ISO 2022
// code extensions DICOM allows, and glibc's iconv for every conversion.
#include "dcm/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "dcm/dcmprivate.h"

namespace {

// How a set's characters are coded and where ISO 2022 puts them.
enum class Kind {
    ascii,     // G0, ISO-IR 6
    romaji,    // G0, JIS X 0201 Roman (ISO-IR 14)
    latin,     // G1, one byte of 96 (ISO 8859 parts, TIS 620)
    katakana,  // G1, JIS X 0201 Katakana (ISO-IR 13), one byte
    jis0208,   // G0, JIS X 0208 (ISO-IR 87), two bytes
    jis0212,   // G0, JIS X 0212 (ISO-IR 159), two bytes
    twoByteG1, // G1, two bytes: KS X 1001 (ISO-IR 149), GB 2312 (ISO-IR 58)
    whole,     // no code extensions: UTF-8, GB18030, GBK
};

struct Term {
    const char* name;     // without code extensions, or null
    const char* name2022; // with code extensions, or null
    Kind kind;
    const char* iconvName; // glibc's name for the conversion
    const char* escape;    // the designation after ESC, for extensions
};

// ISO_IR 13 is the one term that designates two sets (Katakana in G1 and
// Roman in G0): its G0 half is ROMAJI below.
constexpr Term terms[] = {
    {"ISO_IR 6", "ISO 2022 IR 6", Kind::ascii, "ASCII", "(B"},
    {"ISO_IR 100", "ISO 2022 IR 100", Kind::latin, "ISO-8859-1", "-A"},
    {"ISO_IR 101", "ISO 2022 IR 101", Kind::latin, "ISO-8859-2", "-B"},
    {"ISO_IR 109", "ISO 2022 IR 109", Kind::latin, "ISO-8859-3", "-C"},
    {"ISO_IR 110", "ISO 2022 IR 110", Kind::latin, "ISO-8859-4", "-D"},
    {"ISO_IR 144", "ISO 2022 IR 144", Kind::latin, "ISO-8859-5", "-L"},
    {"ISO_IR 127", "ISO 2022 IR 127", Kind::latin, "ISO-8859-6", "-G"},
    {"ISO_IR 126", "ISO 2022 IR 126", Kind::latin, "ISO-8859-7", "-F"},
    {"ISO_IR 138", "ISO 2022 IR 138", Kind::latin, "ISO-8859-8", "-H"},
    {"ISO_IR 148", "ISO 2022 IR 148", Kind::latin, "ISO-8859-9", "-M"},
    {"ISO_IR 166", "ISO 2022 IR 166", Kind::latin, "TIS-620", "-T"},
    {"ISO_IR 13", "ISO 2022 IR 13", Kind::katakana, "EUC-JP", ")I"},
    {nullptr, "ISO 2022 IR 87", Kind::jis0208, "EUC-JP", "$B"},
    {nullptr, "ISO 2022 IR 159", Kind::jis0212, "EUC-JP", "$(D"},
    {nullptr, "ISO 2022 IR 149", Kind::twoByteG1, "EUC-KR", "$)C"},
    {nullptr, "ISO 2022 IR 58", Kind::twoByteG1, "GB2312", "$)A"},
    {"ISO_IR 192", nullptr, Kind::whole, "UTF-8", nullptr},
    {"GB18030", nullptr, Kind::whole, "GB18030", nullptr},
    {"GBK", nullptr, Kind::whole, "GBK", nullptr},
};
constexpr int NONE = -1;
constexpr int ROMAJI = static_cast<int>(std::size(terms)); // G0 half of ISO_IR 13
constexpr Term romajiSet = {nullptr, nullptr, Kind::romaji, "JIS_C6220-1969-RO", "(J"};

constexpr int termNamed(const char* name2022) {
    for (size_t i = 0; i < std::size(terms); ++i)
        if (terms[i].name2022 != nullptr && std::string_view(terms[i].name2022) == name2022)
            return static_cast<int>(i);
    return NONE;
}
constexpr int ASCII = termNamed("ISO 2022 IR 6");
constexpr int JIS_X0208 = termNamed("ISO 2022 IR 87");
constexpr int UTF8 = 16;
static_assert(std::string_view(terms[UTF8].name) == "ISO_IR 192", "UTF-8 is read here");
static_assert(ASCII == 0 && JIS_X0208 != NONE, "the default repertoire comes first");

const Term& termOf(int index) {
    return index == ROMAJI ? romajiSet : terms[index];
}

bool isG0(Kind k) {
    return k == Kind::ascii || k == Kind::romaji || k == Kind::jis0208 || k == Kind::jis0212;
}

bool twoBytes(Kind k) {
    return k == Kind::jis0208 || k == Kind::jis0212 || k == Kind::twoByteG1;
}

constexpr unsigned char ESC = 0x1B;

// ---------------------------------------------------------------------------
// iconv, one descriptor per direction and set, kept per thread

class Converters {
  public:
    ~Converters() {
        for (Entry& e : entries_)
            if (e.cd != invalid()) iconv_close(e.cd);
    }
    // A descriptor from `from` to `to` in its initial state, or invalid().
    iconv_t get(const char* from, const char* to) {
        for (Entry& e : entries_)
            if (std::strcmp(e.from, from) == 0 && std::strcmp(e.to, to) == 0) {
                if (e.cd != invalid()) iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
                return e.cd;
            }
        Entry e{from, to, iconv_open(to, from)};
        entries_.push_back(e);
        return e.cd;
    }
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

  private:
    struct Entry {
        const char* from;
        const char* to;
        iconv_t cd;
    };
    std::vector<Entry> entries_;
};

Converters& converters() {
    thread_local Converters perThread;
    return perThread;
}

CONDITION noConverter(const char* name, const char* routine) {
    return PRV_Push(DCM_NO_CONVERTER, name, std::strerror(errno), routine);
}

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD"; // U+FFFD

// Output of a decoding: the text and what had to be replaced.
struct Out {
    std::string* text;
    int replaced = 0;
    bool missingConverter = false;
    const char* missing = nullptr;

    void ascii(unsigned char b) { text->push_back(static_cast<char>(b)); }
    void replace() {
        text->append(REPLACEMENT);
        ++replaced;
    }
};

// Converts bytes of one set to UTF-8; a unit (1, 2 or 3 bytes) that does
// not decode becomes one U+FFFD and decoding goes on after it.
void convert(const char* name, const std::string& in, size_t unit, Out& out) {
    if (in.empty()) return;
    iconv_t cd = converters().get(name, "UTF-8");
    if (cd == Converters::invalid()) {
        if (!out.missingConverter) out.missing = name;
        out.missingConverter = true;
        for (size_t i = 0; i < in.size(); i += unit)
            out.replace();
        return;
    }
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buffer[1024];
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof buffer;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        out.text->append(buffer, static_cast<size_t>(dst - buffer));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ, or EINVAL for a unit cut off at the end.
        out.replace();
        const size_t skip = unit < left ? unit : left;
        src += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buffer;
    size_t room = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.text->append(buffer, static_cast<size_t>(dst - buffer));
}

// ---------------------------------------------------------------------------
// Terms

bool sameTerm(std::string_view a, const char* b) {
    if (b == nullptr || a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\0'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.remove_suffix(1);
    return s;
}

// What a value's first term sets up before any escape sequence.
struct State {
    int g0 = ASCII;
    int g1 = NONE;
};

State initialState(const DCM_CharacterSets& sets) {
    State s;
    if (sets.terms.empty()) return s;
    const Term& first = terms[sets.terms.front()];
    // Only single-byte sets may come first; a multi-byte one starts from ASCII.
    if (first.kind == Kind::latin) s.g1 = sets.terms.front();
    if (first.kind == Kind::katakana) {
        s.g1 = sets.terms.front();
        s.g0 = ROMAJI;
    }
    return s;
}

// The set an escape sequence at p designates, and its length after ESC.
int designated(const unsigned char* p, size_t n, size_t* length) {
    for (int i = 0; i <= ROMAJI; ++i) {
        const char* e = termOf(i).escape;
        if (e == nullptr) continue;
        const size_t len = std::strlen(e);
        if (len <= n && std::memcmp(p, e, len) == 0) {
            *length = len;
            return i;
        }
    }
    // JIS C 6226-1978, the older form of JIS X 0208, reads the same way.
    if (n >= 2 && p[0] == '$' && p[1] == '@') {
        *length = 2;
        return JIS_X0208;
    }
    return NONE;
}

bool usesSets(DCM_Vr vr) {
    return vr == DCM_SH || vr == DCM_LO || vr == DCM_ST || vr == DCM_LT || vr == DCM_PN ||
           vr == DCM_UT;
}

// Where the code extensions go back to the first term's sets.
bool resetsAt(unsigned char b, DCM_Vr vr) {
    if (b < 0x20 && b != ESC) return true; // CR, LF, FF, TAB and the other controls
    if (b == '\\') return vr != DCM_ST && vr != DCM_LT && vr != DCM_UT;
    return vr == DCM_PN && (b == '^' || b == '=');
}

// ---------------------------------------------------------------------------
// Decoding

class Decoder {
  public:
    Decoder(const DCM_CharacterSets& sets, DCM_Vr vr, Out& out)
        : sets_(sets), vr_(vr), out_(out), initial_(initialState(sets)), state_(initial_) {}

    void run(std::string_view bytes) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const size_t n = bytes.size();
        size_t i = 0;
        while (i < n) {
            const unsigned char b = p[i];
            if (b == ESC && sets_.extensions) {
                flush();
                size_t length = 0;
                const int set = designated(p + i + 1, n - i - 1, &length);
                if (set == NONE) {
                    out_.replace();
                    ++i;
                    continue;
                }
                (isG0(termOf(set).kind) ? state_.g0 : state_.g1) = set;
                i += 1 + length;
                continue;
            }
            const Kind g0 = termOf(state_.g0).kind;
            if (b < 0x80 && twoBytes(g0) && b > 0x20 && b < 0x7F) {
                // Two bytes of JIS X 0208 / 0212, coded as EUC-JP.
                if (i + 1 < n && p[i + 1] > 0x20 && p[i + 1] < 0x7F) {
                    if (g0 == Kind::jis0212) add(g0, "EUC-JP", 3, 0x8F);
                    add(g0, "EUC-JP", g0 == Kind::jis0212 ? 3 : 2, b | 0x80);
                    add(g0, "EUC-JP", g0 == Kind::jis0212 ? 3 : 2, p[i + 1] | 0x80);
                    i += 2;
                } else {
                    flush();
                    out_.replace();
                    ++i;
                }
                continue;
            }
            if (b < 0x80) {
                flush();
                if (resetsAt(b, vr_)) {
                    // A delimiter is itself; after it the first term's sets hold.
                    if (sets_.extensions) state_ = initial_;
                    out_.ascii(b);
                } else if (g0 == Kind::romaji && (b == 0x5C || b == 0x7E)) {
                    add(g0, romajiSet.iconvName, 1, b); // yen sign, overline
                    flush();
                } else {
                    out_.ascii(b);
                }
                ++i;
                continue;
            }
            i += high(p + i, n - i);
        }
        flush();
    }

  private:
    // A byte (or two) with the high bit set, coded in G1; the bytes taken.
    size_t high(const unsigned char* p, size_t n) {
        if (state_.g1 == NONE) {
            flush();
            out_.replace();
            return 1;
        }
        const Term& set = termOf(state_.g1);
        switch (set.kind) {
        case Kind::latin:
            add(set.kind, set.iconvName, 1, p[0]);
            return 1;
        case Kind::katakana:
            if (p[0] >= 0xA1 && p[0] <= 0xDF) {
                add(set.kind, set.iconvName, 2, 0x8E);
                add(set.kind, set.iconvName, 2, p[0]);
            } else {
                flush();
                out_.replace();
            }
            return 1;
        case Kind::twoByteG1:
            if (n >= 2 && p[1] >= 0xA1 && p[1] != 0xFF) {
                add(set.kind, set.iconvName, 2, p[0]);
                add(set.kind, set.iconvName, 2, p[1]);
                return 2;
            }
            flush();
            out_.replace();
            return 1;
        default:
            flush();
            out_.replace();
            return 1;
        }
    }

    // Bytes of one set are gathered and converted in one call.
    void add(Kind kind, const char* name, size_t unit, unsigned char b) {
        if (!pending_.empty() && (pendingName_ != name || pendingKind_ != kind)) flush();
        pendingName_ = name;
        pendingKind_ = kind;
        pendingUnit_ = unit;
        pending_.push_back(static_cast<char>(b));
    }
    void flush() {
        convert(pendingName_, pending_, pendingUnit_, out_);
        pending_.clear();
    }

    const DCM_CharacterSets& sets_;
    DCM_Vr vr_;
    Out& out_;
    State initial_;
    State state_;
    std::string pending_;
    const char* pendingName_ = "ASCII";
    Kind pendingKind_ = Kind::ascii;
    size_t pendingUnit_ = 1;
};

// ---------------------------------------------------------------------------
// UTF-8 in

// The next code point of UTF-8 text at *i, or -1 for a byte that starts
// no well-formed sequence; *i moves past what was read.
long nextCodePoint(std::string_view s, size_t* i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    const unsigned char b = p[*i];
    size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || *i + length > n) {
        ++*i;
        return -1;
    }
    long c = length == 1 ? b : b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((p[*i + k] & 0xC0) != 0x80) {
            ++*i;
            return -1;
        }
        c = (c << 6) | (p[*i + k] & 0x3F);
    }
    static constexpr long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++*i;
        return -1;
    }
    *i += length;
    return c;
}

// The first byte of s that is not well-formed UTF-8, or -1.
long firstBadByte(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        if (nextCodePoint(s, &i) < 0) return static_cast<long>(at);
    }
    return -1;
}

CONDITION notUtf8(long at, const char* routine) {
    return PRV_Push(DCM_TEXT_NOT_UTF8, static_cast<int>(at), routine);
}

// One character (UTF-8 bytes) in a set, by iconv; empty when it has none.
std::string encodeOne(const char* name, std::string_view character) {
    iconv_t cd = converters().get("UTF-8", name);
    if (cd == Converters::invalid()) return {};
    char* src = const_cast<char*>(character.data());
    size_t left = character.size();
    char buffer[16];
    char* dst = buffer;
    size_t room = sizeof buffer;
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1) || left != 0) return {};
    iconv(cd, nullptr, nullptr, &dst, &room);
    return std::string(buffer, static_cast<size_t>(dst - buffer));
}

std::string setNames(const DCM_CharacterSets& sets) {
    return sets.value.empty() ? "the default repertoire" : sets.value;
}

CONDITION notEncodable(const DCM_CharacterSets& sets, long codePoint, int position) {
    char character[16];
    std::snprintf(character, sizeof character, "U+%04lX", codePoint);
    return PRV_Push(DCM_TEXT_NOT_ENCODABLE, setNames(sets).c_str(), character, position,
                    "DCM_EncodeText");
}

// ---------------------------------------------------------------------------
// Encoding with code extensions

class Encoder {
  public:
    Encoder(const DCM_CharacterSets& sets, DCM_Vr vr, std::string* out)
        : sets_(sets), vr_(vr), out_(out), initial_(initialState(sets)), state_(initial_) {}

    // False when no listed set can carry the character.
    bool put(long c, std::string_view character) {
        if (c < 0x80) return putAscii(static_cast<unsigned char>(c));
        for (int t : sets_.terms)
            if (putIn(t, character)) return true;
        return false;
    }
    // The value ends in the first term's G0.
    void finish() { designate(initial_.g0); }

  private:
    bool listed(int term) const {
        for (int t : sets_.terms)
            if (t == term) return true;
        return false;
    }
    void designate(int set) {
        int& slot = isG0(termOf(set).kind) ? state_.g0 : state_.g1;
        if (slot == set) return;
        out_->push_back(static_cast<char>(ESC));
        out_->append(termOf(set).escape);
        slot = set;
    }
    bool putAscii(unsigned char b) {
        if (resetsAt(b, vr_)) {
            // The first term's sets are active before the delimiter; G1 goes
            // back to them with it, as decoders assume.
            designate(initial_.g0);
            out_->push_back(static_cast<char>(b));
            state_ = initial_;
            return true;
        }
        const bool romajiSame = b != '\\' && b != '~';
        if (state_.g0 == ROMAJI && romajiSame) {
            out_->push_back(static_cast<char>(b));
            return true;
        }
        // ASCII itself: the default repertoire is there when the first term
        // is empty or ASCII; Roman letters otherwise (ISO 2022 IR 13).
        if (initial_.g0 == ROMAJI && !listed(ASCII)) {
            if (!romajiSame) return false;
            designate(ROMAJI);
        } else {
            designate(ASCII);
        }
        out_->push_back(static_cast<char>(b));
        return true;
    }
    bool putIn(int t, std::string_view character) {
        const Term& set = terms[t];
        const std::string coded = encodeOne(set.iconvName, character);
        const auto* c = reinterpret_cast<const unsigned char*>(coded.data());
        switch (set.kind) {
        case Kind::latin:
            if (coded.size() != 1 || c[0] < 0xA0) return false;
            designate(t);
            *out_ += coded;
            return true;
        case Kind::katakana: // EUC-JP's single shift 2 and the JIS X 0201 byte
            if (coded.size() != 2 || c[0] != 0x8E) return false;
            designate(t);
            out_->push_back(static_cast<char>(c[1]));
            return true;
        case Kind::jis0208:
            if (coded.size() != 2 || c[0] < 0xA1 || c[1] < 0xA1) return false;
            designate(t);
            out_->push_back(static_cast<char>(c[0] & 0x7F));
            out_->push_back(static_cast<char>(c[1] & 0x7F));
            return true;
        case Kind::jis0212: // EUC-JP's single shift 3, then two bytes
            if (coded.size() != 3 || c[0] != 0x8F) return false;
            designate(t);
            out_->push_back(static_cast<char>(c[1] & 0x7F));
            out_->push_back(static_cast<char>(c[2] & 0x7F));
            return true;
        case Kind::twoByteG1:
            if (coded.size() != 2 || c[0] < 0xA1 || c[1] < 0xA1) return false;
            designate(t);
            *out_ += coded;
            return true;
        default:
            return false;
        }
    }

    const DCM_CharacterSets& sets_;
    DCM_Vr vr_;
    std::string* out_;
    State initial_;
    State state_;
};

} // namespace

CONDITION DCM_ParseCharacterSets(std::string_view value, DCM_CharacterSets* sets) {
    static const char routine[] = "DCM_ParseCharacterSets";
    if (sets == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    *sets = DCM_CharacterSets{};
    value = trimmed(value);
    sets->value = std::string(value);
    CONDITION result = DCM_NORMAL;
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = value.find('\\', start);
        parts.push_back(trimmed(value.substr(start, end == value.npos ? value.npos : end - start)));
        if (end == value.npos) break;
        start = end + 1;
    }
    sets->extensions = parts.size() > 1;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (part.empty()) {
            // An empty first term is the default repertoire, with or without extensions.
            if (i == 0) sets->terms.push_back(ASCII);
            continue;
        }
        int found = NONE;
        for (int t = 0; t < static_cast<int>(std::size(terms)) && found == NONE; ++t) {
            if (sameTerm(part, terms[t].name2022)) {
                found = t;
                sets->extensions = true;
            } else if (sameTerm(part, terms[t].name)) {
                found = t;
            }
        }
        if (found == NONE) {
            result = PRV_Push(DCM_UNKNOWN_CHARACTER_SET, std::string(part).c_str(), routine);
            continue;
        }
        sets->terms.push_back(found);
    }
    // A set without code extensions (UTF-8, GB18030, GBK) stands alone.
    for (int t : sets->terms)
        if (terms[t].kind == Kind::whole) {
            sets->terms = {t};
            sets->extensions = false;
            break;
        }
    if (sets->terms.size() == 1 && sets->terms.front() == ASCII && !sets->extensions)
        sets->terms.clear();
    return result;
}

CONDITION DCM_GetCharacterSets(DCM_Object* object, DCM_CharacterSets* sets) {
    static const char routine[] = "DCM_GetCharacterSets";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    if (sets == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    const DCM_ElementItem* e = PRV_FindElement(*object, DCM_MAKETAG(0x0008, 0x0005));
    if (e == nullptr || e->element.value == nullptr) return DCM_ParseCharacterSets("", sets);
    return DCM_ParseCharacterSets(
        std::string_view(static_cast<const char*>(e->element.value), e->element.length), sets);
}

CONDITION DCM_DecodeText(const DCM_CharacterSets& sets, DCM_Vr vr, std::string_view bytes,
                         std::string* utf8, int* replaced) {
    static const char routine[] = "DCM_DecodeText";
    if (utf8 == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    utf8->clear();
    Out out{utf8};
    static const DCM_CharacterSets defaultSets;
    const DCM_CharacterSets& used = usesSets(vr) ? sets : defaultSets;
    if (used.terms.size() == 1 && used.terms.front() == UTF8) {
        // iconv lets code points past U+10FFFF through: read UTF-8 here.
        for (size_t i = 0; i < bytes.size();) {
            const size_t at = i;
            if (nextCodePoint(bytes, &i) < 0)
                out.replace();
            else
                utf8->append(bytes.substr(at, i - at));
        }
    } else if (used.terms.size() == 1 && terms[used.terms.front()].kind == Kind::whole) {
        convert(terms[used.terms.front()].iconvName, std::string(bytes), 1, out);
    } else {
        Decoder(used, vr, out).run(bytes);
    }
    if (replaced != nullptr) *replaced = out.replaced;
    if (out.missingConverter) return noConverter(out.missing, routine);
    return DCM_NORMAL;
}

CONDITION DCM_ChooseCharacterSet(const std::vector<std::string>& texts, std::string* value) {
    static const char routine[] = "DCM_ChooseCharacterSet";
    if (value == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    long largest = 0;
    for (const std::string& text : texts)
        for (size_t i = 0; i < text.size();) {
            const size_t at = i;
            const long c = nextCodePoint(text, &i);
            if (c < 0) return notUtf8(static_cast<long>(at), routine);
            if (c > largest) largest = c;
        }
    *value = largest < 0x80 ? "" : largest <= 0xFF ? "ISO_IR 100" : "ISO_IR 192";
    return DCM_NORMAL;
}

CONDITION DCM_EncodeText(const DCM_CharacterSets& sets, DCM_Vr vr, std::string_view utf8,
                         std::string* bytes) {
    static const char routine[] = "DCM_EncodeText";
    if (bytes == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    bytes->clear();
    const long bad = firstBadByte(utf8);
    if (bad >= 0) return notUtf8(bad, routine);

    static const DCM_CharacterSets defaultSets;
    const DCM_CharacterSets& used = usesSets(vr) ? sets : defaultSets;
    const Term* single =
        used.terms.size() == 1 && !used.extensions ? &terms[used.terms.front()] : nullptr;
    Encoder encoder(used, vr, bytes);
    int position = 0;
    for (size_t i = 0; i < utf8.size();) {
        const size_t at = i;
        const long c = nextCodePoint(utf8, &i);
        ++position;
        const std::string_view character = utf8.substr(at, i - at);
        bool carried = false;
        if (used.extensions) {
            carried = encoder.put(c, character);
        } else if (single != nullptr && single->kind == Kind::whole) {
            const std::string coded = encodeOne(single->iconvName, character);
            carried = !coded.empty();
            *bytes += coded;
        } else if (c < 0x80) {
            // JIS X 0201 Roman has a yen sign and an overline where ASCII has
            // the backslash (kept as the value delimiter) and the tilde.
            const bool roman = single != nullptr && single->kind == Kind::katakana;
            carried = !roman || (c != '~' && (c != '\\' || resetsAt('\\', vr)));
            if (carried) bytes->push_back(static_cast<char>(c));
        } else if (single != nullptr) {
            const std::string coded = encodeOne(single->iconvName, character);
            const auto* p = reinterpret_cast<const unsigned char*>(coded.data());
            if (single->kind == Kind::latin && coded.size() == 1 && p[0] >= 0x80) {
                *bytes += coded;
                carried = true;
            } else if (single->kind == Kind::katakana && coded.size() == 2 && p[0] == 0x8E) {
                bytes->push_back(static_cast<char>(p[1]));
                carried = true;
            }
        }
        if (!carried) {
            bytes->clear();
            return notEncodable(used, c, position);
        }
    }
    if (used.extensions) encoder.finish();
    return DCM_NORMAL;
}
