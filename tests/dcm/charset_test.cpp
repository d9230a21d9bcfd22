// Text values in their character sets. The bytes of every fixture come from
// the iconv program, not from the code under test; the escape sequences of
// the code extensions are written out as the standard's examples show them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dcm/charset.h"
#include "dcm_test_util.h"
#include "support/command.h"
#include "support/process.h"

namespace {

constexpr char ESC = '\x1b';

class Charset : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dir = ldtest::makeTempDir("charset"); }
    void TearDown() override { dcmtest::clearConditions(); }

    // UTF-8 text in the named set, as the iconv program writes it.
    static std::string iconv(const std::string& text, const std::string& to) {
        const std::string path = dir + "/in.txt";
        std::ofstream(path, std::ios::binary) << text;
        ldtest::CommandResult r = ldtest::runCommand({"iconv", "-f", "UTF-8", "-t", to, path});
        EXPECT_EQ(r.exitCode, 0) << to << ": " << r.err;
        return r.out;
    }

    static DCM_CharacterSets sets(const std::string& value) {
        DCM_CharacterSets s;
        EXPECT_EQ(DCM_ParseCharacterSets(value, &s), DCM_NORMAL) << value;
        return s;
    }

    // The decoded text and how many replacements it needed.
    static std::pair<std::string, int> decoded(const std::string& value, const std::string& bytes,
                                               DCM_Vr vr = DCM_PN) {
        std::string utf8;
        int replaced = -1;
        EXPECT_EQ(DCM_DecodeText(sets(value), vr, bytes, &utf8, &replaced), DCM_NORMAL);
        return {utf8, replaced};
    }

    static std::string dir;
};
std::string Charset::dir;

TEST_F(Charset, NamesInEverySetWithoutExtensionsDecodeFromIconvBytes) {
    const struct {
        const char* value;
        const char* iconvName;
        const char* name;
    } cases[] = {
        {"", "ASCII", "Doe^John"},
        {"ISO_IR 6", "ASCII", "Doe^John"},
        {"ISO_IR 100", "ISO-8859-1", "Müller^Jörg"},
        {"ISO_IR 101", "ISO-8859-2", "Dvořák^Antonín"},
        {"ISO_IR 109", "ISO-8859-3", "Ħabib^Ġorġ"},
        {"ISO_IR 110", "ISO-8859-4", "Ķēniņš^Jānis"},
        {"ISO_IR 144", "ISO-8859-5", "Иванов^Пётр"},
        {"ISO_IR 127", "ISO-8859-6", "قباني^نزار"},
        {"ISO_IR 126", "ISO-8859-7", "Παπαδόπουλος^Γιώργος"},
        {"ISO_IR 138", "ISO-8859-8", "שרון^אריאל"},
        {"ISO_IR 148", "ISO-8859-9", "Öztürk^Şükrü"},
        {"ISO_IR 166", "TIS-620", "ชินวัตร^ทักษิณ"},
        {"ISO_IR 13", "SHIFT_JIS", "ﾔﾏﾀﾞ^ﾀﾛｳ"},
        {"ISO_IR 192", "UTF-8", "Müller^Иван^山田^홍길동"},
        {"GB18030", "GB18030", "王^小明=王^小明"},
        {"GBK", "GBK", "王^小明"},
        // A GBK character whose second byte is a backslash is no delimiter.
        {"GBK", "GBK", "乗^乗"},
        {"iso_ir 100", "ISO-8859-1", "Ångström"}, // terms are read regardless of case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " " + c.name);
        const std::string bytes = iconv(c.name, c.iconvName);
        EXPECT_EQ(decoded(c.value, bytes), std::make_pair(std::string(c.name), 0));
    }
}

