// Representation codes and texts, condition texts.
#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dcm/dcmprivate.h"

namespace {

// Pins the representation table and the condition texts of the library to values written out here
// by hand. The representation tests walk the 32 codes and some beyond them, and check code texts,
// padding, swap unit, header form and the way values are counted. The last two tests check the
// text behind a condition code and the printed list of texts. The tests share no changing state,
// so their order doesn't matter.
TEST(TypesTest, StringRepresentationsAreExactlyTheTextOnes) {
    const DCM_Vr text[] = {DCM_AE, DCM_AS, DCM_CS, DCM_DA, DCM_DS, DCM_IS, DCM_LO, DCM_LT,
                           DCM_SH, DCM_ST, DCM_TM, DCM_UI, DCM_PN, DCM_DT, DCM_UT};
    // Runs on to 63, past the 32 codes of the table, so codes out of range must be answered as not
    // being strings.
    for (uint32_t code = 0; code < 64; code++) {
        auto vr = static_cast<DCM_Vr>(code);
        bool expected = std::find(std::begin(text), std::end(text), vr) != std::end(text);
        EXPECT_EQ(DCM_IsStringVR(vr), expected) << code;
    }
}

TEST(TypesTest, CodeTextsConvertBothWays) {
    const struct {
        DCM_Vr vr;
        const char* text;
    } rows[] = {
        {DCM_AE, "AE"},  {DCM_OT, "OT"},    {DCM_UK, "UK"}, {DCM_RET, "RT"},
        {DCM_CTX, "  "}, {DCM_DLM, "\x1e"}, {DCM_UT, "UT"}, {DCM_OW, "OW"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(PRV_VrText(r.vr), r.text);
        DCM_Vr back = DCM_AE;
        // A conversion that looked for a terminator would read past these two bytes. The
        // delimiter's text has a single character, so its second byte here is the NUL of the
        // literal.
        char header[2] = {r.text[0], r.text[1]}; // as read from a header: no terminator
        EXPECT_TRUE(PRV_VrFromText(header, &back)) << r.text;
        EXPECT_EQ(back, r.vr);
    }
    for (uint32_t code = 0; code < 32; code++)
        EXPECT_NE(PRV_VrText(static_cast<DCM_Vr>(code)), nullptr) << code;
    // 32 is the first code past the table; its text is null, so the result needs a check when the
    // code may be out of range.
    EXPECT_EQ(PRV_VrText(static_cast<DCM_Vr>(32)), nullptr);
    DCM_Vr vr;
    EXPECT_FALSE(PRV_VrFromText("ZZ", &vr));
    // The comparison is case sensitive: OB is a known text, ob is not.
    EXPECT_FALSE(PRV_VrFromText("ob", &vr));
}

TEST(TypesTest, MultiplicityByRepresentation) {
    // CS counts backslashes plus one, so A\B\C gives 3, while in LT a backslash is ordinary text
    // and the count stays 1. Binary numbers divide the length by the value size: 6 / 2 = 3 for US,
    // 8 / 4 = 2 for UL, 8 / 8 = 1 for FD. OB gives 1 even when its bytes are backslashes, and an
    // empty PN still gives 1. Lengths are spelled out because strlen would stop at the zero bytes.
    const struct {
        DCM_Vr vr;
        const char* bytes;
        uint32_t length;
        uint32_t vm;
    } rows[] = {
        {DCM_CS, "A\\B\\C", 5, 3},
        {DCM_LT, "A\\B", 3, 1},
        {DCM_US, "\0\0\0\0\0\0", 6, 3},
        {DCM_UL, "\0\0\0\0\0\0\0\0", 8, 2},
        {DCM_FD, "\0\0\0\0\0\0\0\0", 8, 1},
        {DCM_OB, "\\\\", 2, 1},
        {DCM_PN, "", 0, 1},
    };
    for (const auto& r : rows) {
        DCM_ElementSpec e{};
        e.representation = r.vr;
        e.length = r.length;
        e.value = const_cast<char*>(r.bytes);
        EXPECT_EQ(PRV_CountMultiplicity(&e), r.vm) << r.vr;
    }
}

// Written out by hand, one row per code in code order, so that a change to
// the table the code uses shows up here: code text, text, odd pad,
// multiplicity, swap unit, header.
const char* const representationRows[] = {
    "AE yes space 1+\\ - short", "AS yes space 1+\\ - short",    "AT no refused len/4 16 short",
    "CS yes space 1+\\ - short", "DA yes space 1+\\ - short",    "DD no refused 1 - short",
    "DS yes space 1+\\ - short", "FD no refused len/8 64 short", "FL no refused len/4 32 short",
    "IS yes space 1+\\ - short", "LO yes space 1+\\ - short",    "LT yes space 1 - short",
    "OT no refused 1 - short",   "SH yes space 1+\\ - short",    "SL no refused len/4 32 short",
    "SQ no refused 1 - long",    "SS no refused len/2 16 short", "ST yes space 1 - short",
    "TM yes space 1+\\ - short", "UI yes nul 1+\\ - short",      "UL no refused len/4 32 short",
    "UN no refused 1 - long",    "US no refused len/2 16 short", "UK no refused 1 - short",
    "RT no refused 1 - short",   "blanks no refused 1 - short",  "PN yes space 1+\\ - short",
    "OB no refused 1 - long",    "OW no refused 1 16 long",      "DT yes refused 1+\\ - short",
    "0x1E no refused 1 - short", "UT yes space 1+\\ - long",
};

TEST(TypesTest, EveryRepresentationHasThePropertiesWrittenOut) {
    // The loop uses the code as row index, so a missing row has to stop the test here, before it
    // reads past the array.
    ASSERT_EQ(std::size(representationRows), 32u);
    for (uint32_t code = 0; code < 32; code++) {
        std::istringstream row(representationRows[code]);
        std::string text, isText, pad, count, swap, header;
        // Fields are split at white space, which is why the rows spell the two-blank text as a
        // word and the unprintable delimiter as 0x1E.
        row >> text >> isText >> pad >> count >> swap >> header;
        const DCM_Vr vr = static_cast<DCM_Vr>(code);
        const PRV_VrProperties* p = PRV_Vr(vr);
        ASSERT_NE(p, nullptr) << code;
        SCOPED_TRACE(representationRows[code]);
        EXPECT_EQ(p->code, vr);
        EXPECT_EQ(std::string(p->text), text == "blanks" ? "  " : text == "0x1E" ? "\x1e" : text);
        EXPECT_EQ(DCM_IsStringVR(vr), isText == "yes");
        // Refused padding is -1 because 0 is a real pad byte, the NUL used for UI.
        EXPECT_EQ(p->pad, pad == "space" ? ' ' : pad == "nul" ? 0 : -1);
        // Multiplicity of a value of 8 bytes holding one backslash.
        DCM_ElementSpec e{};
        e.representation = vr;
        e.length = 8;
        e.value = const_cast<char*>("ab\\cdefg");
        const uint32_t vm = count == "1+\\" ? 2
                            : count == "1"  ? 1
                                            : 8 / std::stoul(count.substr(4));
        EXPECT_EQ(PRV_CountMultiplicity(&e), vm);
        // The rows give the swap unit in bits and the table in bytes, so 16 becomes 2; 0 means
        // nothing is swapped.
        EXPECT_EQ(p->swap, swap == "-" ? 0 : std::stoi(swap) / 8);
        EXPECT_EQ(PRV_IsLongFormVR(vr), header == "long");
    }
    EXPECT_EQ(PRV_Vr(static_cast<DCM_Vr>(32)), nullptr);
}

TEST(TypesTest, ConditionTexts) {
    EXPECT_STREQ(DCM_Message(DCM_NORMAL), "Normal return from DCM routine");
    // The text is the raw format string, with its placeholders still to be filled in.
    EXPECT_STREQ(DCM_Message(DCM_GENERAL_WARNING), "DCM General warning in %s: %s");
    EXPECT_STREQ(DCM_Message(DCM_UNEVEN_LENGTH),
                 "DCM attempt to add data element (%x %x) with uneven length (%ld)  in %s");
    EXPECT_STREQ(DCM_Message(DCM_GET_INCOMPLETE), "DCM Get Element incomplete in %s");
    // Null is returned for a named condition without a text as well as for unused codes, so
    // callers must check before using the result as a format.
    EXPECT_EQ(DCM_Message(DCM_STREAM_COMPLETE), nullptr);
    EXPECT_EQ(DCM_Message(0x00100092), nullptr); // a gap in the numbering
    EXPECT_EQ(DCM_Message(0), nullptr);
}

TEST(TypesTest, DumpMessagesListsEveryText) {
    testing::internal::CaptureStdout();
    DCM_DumpMessages();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 39); // every row with a text
    // With start position 0, rfind can match only at the very beginning, so this row has to come
    // first. The columns show the code in hex and in decimal: 0x10091 is 65681.
    EXPECT_EQ(out.rfind("   10091    65681 Normal return from DCM routine\n", 0), 0u);
    EXPECT_NE(out.find("  2e0095  3014805 DCM General warning in %s: %s\n"), std::string::npos);
}

} // namespace
