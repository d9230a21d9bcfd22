// Tag-ordered comparison of two objects through a caller function.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dcm/dcmprivate.h"

namespace {

// Checks the merge of two objects' elements by tag: DCM_CompareAttributes calls a function with
// the pair for a tag, or with null on the side that lacks it. objectWith builds the inputs, record
// turns a call into a pair of tags in the vector passed as ctx, and the table test compares that
// list with the expected one. Each test closes the objects it makes; the condition stack is
// shared, so the refusal test pops it before and after.
struct Call {
    DCM_Tag first; // 0 for a null side
    DCM_Tag second;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << std::hex << "(" << c.first << ", " << c.second << ")";
}

// A null pointer is stored as 0. No fixture uses tag 0, so a missing side cannot be mistaken for
// an element.
void record(const DCM_ElementSpec* a, const DCM_ElementSpec* b, void* ctx) {
    static_cast<std::vector<Call>*>(ctx)->push_back({a ? a->tag : 0, b ? b->tag : 0});
}

// The caller owns the result and must close it. Tags are added in the order given: the third case
// adds element 0x8000 before 0x0010 and still expects its calls in tag order.
DCM_Object objectWith(const std::vector<DCM_Tag>& tags, uint32_t options) {
    DCM_Object o = nullptr;
    EXPECT_EQ(DCM_CreateObject(&o, options), DCM_NORMAL);
    for (DCM_Tag tag : tags) {
        DCM_ElementSpec e{};
        e.tag = tag;
        e.representation = DCM_UK;
        e.length = 2;
        e.value = const_cast<char*>("AB");
        EXPECT_EQ(DCM_AddElement(&o, &e), DCM_NORMAL);
    }
    return o;
}

constexpr DCM_Tag kStudyDate = DCM_MAKETAG(0x0008, 0x0020);
constexpr DCM_Tag kPatientName = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag kPatientId = DCM_MAKETAG(0x0010, 0x0020);

TEST(CompareAttributes, OneCallPerDistinctTagInTagOrder) {
    struct Case {
        std::vector<DCM_Tag> first, second;
        // With 0 the objects also carry group length elements (gggg,0000), which show up as calls
        // of their own; DCM_NO_GROUP_LENGTH keeps them out.
        uint32_t options;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {{kStudyDate, kPatientName},
         {kPatientName, kPatientId},
         DCM_NO_GROUP_LENGTH,
         {{kStudyDate, 0}, {kPatientName, kPatientName}, {0, kPatientId}}},
        // Group length elements are elements like any other.
        {{kPatientName},
         {kStudyDate},
         0,
         {{0, 0x00080000}, {0, kStudyDate}, {0x00100000, 0}, {kPatientName, 0}}},
        // Element numbers above 0x7FFF order as unsigned numbers.
        {{DCM_MAKETAG(0x0009, 0x8000), DCM_MAKETAG(0x0009, 0x0010)},
         {DCM_MAKETAG(0x0009, 0x0010), DCM_MAKETAG(0x0009, 0xFFFF)},
         DCM_NO_GROUP_LENGTH,
         {{0x00090010, 0x00090010}, {0x00098000, 0}, {0, 0x0009FFFF}}},
        {{}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        DCM_Object a = objectWith(c.first, c.options), b = objectWith(c.second, c.options);
        std::vector<Call> calls;
        EXPECT_EQ(DCM_CompareAttributes(&a, &b, record, &calls), DCM_NORMAL);
        EXPECT_EQ(calls, c.calls);
        DCM_CloseObject(&a);
        DCM_CloseObject(&b);
    }
}

TEST(CompareAttributes, HandsOverTheElementsThemselves) {
    DCM_Object a = objectWith({kPatientName}, 0), b = objectWith({kPatientName}, 0);
    std::vector<const DCM_ElementSpec*> seen;
    DCM_CompareAttributes(
        &a, &b,
        [](const DCM_ElementSpec* x, const DCM_ElementSpec* y, void* ctx) {
            auto* v = static_cast<std::vector<const DCM_ElementSpec*>*>(ctx);
            v->push_back(x);
            v->push_back(y);
        },
        &seen);
    // Two calls of two pointers: the group length (0010,0000) sorts first, so the pair for the
    // name is at 2 and 3.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], &PRV_FindElement(a, kPatientName)->element);
    EXPECT_EQ(seen[3], &PRV_FindElement(b, kPatientName)->element);
    DCM_CloseObject(&a);
    DCM_CloseObject(&b);
}

TEST(CompareAttributes, RefusedHandlesCallNothing) {
    COND_PopCondition(1);
    DCM_Object a = objectWith({kPatientName}, 0), none = nullptr;
    std::vector<Call> calls;
    EXPECT_EQ(DCM_CompareAttributes(&a, &none, record, &calls), DCM_NULL_OBJECT);
    EXPECT_EQ(DCM_CompareAttributes(&none, &a, record, &calls), DCM_NULL_OBJECT);
    EXPECT_EQ(DCM_CompareAttributes(&a, &a, nullptr, nullptr), DCM_NULL_ADDRESS);
    EXPECT_TRUE(calls.empty());
    CONDITION top = 0;
    char text[256];
    COND_TopCondition(&top, text, sizeof text);
    // The top text belongs to the last refusal, the null callback, so this check depends on the
    // order of the three calls above.
    EXPECT_STREQ(text, "DCM NULL address passed to routine DCM_CompareAttributes");
    DCM_CloseObject(&a);
    COND_PopCondition(1);
}

} // namespace
