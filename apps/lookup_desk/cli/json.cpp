/*
 * Writes text of unknown encoding as JSON string literals. jsonString asks validUtf8 once about
 * the whole text, and that answer decides for every byte from 0x80 up whether it is copied or
 * written by hex4 as an escape. One malformed sequence therefore turns all the high bytes of that
 * text into escapes.
 */
#include "apps/lookup_desk/cli/json.h"

namespace cli {

namespace {

void hex4(std::string& out, unsigned v) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(v >> shift) & 15];
}

} // namespace

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        unsigned char low = 0x80, high = 0xbf; // range of the second byte
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            if (c == 0xe0) low = 0xa0;  // overlong
            if (c == 0xed) high = 0x9f; // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // The lead byte and extra more must be left: a lone 0xc3 has extra 1 and 1 byte left, so
        // it is refused before s[i + k] could run past the end.
        if (s.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < low || b > high) : (b & 0xc0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string jsonString(std::string_view text) {
    const bool utf8 = validUtf8(text);
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8))
                hex4(out, c);
            else
                out += ch;
        }
    }
    return out + "\"";
}

} // namespace cli
