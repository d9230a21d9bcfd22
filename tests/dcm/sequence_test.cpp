// Sequence elements: who owns the items, and how callers reach into them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "dcm/dcmprivate.h"

namespace {

// Checks how a DICOM object stores sequence elements and who has to free the items. The helpers
// build items as small objects holding at most a SOP instance UID, chain them into a list and hand
// it to DCM_AddSequenceElement; on success the object owns list and items, on refusal the caller
// still does. The tests then reach the items through the list, through the first item or by an
// item's file offset. They share a fixture that supplies an empty object and clears the condition
// stack before and after a test.
constexpr DCM_Tag kImageSequence = DCM_MAKETAG(0x0008, 0x1140);   // SQ in the dictionary
constexpr DCM_Tag kRequestSequence = DCM_MAKETAG(0x0040, 0x0275); // SQ in the dictionary
constexpr DCM_Tag kPrivateSequence = DCM_MAKETAG(0x0009, 0x1010); // unknown to it
constexpr DCM_Tag kSopInstance = DCM_MAKETAG(0x0008, 0x1155);
constexpr DCM_Tag kPatientName = DCM_MAKETAG(0x0010, 0x0010);

// The callback has no argument for user data and the lambda captures nothing, so the texts are
// collected in a static vector. It is cleared first because it outlives the call, and the caller
// gets a copy that a later call can't change.
std::vector<std::string> stackTexts() {
    static std::vector<std::string> texts;
    texts.clear();
    COND_ExtractConditions([](CONDITION, const char* text) {
        texts.emplace_back(text);
        return 1;
    });
    return texts;
}

// A failed creation is recorded with EXPECT, since the fatal ASSERT macros need a function that
// returns void.
DCM_Object newObject(uint32_t options = 0) {
    DCM_Object o = nullptr;
    EXPECT_EQ(DCM_CreateObject(&o, options), DCM_NORMAL);
    return o;
}

// The length is the bare strlen, so an odd value reaches the library unpadded: "1.2.3" goes in
// with length 5. If the add fails, ASSERT_EQ leaves only this helper and the calling test runs on.
void addText(DCM_Object* o, DCM_Tag tag, DCM_Vr vr, const char* text) {
    DCM_ElementSpec e{};
    e.tag = tag;
    e.representation = vr;
    e.multiplicity = 1;
    e.length = static_cast<uint32_t>(std::strlen(text));
    e.value = const_cast<char*>(text);
    ASSERT_EQ(DCM_AddElement(o, &e), DCM_NORMAL);
}

// Nodes come from calloc, to match the std::free in freeItemList, and start zeroed apart from the
// object handle set here. The list holds the handles themselves, so whoever frees the list must
// also close the objects. Items keep the order of the vector, and an empty vector gives a list
// without nodes.
LST_List* itemList(const std::vector<DCM_Object>& objects) {
    LST_List* list = LST_Create();
    for (DCM_Object o : objects) {
        auto* item = static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
        item->object = o;
        LST_Enqueue(&list, item);
    }
    return list;
}

// An item object holding the given SOP instance UID, or nothing for null.
DCM_Object item(const char* uid) {
    DCM_Object o = newObject();
    if (uid != nullptr) addText(&o, kSopInstance, DCM_UI, uid);
    return o;
}

// Wipes the spec before filling it, so a test can pass the same one again although a successful
// add has set its value to null. The result is returned unchecked for the caller to compare.
CONDITION addSequence(DCM_Object* o, DCM_Tag tag, LST_List* list, DCM_ElementSpec* spec) {
    *spec = DCM_ElementSpec{};
    spec->tag = tag;
    spec->representation = DCM_SQ;
    spec->value = list;
    return DCM_AddSequenceElement(o, spec);
}

// Meant for a list the test still owns: one that an add refused, or one unlinked with
// DCM_RemoveElement. The object is closed before its node is freed because the node holds the
// handle, and the list is destroyed once it is empty.
void freeItemList(LST_List* list) {
    while (auto* s = static_cast<DCM_SequenceItem*>(LST_Dequeue(&list))) {
        DCM_CloseObject(&s->object);
        std::free(s);
    }
    LST_Destroy(&list);
}

class SequenceTest : public ::testing::Test {
  protected:
    // The member initialiser has already created object_ by now, so this also drops conditions
    // that the creation may have left.
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override {
        // A test may close object_ itself; DCM_CloseObject resets the handle to null, and this
        // check keeps it from being closed a second time.
        if (object_ != nullptr) DCM_CloseObject(&object_);
        COND_PopCondition(1);
    }
    DCM_Object object_ = newObject();
};

TEST_F(SequenceTest, AddTakesOverTheListOnlyForSequenceRepresentation) {
    struct Case {
        DCM_Tag tag;
        DCM_Vr vr;
        CONDITION expected;
    };
    const Case cases[] = {
        {kImageSequence, DCM_LO, DCM_NOT_A_SEQUENCE},
        {kImageSequence, DCM_SQ, DCM_NORMAL},
        {kPrivateSequence, DCM_SQ, DCM_NORMAL}, // unknown tag: its warning is popped
        {DCM_MAKETAG(0x0040, 0x0000), DCM_SQ, DCM_ILLEGAL_ADD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.tag << " vr " << c.vr);
        COND_PopCondition(1);
        // Each case needs its own list, since a successful add hands the previous one to the
        // object.
        LST_List* list = itemList({item("1.2.3")});
        DCM_ElementSpec spec{};
        spec.tag = c.tag;
        spec.representation = c.vr;
        spec.value = list;
        ASSERT_EQ(DCM_AddSequenceElement(&object_, &spec), c.expected);
        if (c.expected != DCM_NORMAL) {
            EXPECT_EQ(spec.value, list) << "a refused list stays the caller's";
            freeItemList(list);
            continue;
        }
        // The nulled value tells the caller that it no longer owns the list.
        EXPECT_EQ(spec.value, nullptr);
        EXPECT_TRUE(stackTexts().empty());
        // The object keeps the very list it was given, not a copy, so the pointer obtained here is
        // borrowed and must not be freed.
        LST_List* held = nullptr;
        ASSERT_EQ(DCM_GetSequenceList(&object_, c.tag, &held), DCM_NORMAL);
        EXPECT_EQ(held, list);
    }
    // The spec left the description empty, so this text was filled in by the library during the
    // add.
    EXPECT_EQ(std::string(PRV_FindElement(object_, kImageSequence)->element.description),
              "ID Referenced Image Sequence");
}

TEST_F(SequenceTest, GetSequenceElementLooksOnlyInTheFirstItem) {
    DCM_ElementSpec spec{};
    ASSERT_EQ(
        addSequence(&object_, kImageSequence, itemList({item(nullptr), item("1.2.3")}), &spec),
        DCM_NORMAL);
    ASSERT_EQ(addSequence(&object_, kRequestSequence, itemList({item("1.2.840.5")}), &spec),
              DCM_NORMAL);
    ASSERT_EQ(addSequence(&object_, kPrivateSequence, itemList({}), &spec), DCM_NORMAL);
    addText(&object_, kPatientName, DCM_PN, "Smith");

    struct Case {
        DCM_Tag sequence;
        CONDITION expected;
        const char* value;
    };
    const Case cases[] = {
        {kRequestSequence, DCM_NORMAL, "1.2.840.5"},
        {kImageSequence, DCM_ELEMENT_NOT_FOUND, nullptr},   // only the second item has it
        {kPrivateSequence, DCM_ELEMENT_NOT_FOUND, nullptr}, // no items at all
        {kPatientName, DCM_UNEXPECTED_REPRESENTATION, nullptr},
        {DCM_MAKETAG(0x0008, 0x1115), DCM_ELEMENT_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sequence);
        COND_PopCondition(1);
        // The starting text shows whether a failed lookup wrote to the caller's buffer. The array
        // has one byte more than the 64 offered in length, which leaves room for a terminator.
        char buffer[65] = "unchanged";
        DCM_ElementSpec wanted{};
        wanted.tag = kSopInstance;
        wanted.representation = DCM_UI;
        wanted.length = 64;
        wanted.value = buffer;
        EXPECT_EQ(DCM_GetSequenceElement(&object_, c.sequence, &wanted), c.expected);
        if (c.value != nullptr) {
            EXPECT_STREQ(buffer, c.value);
        } else {
            EXPECT_STREQ(buffer, "unchanged");
            EXPECT_FALSE(stackTexts().empty());
        }
    }
}

TEST_F(SequenceTest, FindSequenceItemMatchesTheItemOffset) {
    DCM_Object first = item("1.1"), second = item("1.2");
    // Items built in memory have no file position, so the offsets to search for are set by hand.
    first->itemOffset = 10;
    second->itemOffset = 20;
    DCM_ElementSpec spec{};
    ASSERT_EQ(addSequence(&object_, kImageSequence, itemList({first, second}), &spec), DCM_NORMAL);

    DCM_Object found = nullptr;
    EXPECT_EQ(DCM_FindSequenceItem(&object_, kImageSequence, 20, &found), DCM_NORMAL);
    // The search returns the stored item itself, still owned by the sequence, so the test doesn't
    // close it.
    EXPECT_EQ(found, second);
    // Reset so that the null check below shows that a search without a match stores no handle.
    found = nullptr;
    // No match returns 0, which is neither DCM_NORMAL nor an error code. A caller that only looks
    // for conditions on the stack would miss it.
    EXPECT_EQ(DCM_FindSequenceItem(&object_, kImageSequence, 30, &found), 0u);
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(stackTexts().empty()) << "no match is not a failure";
    EXPECT_EQ(DCM_FindSequenceItem(&object_, kPatientName, 10, &found), DCM_ELEMENT_NOT_FOUND);
    EXPECT_EQ(stackTexts().front(), "Requested element (10 10) not found in DCM_PrintSequenceList");
}

// Items decoded from a file carry the offsets of their item tags.
TEST_F(SequenceTest, DecodedItemsAreFoundByTheirFileOffset) {
    // In implicit little endian an element is a 4-byte tag, a 4-byte length and the value. The
    // first item tag is at 8, its UID element fills 16 to 27 and its delimiter 28 to 35, so the
    // second item tag is at 36. Adding or resizing bytes before it moves that offset, and the
    // lookup below has to follow.
    const unsigned char bytes[] = {
        0x08, 0x00, 0x40, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, //  0 (0008,1140), undefined length
        0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, //  8 item
        0x08, 0x00, 0x55, 0x11, 4,    0,    0,    0,    '1',  '.', '2', 0, 0xFE, 0xFF, 0x0D,
        0xE0, 0,    0,    0,    0,                      // 28 item delimiter
        0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, // 36 item
        0x08, 0x00, 0x55, 0x11, 4,    0,    0,    0,    '1',  '.', '3', 0, 0xFE, 0xFF, 0x0D,
        0xE0, 0,    0,    0,    0,    0xFE, 0xFF, 0xDD, 0xE0, 0,   0,   0, 0, // sequence delimiter
    };
    char name[] = "/tmp/dcm_sequence_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    close(fd);
    // DCM_OpenFile stores a new handle in object_, so the fixture's empty object has to be closed
    // first or it would leak.
    DCM_CloseObject(&object_);
    CONDITION opened = DCM_OpenFile(name, DCM_LITTLE_IMPLICIT, &object_);
    // Done before the assertion so that a failed open leaves no file behind. Under POSIX a file
    // that is still open stays readable after its name is gone.
    unlink(name);
    ASSERT_EQ(opened, DCM_NORMAL);

    DCM_Object found = nullptr;
    // Offset 36 selects the second item, with UID 1.3. DCM_GetSequenceElement below reuses the
    // same spec and buffer but goes to the first item, with UID 1.2.
    ASSERT_EQ(DCM_FindSequenceItem(&object_, kImageSequence, 36, &found), DCM_NORMAL);
    char buffer[65] = "";
    DCM_ElementSpec wanted{};
    wanted.tag = kSopInstance;
    wanted.representation = DCM_UI;
    wanted.length = 64;
    wanted.value = buffer;
    ASSERT_EQ(DCM_ParseObject(&found, &wanted, 1, nullptr, 0, nullptr), DCM_NORMAL);
    EXPECT_STREQ(buffer, "1.3");
    EXPECT_EQ(DCM_GetSequenceElement(&object_, kImageSequence, &wanted), DCM_NORMAL);
    EXPECT_STREQ(buffer, "1.2");
}

TEST_F(SequenceTest, PrintSequenceListWritesOneLinePerItem) {
    DCM_Object first = item("1.2.3"), second = item(nullptr);
    // The first item's size is 12 + 8 + 6 = 26, the UID of 5 characters being padded to 6. The
    // second item has no elements, so no group length is counted either and its size is 0.
    first->itemOffset = 132;
    DCM_ElementSpec spec{};
    ASSERT_EQ(addSequence(&object_, kImageSequence, itemList({first, second}), &spec), DCM_NORMAL);
    addText(&object_, kPatientName, DCM_PN, "Smith");

    testing::internal::CaptureStdout();
    EXPECT_EQ(DCM_PrintSequenceList(&object_, kImageSequence), DCM_NORMAL);
    // 12 for the group length element, 8 + 6 for the padded UID.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "size:     26 offset:    132, pixel offset:      0\n"
              "size:      0 offset:      0, pixel offset:      0\n");

