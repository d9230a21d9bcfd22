// Dictionary lookups, the group-length and unknown-group rules, enumeration.
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dcm/dcm.h"
#include "dcm_test_util.h"

using namespace dcmtest;

namespace {

// A null description means the row leaves the text unchecked. cond also settles how many
// conditions the lookup may leave on the stack.
struct LookupCase {
    DCM_Tag tag;
    CONDITION cond;
    DCM_Vr vr;
    const char* description;
};

TEST(DictionaryTest, LookupRules) {
    // Element 0000 of groups 0009 and 7FE1 is answered with a generic UL group length, while
    // (0009,0010) fails on its group. Groups 0004 and FFFE do not get that generic answer: their
    // element 0000 fails as an unrecognized element, the same condition as the unlisted
    // (0010,9999).
    const LookupCase cases[] = {
        {DCM_MAKETAG(0x0010, 0x0010), DCM_NORMAL, DCM_PN, "PAT Patient Name"},
        {DCM_MAKETAG(0x0009, 0x0000), DCM_NORMAL, DCM_UL, "Unknown group length"},
        {DCM_MAKETAG(0x7FE1, 0x0000), DCM_NORMAL, DCM_UL, "Unknown group length"},
        {DCM_MAKETAG(0x0009, 0x0010), DCM_UNRECOGNIZED_GROUP, DCM_UK, ""},
        {DCM_MAKETAG(0x0004, 0x0000), DCM_UNRECOGNIZED_ELEMENT, DCM_UK, ""},
        {DCM_MAKETAG(0xFFFE, 0x0000), DCM_UNRECOGNIZED_ELEMENT, DCM_UK, ""},
        {DCM_MAKETAG(0x0010, 0x9999), DCM_UNRECOGNIZED_ELEMENT, DCM_UK, ""},
        {DCM_MAKETAG(0x0000, 0x1031), DCM_NORMAL, DCM_US, "CMD Message ID"},
        {DCM_MAKETAG(0x0000, 0x0110), DCM_NORMAL, DCM_US, "CMD Message ID"},
        {DCM_MAKETAG(0x300A, 0x0002), DCM_NORMAL, DCM_SH, "     RT Plan Label"},
        {DCM_MAKETAG(0x7FE0, 0x0010), DCM_NORMAL, DCM_OT, "PXL Pixel Data"},
        {DCM_MAKETAG(0x0028, 0x0106), DCM_NORMAL, DCM_CTX, nullptr},
        {DCM_MAKETAG(0xFFFE, 0xE000), DCM_NORMAL, DCM_DLM, "DELIMITER Item"},
        {DCM_MAKETAG(0x0008, 0x0010), DCM_NORMAL, DCM_RET, nullptr},
        {DCM_MAKETAG(0x0088, 0x0000), DCM_NORMAL, DCM_UL, "MED Media Group Length "},
        {DCM_MAKETAG(0x2110, 0x0099), DCM_NORMAL, DCM_SH, "Printer Queue ID"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.tag);
        clearConditions();
        DCM_ElementSpec e{};
        e.tag = c.tag;
        // The representation and text are seeded with wrong values so that a failed lookup has to
        // overwrite both. The failing rows expect DCM_UK and an empty string, and a leftover LO or
        // "stale" would show up.
        e.representation = DCM_LO;
        std::strcpy(e.description, "stale");
        EXPECT_EQ(DCM_LookupElement(&e), c.cond);
        EXPECT_EQ(e.representation, c.vr);
        if (c.description != nullptr) {
            EXPECT_EQ(std::string(e.description), c.description);
        }
        // A failure must push exactly one condition and a success none. The count holds per row
        // because the stack is cleared at the top of each pass.
        EXPECT_EQ(conditionStack().size(), c.cond == DCM_NORMAL ? 0u : 1u);
    }
    clearConditions();
    DCM_ElementSpec e{};
    e.tag = DCM_MAKETAG(0x0009, 0x0010);
    DCM_LookupElement(&e);
    EXPECT_EQ(topText(), "DCM unrecognized group: 0009 in DCM_LookupElement");
    e.tag = DCM_MAKETAG(0x0004, 0x0000);
    DCM_LookupElement(&e);
    EXPECT_EQ(topText(), "DCM unrecognized element: (0004 0000) in DCM_LookupElement");
    clearConditions();
}

struct Visit {
    std::vector<DCM_Tag> tags;
    std::vector<std::pair<DCM_Vr, std::string>> entries;
    std::map<DCM_Vr, int> perVr;
};

// ctx must point to a Visit. tags and entries grow together, so index i in both describes the same
// dictionary entry. A text of 47 characters takes 48 bytes with its terminator.
void visitElement(DCM_Tag tag, const char* description, DCM_Vr vr, void* ctx) {
    auto* v = static_cast<Visit*>(ctx);
    v->tags.push_back(tag);
    v->entries.emplace_back(vr, description);
    v->perVr[vr]++;
    EXPECT_LE(std::strlen(description), 47u);
}

TEST(DictionaryTest, EnumerateGroupsVisitsTheNamedOnes) {
    std::vector<std::pair<uint16_t, std::string>> seen;
    // The lambda captures nothing, so it converts to the plain function pointer the callback
    // needs. The list therefore travels through ctx.
    auto visit = [](uint16_t group, const char* name, void* ctx) {
        static_cast<decltype(seen)*>(ctx)->emplace_back(group, name);
    };
    // Group 0xFFFF acts as a wildcard here, while a real group number, as in the calls below,
    // selects that group alone.
    EXPECT_EQ(DCM_EnumerateGroups(0xFFFF, &seen, visit), DCM_NORMAL);
    ASSERT_EQ(seen.size(), 33u);
    EXPECT_EQ(seen.front(), (std::pair<uint16_t, std::string>{0x0000, "Command"}));
    EXPECT_EQ(seen.back(), (std::pair<uint16_t, std::string>{0x7FE0, "Pixel"}));
    for (auto& [group, name] : seen)
        EXPECT_TRUE(group != 0xFFFC && group != 0xFFFE) << name;

    seen.clear();
    DCM_EnumerateGroups(0x300A, &seen, visit);
    EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, std::string>>{{0x300A, "300a"}}));
    seen.clear();
    // Group FFFE gives no visit even when asked for by number, although LookupRules finds its
    // element E000.
    DCM_EnumerateGroups(0xFFFE, &seen, visit);
    EXPECT_TRUE(seen.empty());
}

