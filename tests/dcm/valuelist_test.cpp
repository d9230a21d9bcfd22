// Multi-valued texts split into caller records and joined back.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcm/dcmprivate.h"

namespace {

// Checks both directions of the same conversion: an element value split at backslashes into list
// records, and such records joined back into one value. The fixture holds one object and one list
// for the length of a test. A test stores bytes with add or queues records with append, makes the
// library call, and looks at the list through texts. The library learns a record's layout from two
// numbers, its size and the offset of its text, so two record types with different room serve the
// tests. Since the list outlives each call, a test must run clear before it reuses the list for
// another expectation.
constexpr DCM_Tag kImageType = DCM_MAKETAG(0x0008, 0x0008);
constexpr DCM_Tag kRows = DCM_MAKETAG(0x0028, 0x0010);

// The link has to come first, because the list hands out node pointers that are cast straight to
// Record. The integer between link and text means the text does not start right after the link, so
// the offset passed in has to be honoured.
struct Record {
    LST_Node link;
    int before;
    char text[16];
};
constexpr size_t kText = offsetof(Record, text);

// Four bytes of text hold three characters and the NUL, which makes the limit easy to hit from
// both sides.
struct Tiny {
    LST_Node link;
    char text[4];
};
// Without the tail padding the compiler adds: room for three characters.
constexpr size_t kTinySize = offsetof(Tiny, text) + sizeof(Tiny::text);

class ValueListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        COND_PopCondition(1);
        ASSERT_EQ(DCM_CreateObject(&object_, DCM_NO_GROUP_LENGTH), DCM_NORMAL);
        list_ = LST_Create();
    }
    void TearDown() override {
        // Records are freed while list_ still leads to them; once the list is destroyed they could
        // no longer be reached.
        clear();
        LST_Destroy(&list_);
        DCM_CloseObject(&object_);
        COND_PopCondition(1);
    }

    // Adds the bytes as they are: an even length keeps a trailing pad space.
    void add(DCM_Tag tag, DCM_Vr vr, const std::string& bytes) {
        // Zeroed first, so fields that are not set below hold no stray data.
        DCM_ElementSpec e{};
        e.tag = tag;
        e.representation = vr;
        e.multiplicity = 1;
        e.length = static_cast<uint32_t>(bytes.size());
        // The cast is needed because value is a non-const pointer. Several callers pass a
        // temporary string that is gone when add returns, so the tests count on the object keeping
        // its own copy.
        e.value = const_cast<char*>(bytes.data());
        // A fatal failure here leaves add but not the calling test, which then goes on without the
        // element.
        ASSERT_EQ(DCM_AddElement(&object_, &e), DCM_NORMAL);
    }

    void append(const char* text) {
        // Comes from calloc because clear releases records with std::free, both these and the ones
        // the library appends. The text may have at most 15 characters, as strcpy does not check
        // the size.
        auto* r = static_cast<Record*>(std::calloc(1, sizeof(Record)));
        std::strcpy(r->text, text);
        LST_Enqueue(&list_, r);
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        // Follows the links without dequeuing, so the list is unchanged and can be counted or
        // joined afterwards.
        for (auto* n = static_cast<LST_Node*>(LST_Head(&list_)); n != nullptr; n = n->next)
            out.emplace_back(reinterpret_cast<Record*>(n)->text);
        return out;
    }

    // Empties the list but keeps it usable; a null from LST_Dequeue ends the loop.
    void clear() {
        while (void* r = LST_Dequeue(&list_))
            std::free(r);
    }

    DCM_Object object_ = nullptr;
    LST_List* list_ = nullptr;
};

