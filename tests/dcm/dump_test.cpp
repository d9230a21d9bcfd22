// Object dumps, byte for byte.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "dcm/dcmprivate.h"
#include "dcm_test_util.h"

using namespace dcmtest;

namespace {

// Runs the callable while gtest holds stdout and returns the text it printed. The flush pushes out
// text still sitting in the stdio buffer, so it lands in this capture and not in a later one.
template <typename F> std::string captured(F&& dump) {
    testing::internal::CaptureStdout();
    dump();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The "//%31s//" field.
std::string described(const char* description) {
    std::string d = description;
    // Right-aligns the description in 31 columns, so "x" gets 30 spaces before it. The size test
    // comes first because the subtraction is unsigned: a text longer than 31 would otherwise wrap
    // to a huge count instead of giving no padding.
    return "//" + std::string(d.size() < 31 ? 31 - d.size() : 0, ' ') + d + "//";
}

// The condition stack outlives a single test, so it is emptied on both sides; topText() would
// otherwise read an entry left by an earlier call.
class DumpTest : public ::testing::Test {
  protected:
    void SetUp() override { clearConditions(); }
    void TearDown() override { clearConditions(); }
};

TEST_F(DumpTest, EmptyObject) {
    Object obj;
    // The inner check runs while stdout is captured, so if it fails its message also ends up in
    // the string being compared.
    EXPECT_EQ(captured([&] { EXPECT_EQ(DCM_DumpElements(&obj, 1), DCM_NORMAL); }),
              "\nDCM Dump Elements\nObject type: UNKNOWN\nObject size: 0\n"
              "DCM Dump Elements Complete\n\n");
}

// A command element in group 0000 makes the object a COMMAND and brings a group length element
// with it, which is dumped first because its element number is 0000.
TEST_F(DumpTest, GroupsElementsAndObjectType) {
    Object obj;
    uint16_t field = 0x0020;
    DCM_ElementSpec command = spec(DCM_MAKETAG(0x0000, 0x0100), DCM_US, &field, 2);
    ASSERT_EQ(DCM_AddElement(&obj, &command), DCM_NORMAL);
    // The US element takes 8 header bytes plus 2 value bytes, which is the group length of 10. The
    // length element adds 8 + 4, giving the object size of 22. Values print in hex and then
    // decimal: 10 is "a 10" and 0x0020 is "20 32".
    EXPECT_EQ(captured([&] { DCM_DumpElements(&obj, 0); }),
              "\nDCM Dump Elements\nObject type: COMMAND\nObject size: 22\n"
              "Group: 0000, Length:       10\n"
              // the group length element made with the group has no description
              "0000 0000        4 " +
                  described("") +
                  "       a 10\n"
                  "0000 0100        2 " +
                  described("CMD Command Field") +
                  "  20 32\n"
                  "DCM Dump Elements Complete\n\n");
}

struct ValueCase {
    const char* name;
    DCM_Vr vr;
    // Value bytes as they lie in memory, low byte first: {0x00, 0x02} is the US value 512.
    std::vector<unsigned char> bytes;
    // Passed to the dump as the cap on listed values: with four US values and level 3, the list
    // stops after the third.
    long level;
    std::string line; // what follows the description
};

TEST_F(DumpTest, ValueLinesPerRepresentation) {
    const std::string a127(127, 'a');
    // The first number pair is the first value in hex and decimal; a list of values may follow on
    // its own lines. FE FF read as SS is -2, widened to 32 bits before the hex print, hence
    // fffffffe. For AT the bytes 20 00 10 00 form 0x00100020, which is 1048608. Nine UL values at
    // level 20 break into a row of eight and a row of one.
    const ValueCase cases[] = {
        {"text", DCM_LO, {'A', 'B', 'C', ' '}, 1, "ABC \n"},
        {"text cut to 127", DCM_LT, std::vector<unsigned char>(200, 'a'), 1, a127 + "\n"},
        {"us one of two", DCM_US, {0x00, 0x02, 0x00, 0x01}, 1, " 200 512\n"},
        {"us listed", DCM_US, {0x00, 0x02, 0x00, 0x01}, 8, " 200 512\n    512     256 \n"},
        {"us single never listed", DCM_US, {0x00, 0x02}, 8, " 200 512\n"},
        {"ss sign extended",
         DCM_SS,
         {0xFE, 0xFF, 0x05, 0x00},
         8,
         "fffffffe -2\n     -2       5 \n"},
        {"level caps the list",
         DCM_US,
         {1, 0, 2, 0, 3, 0, 4, 0},
         3,
         "   1 1\n      1       2       3 \n"},
        {"eight per line", DCM_UL,
         std::vector<unsigned char>{9, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0,
                                    0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 7, 0, 0, 0},
         20,
         "       9 9\n"
         "      9       9       9       9       9       9       9       9 \n"
         "      7 \n"},
        {"ul negative", DCM_SL, {0xFF, 0xFF, 0xFF, 0xFF}, 1, "ffffffff -1\n"},
        {"at lists nothing", DCM_AT, {0x20, 0x00, 0x10, 0x00, 0, 0, 0, 0}, 8, "  100020 1048608\n"},
        {"ob", DCM_OB, {1, 2}, 1, "Unimplemented\n"},
        {"un", DCM_UN, {1, 2}, 1, "Some unimplemented logic if here\n"},
        {"code above 31", static_cast<DCM_Vr>(40), {1, 2}, 1, "Some unimplemented logic if here\n"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        Object obj(DCM_NO_GROUP_LENGTH);
        // An odd, private group is used because the dictionary then leaves the caller's
        // representation and description as given, which lets one tag serve for every row, even
        // the code 40.
        DCM_ElementSpec e = spec(DCM_MAKETAG(0x0009, 0x1001), c.vr, c.bytes.data(),
                                 static_cast<uint32_t>(c.bytes.size()));
        std::strcpy(e.description, "x");
        ASSERT_EQ(DCM_AddElement(&obj, &e), DCM_NORMAL);
        std::string out = captured([&] { DCM_DumpElements(&obj, c.level); });
        char head[64];
        std::snprintf(head, sizeof head, "0009 1001 %8d ", static_cast<int>(c.bytes.size()));
        std::string expected = head + described("x") + c.line;
        // Only the element's own line is searched for, since the lines around it carry sizes that
        // differ from row to row. A failure prints the whole dump.
        EXPECT_NE(out.find(expected), std::string::npos) << out;
    }
}

// An element whose value was not loaded has a length but no bytes. DCM_AddElement refuses such a
// spec, so the item is built and queued by hand through the private calls.
TEST_F(DumpTest, ValueLeftInAFile) {
    Object obj(DCM_NO_GROUP_LENGTH);
    DCM_ElementSpec pixels = spec(DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW, nullptr, 16);
    PRV_Element owned;
    ASSERT_EQ(PRV_NewElementItem(&pixels, false, &owned), DCM_NORMAL);
    // Ownership passes from the smart pointer to the group's list; without the release both would
    // hold the item.
    DCM_ElementItem* item = owned.release();
    ASSERT_EQ(PRV_FindCreateGroup(obj.handle, 0x7FE0), DCM_NORMAL);
    ASSERT_EQ(LST_Enqueue(&PRV_FindGroup(obj.handle, 0x7FE0)->elements, item), LST_NORMAL);
    std::string out = captured([&] { DCM_DumpElements(&obj, 1); });
    // The description stays blank because the item never went through DCM_AddElement, which fills
    // it from the dictionary.
    EXPECT_NE(out.find("7fe0 0010       16 " + described("") + "Data on disk\n"), std::string::npos)
        << out;
}

// One item holding one UI, inside an object holding only the sequence.
DCM_Object objectWithSequence() {
    // The caller closes only the returned object; the list, its item and the inner object are
    // reached from there.
    DCM_Object item = nullptr, top = nullptr;
    DCM_CreateObject(&item, DCM_NO_GROUP_LENGTH);
    DCM_ElementSpec uid = text(DCM_MAKETAG(0x0008, 0x1150), DCM_UI, "1.2.3");
    DCM_AddElement(&item, &uid);
    LST_List* items = LST_Create();
    auto* s = static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
    s->object = item;
    LST_Enqueue(&items, s);
    DCM_CreateObject(&top, DCM_NO_GROUP_LENGTH);
    DCM_ElementSpec seq = spec(DCM_MAKETAG(0x0008, 0x1115), DCM_SQ, items, 0);
    DCM_AddElement(&top, &seq);
    return top;
}

TEST_F(DumpTest, SequencePlainAndIndented) {
    DCM_Object obj = objectWithSequence();
    const std::string seqLine = "0008 1115        0 " + described("ID Referenced Series Sequence");
    const std::string uidLine = "0008 1150        5 " + described("ID Referenced SOP Class UID");
    // The sequence was added with length 0, so the outer object counts just its 8-byte header.
    // Inside, the UID line shows the caller's length 5, while the sizes use the padded 6: 8 + 6 =
    // 14.
    EXPECT_EQ(captured([&] { DCM_DumpElements(&obj, 1); }),
              "\nDCM Dump Elements\nObject type: ELEMENT LIST\nObject size: 8\n"
              "Group: 0008, Length:        8\n" +
                  seqLine +
                  "SEQUENCE\nDCM Dump Sequence\n"
                  "\nDCM Dump Elements\nObject type: ELEMENT LIST\nObject size: 14\n"
                  "Group: 0008, Length:       14\n" +
                  uidLine +
                  "1.2.3\nDCM Dump Elements Complete\n\n"
                  "DCM Dump Sequence Complete\nDCM Dump Elements Complete\n\n");
    // The nested object's lines get the prefix with one space added, so ">" becomes "> ". The
    // blank line before a header carries no prefix, and neither does text that continues an
    // element's line.
    EXPECT_EQ(captured([&] { DCM_DumpElementsIndented(&obj, 1, ">"); }),
              "\n>DCM Dump Elements\n>Object type: ELEMENT LIST\n>Object size: 8\n"
              ">Group: 0008, Length:        8\n>" +
                  seqLine +
                  "SEQUENCE\n>DCM Dump Sequence\n"
                  "\n> DCM Dump Elements\n> Object type: ELEMENT LIST\n> Object size: 14\n"
                  "> Group: 0008, Length:       14\n> " +
                  uidLine +
                  "1.2.3\n> DCM Dump Elements Complete\n\n"
                  ">DCM Dump Sequence Complete\n>DCM Dump Elements Complete\n\n");
    DCM_CloseObject(&obj);
}

TEST_F(DumpTest, LongPrefixIsCutAndRefusedHandlePrintsNothing) {
    Object obj;
    std::string prefix(300, '-');
    std::string out = captured([&] { DCM_DumpElementsIndented(&obj, 1, prefix.c_str()); });
    // The compared piece is one newline, 127 prefix characters and the 18 characters of the title
    // with its newline, so a prefix cut one place earlier or later would show.
    EXPECT_EQ(out.substr(0, 1 + 127 + 18), "\n" + std::string(127, '-') + "DCM Dump Elements\n");

    DCM_Object none = nullptr;
    EXPECT_EQ(captured([&] { EXPECT_EQ(DCM_DumpElements(&none, 1), DCM_NULL_OBJECT); }), "");
    EXPECT_EQ(topText(), "NULL object passed to routine DCM_DumpElements");
    // The indented call reports the plain routine's name too, so the same text is expected on top
    // of the stack after both.
    EXPECT_EQ(captured([&] { DCM_DumpElementsIndented(&none, 1, "x"); }), "");
    EXPECT_EQ(topText(), "NULL object passed to routine DCM_DumpElements");
}

} // namespace