TEST_F(Charset, JapaneseWithCodeExtensions) {
    // Ideographic and phonetic groups in JIS X 0208 (ESC $ B), as iconv's
    // ISO-2022-JP writes them: back to ASCII (ESC ( B) at the end of each.
    const std::string yamada = iconv("山田", "ISO-2022-JP");
    const std::string tarou = iconv("太郎", "ISO-2022-JP");
    const std::string yamadaKana = iconv("やまだ", "ISO-2022-JP");
    const std::string tarouKana = iconv("たろう", "ISO-2022-JP");
    const std::string toJis0208{ESC, '$', 'B'};
    ASSERT_EQ(yamada.substr(0, 3), toJis0208);
    const std::string bytes =
        "Yamada^Tarou=" + yamada + "^" + tarou + "=" + yamadaKana + "^" + tarouKana;
    EXPECT_EQ(decoded("\\ISO 2022 IR 87", bytes),
              std::make_pair(std::string("Yamada^Tarou=山田^太郎=やまだ^たろう"), 0));

    // Half-width katakana first (G1 of ISO 2022 IR 13, JIS X 0201 Roman in
    // G0), kanji after ESC $ B, back to Roman with ESC ( J.
    auto roman = [](std::string s) { return s.replace(s.size() - 1, 1, "J"); };
    const std::string katakana = iconv("ﾔﾏﾀﾞ", "SHIFT_JIS") + "^" + iconv("ﾀﾛｳ", "SHIFT_JIS");
    const std::string mixed = katakana + "=" + roman(yamada) + "^" + roman(tarou) + "=" +
                              roman(yamadaKana) + "^" + roman(tarouKana);
    EXPECT_EQ(decoded("ISO 2022 IR 13\\ISO 2022 IR 87", mixed),
              std::make_pair(std::string("ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"), 0));

    // JIS X 0212 (ESC $ ( D), as ISO-2022-JP-2 writes it.
    EXPECT_EQ(decoded("\\ISO 2022 IR 87\\ISO 2022 IR 159", iconv("丂^山", "ISO-2022-JP-2")),
              std::make_pair(std::string("丂^山"), 0));
}

TEST_F(Charset, KoreanWithCodeExtensions) {
    // KS X 1001 in G1 (ESC $ ) C), re-designated after each delimiter.
    const std::string designate{ESC, '$', ')', 'C'};
    auto euc = [&](const char* s) { return designate + iconv(s, "EUC-KR"); };
    const std::string bytes =
        "Hong^Gildong=" + euc("洪") + "^" + euc("吉洞") + "=" + euc("홍") + "^" + euc("길동");
    EXPECT_EQ(decoded("\\ISO 2022 IR 149", bytes),
              std::make_pair(std::string("Hong^Gildong=洪^吉洞=홍^길동"), 0));
}

TEST_F(Charset, DelimitersResetTheCodeExtensions) {
    const std::string designate{ESC, '$', ')', 'C'};
    const std::string hong = iconv("홍", "EUC-KR");
    // After "^" G1 holds nothing again: the bytes no longer decode.
    EXPECT_EQ(decoded("\\ISO 2022 IR 149", designate + hong + "^" + hong),
              std::make_pair(std::string("홍^\uFFFD\uFFFD"), 2));
    // Not in a text that is no name: "^" is a character there.
    EXPECT_EQ(decoded("\\ISO 2022 IR 149", designate + hong + "^" + hong, DCM_LO),
              std::make_pair(std::string("홍^홍"), 0));
    // A value's backslash and a line end reset; LT's backslash does not.
    EXPECT_EQ(decoded("\\ISO 2022 IR 149", designate + hong + "\\" + hong, DCM_LO).second, 2);
    EXPECT_EQ(decoded("\\ISO 2022 IR 149", designate + hong + "\r\n" + hong, DCM_LT).second, 2);
    EXPECT_EQ(decoded("\\ISO 2022 IR 149", designate + hong + "\\" + hong, DCM_LT),
              std::make_pair(std::string("홍\\홍"), 0));
    // A Latin set chosen inside a value, the first term's back after "=".
    const std::string latin = std::string{ESC, '-', 'L'} + iconv("Ж", "ISO-8859-5");
    EXPECT_EQ(decoded("ISO 2022 IR 100\\ISO 2022 IR 144", latin + "=" + iconv("é", "ISO-8859-1")),
              std::make_pair(std::string("Ж=é"), 0));
}