TEST(DictionaryTest, EnumerateElementsInStoredOrder) {
    Visit all;
    EXPECT_EQ(DCM_EnumerateElements(0xFFFFFFFF, &all, visitElement), DCM_NORMAL);
    EXPECT_EQ(all.tags.size(), 1405u);
    // Every entry visited is found again by a lookup, with its own VR and text.
    for (size_t i = 0; i < all.tags.size(); ++i) {
        DCM_ElementSpec e{};
        e.tag = all.tags[i];
        ASSERT_EQ(DCM_LookupElement(&e), DCM_NORMAL) << std::hex << e.tag;
        // If one tag were stored twice with different VRs or texts, a lookup could match just one
        // of them and the other would fail here.
        EXPECT_EQ(e.representation, all.entries[i].first) << std::hex << e.tag;
        EXPECT_EQ(std::string(e.description), all.entries[i].second) << std::hex << e.tag;
    }

    Visit command;
    DCM_EnumerateElements(DCM_MAKETAG(0x0000, 0xFFFF), &command, visitElement);
    // The stored order is not numeric: 1001 comes before 1000, and 1005 is last. Sorting the table
    // would break this comparison.
    const uint16_t order[] = {0x0000, 0x0002, 0x0003, 0x0100, 0x0110, 0x0120, 0x0600, 0x0700,
                              0x0800, 0x0900, 0x0901, 0x0902, 0x0903, 0x1001, 0x1000, 0x1002,
                              0x1008, 0x1020, 0x1021, 0x1022, 0x1023, 0x1030, 0x1031, 0x1005};
    std::vector<DCM_Tag> expected;
    for (uint16_t e : order)
        expected.push_back(DCM_MAKETAG(0x0000, e));
    EXPECT_EQ(command.tags, expected);

    Visit lengths; // element 0000 of every group that lists one
    DCM_EnumerateElements(DCM_MAKETAG(0xFFFF, 0x0000), &lengths, visitElement);
    EXPECT_EQ(lengths.tags.size(), 31u);

    Visit one;
    DCM_EnumerateElements(DCM_MAKETAG(0x0010, 0x0010), &one, visitElement);
    EXPECT_EQ(one.tags, std::vector<DCM_Tag>{DCM_MAKETAG(0x0010, 0x0010)});
}

TEST(DictionaryTest, RepresentationTotals) {
    Visit all;
    DCM_EnumerateElements(0xFFFFFFFF, &all, visitElement);
    // These counts add up to 1405, the total in EnumerateElementsInStoredOrder, so a new
    // dictionary entry changes both numbers. Maps are compared whole, so a VR missing from this
    // list fails as well.
    const std::map<DCM_Vr, int> expected = {
        {DCM_DS, 250}, {DCM_SQ, 180}, {DCM_CS, 173}, {DCM_IS, 144}, {DCM_LO, 136}, {DCM_US, 114},
        {DCM_SH, 69},  {DCM_UL, 65},  {DCM_TM, 41},  {DCM_DA, 36},  {DCM_RET, 34}, {DCM_UI, 33},
        {DCM_ST, 29},  {DCM_PN, 23},  {DCM_CTX, 16}, {DCM_LT, 11},  {DCM_AE, 8},   {DCM_DT, 7},
        {DCM_FD, 7},   {DCM_OW, 6},   {DCM_SL, 4},   {DCM_FL, 4},   {DCM_AT, 3},   {DCM_OB, 3},
        {DCM_SS, 3},   {DCM_DLM, 3},  {DCM_AS, 1},   {DCM_UT, 1},   {DCM_OT, 1},
    };
    EXPECT_EQ(all.perVr, expected);
}

} // namespace