TEST_F(ValueListTest, SplitsAtBackslashesAndDropsEmptyValues) {
    struct Case {
        std::string value;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"DERIVED\\PRIMARY\\AXIAL ", {"DERIVED", "PRIMARY", "AXIAL"}}, // pad space dropped
        {"\\A\\\\B", {"A", "B"}},
        {"    ", {}},
        {"", {}},
        {"  A \\ B C", {"A ", "B C"}}, // leading spaces go, inner and trailing stay
        {"A\\", {"A"}},                // a final separator is no part of the value
        {"ORIGINAL\\", {"ORIGINAL"}},
        {"X", {"X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("value '" + c.value + "'");
        clear();
        // The first round has no element to remove, so whatever that call leaves on the condition
        // stack is dropped before the real work.
        DCM_RemoveElement(&object_, kImageType);
        COND_PopCondition(1);
        add(kImageType, DCM_CS, c.value);
        EXPECT_EQ(DCM_GetElementValueList(&object_, kImageType, sizeof(Record), kText, &list_),
                  DCM_NORMAL);
        EXPECT_EQ(texts(), c.records);
    }
}

TEST_F(ValueListTest, RefusesValuesTheRecordCannotHold) {
    // AB and ABC fit into Tiny, while ABCD needs five bytes with its NUL. The misfit comes last,
    // so a loop that appended as it went would already have added two records.
    add(kImageType, DCM_CS, "AB\\ABC\\ABCD");
    append("kept");
    EXPECT_EQ(
        DCM_GetElementValueList(&object_, kImageType, kTinySize, offsetof(Tiny, text), &list_),
        DCM_EXPORT_BUFFER_TOO_SHORT);
    EXPECT_EQ(texts(), std::vector<std::string>{"kept"}) << "nothing appended before refusing";

    clear();
    // A second tag is used because the image type element is still in the object.
    add(DCM_MAKETAG(0x0008, 0x0060), DCM_CS, "ABC"); // exactly fills text[4]
    EXPECT_EQ(DCM_GetElementValueList(&object_, DCM_MAKETAG(0x0008, 0x0060), kTinySize,
                                      offsetof(Tiny, text), &list_),
              DCM_NORMAL);
    ASSERT_EQ(LST_Count(&list_), 1);
    EXPECT_STREQ(static_cast<Tiny*>(LST_Head(&list_))->text, "ABC");
}

TEST_F(ValueListTest, GetElementValueListFailures) {
    // Built by hand, since add takes text and this value is a binary number.
    uint16_t rows = 512;
    DCM_ElementSpec e{};
    e.tag = kRows;
    e.representation = DCM_US;
    e.length = 2;
    e.value = &rows;
    ASSERT_EQ(DCM_AddElement(&object_, &e), DCM_NORMAL);
    add(kImageType, DCM_CS, "A\\B");

    struct Case {
        DCM_Tag tag;
        size_t offset;
        CONDITION expected;
    };
    const Case cases[] = {
        {kRows, kText, DCM_UNEXPECTED_REPRESENTATION},
        {DCM_MAKETAG(0x0010, 0x0010), kText, DCM_ELEMENT_NOT_FOUND},
        {kImageType, 0, DCM_ILLEGAL_CONTEXT},              // would overwrite the link
        {kImageType, sizeof(Record), DCM_ILLEGAL_CONTEXT}, // no room even for the NUL
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DCM_GetElementValueList(&object_, c.tag, sizeof(Record), c.offset, &list_),
                  c.expected);
        // No round may append anything, so the list needs no clearing between cases.
        EXPECT_EQ(LST_Count(&list_), 0);
    }
}

TEST_F(ValueListTest, ListToStringJoinsWithBackslashes) {
    // A non-null marker that is never dereferenced: if the call left the pointer untouched, the
    // null check would fail.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(DCM_ListToString(list_, kText, &text), DCM_NORMAL);
    EXPECT_EQ(text, nullptr) << "empty list";
    text = reinterpret_cast<char*>(1);
    EXPECT_EQ(DCM_ListToString(nullptr, kText, &text), DCM_NORMAL);
    EXPECT_EQ(text, nullptr) << "absent list";

    append("A");
    append("BC");
    append("D");
    ASSERT_EQ(DCM_ListToString(list_, kText, &text), DCM_NORMAL);
    EXPECT_EQ(std::string(text), "A\\BC\\D");
    // The joined text belongs to the caller and is released with free.
    std::free(text);
}

TEST_F(ValueListTest, AddElementFromListPadsTheJoinedText) {
    append("DERIVED");
    append("SECONDARY");
    DCM_ElementSpec spec{};
    spec.tag = kImageType;
    spec.representation = DCM_CS;
    spec.multiplicity = 2;
    ASSERT_EQ(DCM_AddElementFromList(&object_, &spec, list_, kText), DCM_NORMAL);

    const DCM_ElementItem* e = PRV_FindElement(object_, kImageType);
    ASSERT_NE(e, nullptr);
    // 7 characters, a separator and 9 characters make 17. The element reports that true length,
    // and the padded length rounds it up to the even 18.
    EXPECT_EQ(e->element.length, 17u);
    EXPECT_EQ(e->paddedLength, 18u);
    // The explicit count of 18 takes in the pad space behind the text.
    EXPECT_EQ(std::string(static_cast<const char*>(e->element.value), 18), "DERIVED\\SECONDARY ");
    uint32_t size = 0;
    DCM_GetObjectSize(&object_, &size);
    // Eight bytes of tag, representation and length precede the 18 value bytes, 26 in all; the
    // object was created without group lengths, so nothing else is counted.
    EXPECT_EQ(size, 18u + 8u);

    // The round trip gives the records back.
    clear();
    ASSERT_EQ(DCM_GetElementValueList(&object_, kImageType, sizeof(Record), kText, &list_),
              DCM_NORMAL);
    EXPECT_EQ(texts(), (std::vector<std::string>{"DERIVED", "SECONDARY"}));
}

TEST_F(ValueListTest, AddElementFromListRefusesAMissingOrEmptyList) {
    DCM_ElementSpec spec{};
    spec.tag = kImageType;
    spec.representation = DCM_CS;
    EXPECT_EQ(DCM_AddElementFromList(&object_, &spec, list_, kText), DCM_LIST_FAILURE);
    EXPECT_EQ(DCM_AddElementFromList(&object_, &spec, nullptr, kText), DCM_NULL_ADDRESS);
    // Neither refusal may leave a half-made element behind.
    EXPECT_EQ(PRV_FindElement(object_, kImageType), nullptr);

    // With a record in the list, the representation is the one thing left to object to.
    append("DERIVED");
    spec.representation = DCM_LO; // contradicts the dictionary
    EXPECT_EQ(DCM_AddElementFromList(&object_, &spec, list_, kText), DCM_ILLEGAL_REPRESENTATION);
}

} // namespace