TEST_F(Charset, BytesThatDoNotDecodeAreReplacedAndCounted) {
    const struct {
        const char* value;
        std::string bytes;
        DCM_Vr vr;
        const char* text;
        int replaced;
    } cases[] = {
        {"", "M\xFCller", DCM_PN, "M\uFFFDller", 1},                  // not ASCII
        {"ISO_IR 192", "Mu\xC3\x28ller", DCM_PN, "Mu\uFFFD(ller", 1}, // broken UTF-8
        {"ISO_IR 192", "ab\xE5\xB1", DCM_PN, "ab\uFFFD\uFFFD", 2},
        {"ISO_IR 192", "\xF4\x90\x80\x80!", DCM_PN, "\uFFFD\uFFFD\uFFFD\uFFFD!",
         4}, // past U+10FFFF    // cut off at the end
        {"ISO_IR 138", "\xA1\xE0", DCM_PN, "\uFFFD\u05D0", 1},     // no character at A1
        {"\\ISO 2022 IR 87", "\x1b$B;3E", DCM_PN, "山\uFFFD", 1},  // half a kanji
        {"\\ISO 2022 IR 87", "a\x1b(Zb", DCM_PN, "a\uFFFD(Zb", 1}, // unknown escape
        {"ISO_IR 100", "M\xFCller", DCM_CS, "M\uFFFDller", 1},     // CS is always ASCII
        {"ISO_IR 100", "M\xFCller", DCM_LO, "Müller", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(decoded(c.value, c.bytes, c.vr), std::make_pair(std::string(c.text), c.replaced));
    }
}

TEST_F(Charset, TermsOfTheValueAndOfAnObject) {
    DCM_CharacterSets s;
    EXPECT_EQ(DCM_ParseCharacterSets("ISO_IR 100\\KOI8", &s), DCM_UNKNOWN_CHARACTER_SET);
    EXPECT_EQ(dcmtest::topText(), "DCM unknown character set (KOI8) in DCM_ParseCharacterSets");
    std::string utf8;
    EXPECT_EQ(DCM_DecodeText(s, DCM_PN, "J\xF6rg", &utf8, nullptr), DCM_NORMAL);
    EXPECT_EQ(utf8, "Jörg"); // the known term still decodes
    dcmtest::clearConditions();

    dcmtest::Object object;
    DCM_ElementSpec e = dcmtest::text(DCM_MAKETAG(0x0008, 0x0005), DCM_CS, "\\ISO 2022 IR 149");
    ASSERT_EQ(DCM_AddElement(&object, &e), DCM_NORMAL);
    ASSERT_EQ(DCM_GetCharacterSets(&object, &s), DCM_NORMAL);
    EXPECT_TRUE(s.extensions);
    EXPECT_EQ(s.value, "\\ISO 2022 IR 149");
    dcmtest::Object plain;
    ASSERT_EQ(DCM_GetCharacterSets(&plain, &s), DCM_NORMAL);
    EXPECT_TRUE(s.terms.empty());
}

TEST_F(Charset, AQueryNamesTheSmallestSetThatCarriesIt) {
    const struct {
        std::vector<std::string> texts;
        const char* value;
    } cases[] = {
        {{"DOE*", "PID1"}, ""},
        {{"Müller*", "PID1"}, "ISO_IR 100"},
        {{"Müller*", "Иванов"}, "ISO_IR 192"},
        {{"山田*"}, "ISO_IR 192"},
    };
    for (const auto& c : cases) {
        std::string value = "unset";
        EXPECT_EQ(DCM_ChooseCharacterSet(c.texts, &value), DCM_NORMAL);
        EXPECT_EQ(value, c.value);
    }
    std::string value;
    EXPECT_EQ(DCM_ChooseCharacterSet({"ok", "M\xFCller"}, &value), DCM_TEXT_NOT_UTF8);
}

TEST_F(Charset, EncodingGivesWhatIconvGivesOrRefuses) {
    const struct {
        const char* value;
        const char* iconvName;
        const char* text;
    } cases[] = {
        {"ISO_IR 100", "ISO-8859-1", "Müller^Jörg*"}, {"ISO_IR 144", "ISO-8859-5", "Иванов*"},
        {"ISO_IR 192", "UTF-8", "Иванов^山田*"},      {"GB18030", "GB18030", "王^小明"},
        {"ISO_IR 13", "SHIFT_JIS", "ﾔﾏﾀﾞ^ﾀﾛｳ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string bytes;
        EXPECT_EQ(DCM_EncodeText(sets(c.value), DCM_PN, c.text, &bytes), DCM_NORMAL);
        EXPECT_EQ(bytes, iconv(c.text, c.iconvName));
    }

    std::string bytes = "left over";
    EXPECT_EQ(DCM_EncodeText(sets("ISO_IR 100"), DCM_PN, "Müller^Иван", &bytes),
              DCM_TEXT_NOT_ENCODABLE);
    EXPECT_EQ(dcmtest::topText(),
              "DCM ISO_IR 100 cannot carry U+0418 (character 8 of the text) in DCM_EncodeText");
    EXPECT_EQ(bytes, ""); // never a partial text, never a '?'
    EXPECT_EQ(DCM_EncodeText(sets(""), DCM_LO, "café", &bytes), DCM_TEXT_NOT_ENCODABLE);
    EXPECT_EQ(dcmtest::topText(), "DCM the default repertoire cannot carry U+00E9 (character 4 of "
                                  "the text) in DCM_EncodeText");
    EXPECT_EQ(DCM_EncodeText(sets("ISO_IR 192"), DCM_LO, "a\xFF", &bytes), DCM_TEXT_NOT_UTF8);
    EXPECT_EQ(dcmtest::topText(), "DCM text is not UTF-8 (byte 1) in DCM_EncodeText");
}

TEST_F(Charset, EncodingWithCodeExtensionsWritesTheEscapes) {
    const std::string name = "Yamada^Tarou=山田^太郎=やまだ^たろう";
    const std::string expected =
        "Yamada^Tarou=" + iconv("山田", "ISO-2022-JP") + "^" + iconv("太郎", "ISO-2022-JP") + "=" +
        iconv("やまだ", "ISO-2022-JP") + "^" + iconv("たろう", "ISO-2022-JP");
    std::string bytes;
    ASSERT_EQ(DCM_EncodeText(sets("\\ISO 2022 IR 87"), DCM_PN, name, &bytes), DCM_NORMAL);
    EXPECT_EQ(bytes, expected);

    const std::string designate{ESC, '$', ')', 'C'};
    ASSERT_EQ(DCM_EncodeText(sets("\\ISO 2022 IR 149"), DCM_PN, "Hong^Gildong=洪^吉洞", &bytes),
              DCM_NORMAL);
    EXPECT_EQ(bytes, "Hong^Gildong=" + designate + iconv("洪", "EUC-KR") + "^" + designate +
                         iconv("吉洞", "EUC-KR"));

    // What is encoded decodes to itself, across sets of one value.
    const std::string mixed = "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^丂=Tarou";
    ASSERT_EQ(DCM_EncodeText(sets("ISO 2022 IR 13\\ISO 2022 IR 87\\ISO 2022 IR 159"), DCM_PN, mixed,
                             &bytes),
              DCM_NORMAL);
    EXPECT_EQ(decoded("ISO 2022 IR 13\\ISO 2022 IR 87\\ISO 2022 IR 159", bytes),
              std::make_pair(mixed, 0));
    EXPECT_EQ(DCM_EncodeText(sets("\\ISO 2022 IR 87"), DCM_PN, "山田^홍", &bytes),
              DCM_TEXT_NOT_ENCODABLE);
}

} // namespace
