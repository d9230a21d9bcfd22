// Text decoding by character set. The first input byte picks the value of
// (0008,0005) and the representation; the rest is the text value. The
// decoding must be UTF-8 with every undecodable unit replaced (never more
// replacements than bytes), and text that decoded cleanly and encodes in
// the same sets must decode back to itself.
#include <cstdlib>
#include <iterator>
#include <string>

#include "dcm/charset.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* values[] = {
    "",
    "ISO_IR 100",
    "ISO_IR 101",
    "ISO_IR 109",
    "ISO_IR 110",
    "ISO_IR 144",
    "ISO_IR 127",
    "ISO_IR 126",
    "ISO_IR 138",
    "ISO_IR 148",
    "ISO_IR 166",
    "ISO_IR 13",
    "ISO_IR 192",
    "GB18030",
    "GBK",
    "\\ISO 2022 IR 87",
    "ISO 2022 IR 13\\ISO 2022 IR 87",
    "\\ISO 2022 IR 87\\ISO 2022 IR 159",
    "\\ISO 2022 IR 149",
    "\\ISO 2022 IR 58",
    "ISO 2022 IR 100\\ISO 2022 IR 144\\ISO 2022 IR 126",
    "ISO 2022 IR 13\\ISO 2022 IR 87\\ISO 2022 IR 159\\ISO 2022 IR 149",
};
constexpr DCM_Vr vrs[] = {DCM_PN, DCM_LO, DCM_LT, DCM_CS};

// Well-formed UTF-8 of code points up to U+10FFFF, no surrogates, shortest forms.
bool wellFormedUtf8(const std::string& s) {
    static constexpr long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80         ? 1
                         : (b >> 5) == 6  ? 2
                         : (b >> 4) == 14 ? 3
                         : (b >> 3) == 30 ? 4
                                          : 0;
        if (n == 0 || i + n > s.size()) return false;
        long c = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        if (c < smallest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    DCM_CharacterSets sets;
    DCM_ParseCharacterSets(values[data[0] % std::size(values)], &sets);
    const DCM_Vr vr = vrs[(data[0] / std::size(values)) % std::size(vrs)];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string text;
    int replaced = 0;
    if (DCM_DecodeText(sets, vr, bytes, &text, &replaced) != DCM_NORMAL) std::abort();
    if (!wellFormedUtf8(text) || replaced < 0 || static_cast<size_t>(replaced) > bytes.size())
        std::abort();

    std::string encoded;
    if (replaced == 0 && DCM_EncodeText(sets, vr, text, &encoded) == DCM_NORMAL) {
        std::string again;
        int replacedAgain = 0;
        if (DCM_DecodeText(sets, vr, encoded, &again, &replacedAgain) != DCM_NORMAL ||
            again != text || replacedAgain != 0)
            std::abort();
    }
    COND_PopCondition(1);
    return 0;
}