    // Neither refusal may print anything, be it for an element that isn't a sequence or for one
    // that is absent.
    testing::internal::CaptureStdout();
    EXPECT_EQ(DCM_PrintSequenceList(&object_, kPatientName), DCM_UNEXPECTED_REPRESENTATION);
    EXPECT_EQ(DCM_PrintSequenceList(&object_, kRequestSequence), DCM_ELEMENT_NOT_FOUND);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Run under the sanitizer build, these show leaks and uses after free.
TEST_F(SequenceTest, CloseFreesNestedSequencesAndRemoveOnlyUnlinks) {
    // Built from the inside out: object_ will hold middle, middle holds inner and an empty item,
    // and inner holds 9.8 and 9.9. The single close of object_ at the end has to release the whole
    // tree.
    DCM_Object inner = item("1.2.3.4");
    DCM_ElementSpec spec{};
    ASSERT_EQ(addSequence(&inner, kRequestSequence, itemList({item("9.8"), item("9.9")}), &spec),
              DCM_NORMAL);
    DCM_Object middle = item("1.2");
    ASSERT_EQ(addSequence(&middle, kImageSequence, itemList({inner, item(nullptr)}), &spec),
              DCM_NORMAL);
    ASSERT_EQ(addSequence(&object_, kImageSequence, itemList({middle}), &spec), DCM_NORMAL);

    DCM_Object other = newObject();
    ASSERT_EQ(addSequence(&other, kImageSequence, itemList({item("5.5")}), &spec), DCM_NORMAL);
    // Fetched before the removal, because DCM_RemoveElement drops the object's link to the list
    // without freeing it. From then on the test owns the list and has to free it itself.
    LST_List* taken = nullptr;
    ASSERT_EQ(DCM_GetSequenceList(&other, kImageSequence, &taken), DCM_NORMAL);
    ASSERT_EQ(DCM_RemoveElement(&other, kImageSequence), DCM_NORMAL);
    ASSERT_EQ(DCM_CloseObject(&other), DCM_NORMAL);
    auto* survivor = static_cast<DCM_SequenceItem*>(LST_Head(&taken));
    ASSERT_NE(survivor, nullptr);
    // Reads an item after its former owner was closed; had the removal or the close freed the
    // items, this would touch released memory.
    EXPECT_NE(PRV_FindElement(survivor->object, kSopInstance), nullptr);
    freeItemList(taken);

    EXPECT_EQ(DCM_CloseObject(&object_), DCM_NORMAL);
    EXPECT_EQ(object_, nullptr);
}

TEST_F(SequenceTest, RefusedHandlesAndAddresses) {
    // A handle that holds null and a null address are reported differently: DCM_NULL_OBJECT for
    // the first, DCM_NULL_ADDRESS for the second.
    DCM_Object none = nullptr;
    LST_List* list = nullptr;
    EXPECT_EQ(DCM_GetSequenceList(&none, kImageSequence, &list), DCM_NULL_OBJECT);
    EXPECT_EQ(DCM_GetSequenceList(&object_, kImageSequence, nullptr), DCM_NULL_ADDRESS);
    EXPECT_EQ(DCM_AddSequenceElement(&object_, nullptr), DCM_NULL_ADDRESS);
    EXPECT_EQ(DCM_FindSequenceItem(&none, kImageSequence, 0, &none), DCM_NULL_OBJECT);
    EXPECT_EQ(stackTexts().front(), "NULL object passed to routine DCM_PrintSequenceList");
}

} // namespace
