// Objects, groups and elements: sizes, padding, order, representations, handles.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dcm/dcmprivate.h"
#include "dcm_test_util.h"

using namespace dcmtest;

namespace {

constexpr DCM_Tag PATIENT_NAME = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag PATIENT_ID = DCM_MAKETAG(0x0010, 0x0020);

// Gives 0 both for a group without a length element and for one whose stored length is 0; a test
// that has to tell these apart looks the element up as well.
uint32_t groupLengthValue(DCM_Object obj, uint16_t group) {
    DCM_ElementItem* e = PRV_FindElement(obj, DCM_MAKETAG(group, 0));
    uint32_t v = 0;
    if (e != nullptr) std::memcpy(&v, e->element.value, 4);
    return v;
}

// The check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value. After a failure the caller gets whatever is in size, which starts at 0.
uint32_t objectSize(DCM_Object* obj) {
    uint32_t size = 0;
    EXPECT_EQ(DCM_GetObjectSize(obj, &size), DCM_NORMAL);
    return size;
}

// Lists a group's values in stored order, leaving out the group length element. The group must
// exist, as the pointer is used without a check. Each string is built from the element's length,
// so trailing spaces given by the caller stay and a pad byte does not show.
std::vector<std::string> valuesOf(DCM_Object obj, uint16_t group) {
    std::vector<std::string> out;
    DCM_GroupItem* g = PRV_FindGroup(obj, group);
    for (auto* e = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); e != nullptr;
         e = reinterpret_cast<DCM_ElementItem*>(e->link.next))
        if (DCM_TAG_ELEMENT(e->element.tag) != 0)
            out.emplace_back(static_cast<const char*>(e->element.value), e->element.length);
    return out;
}

// Several tests compare the whole condition stack, so it has to be empty when each one starts.
class ObjectTest : public ::testing::Test {
  protected:
    void SetUp() override { clearConditions(); }
    void TearDown() override { clearConditions(); }
};

// One element to add and the outcome expected. When the add is refused, the last two fields are
// not looked at.
struct PadCase {
    const char* name;
    DCM_Tag tag;
    DCM_Vr vr;
    const char* value;
    uint32_t length;
    CONDITION expected;
    CONDITION beneath; // helper's text under DCM_INSERT_FAILED
    uint32_t padded;   // stored length
    int padByte;       // byte after the value, -1 none
};

// An odd length is made even with a pad byte that depends on the representation: a space for PN, a
// NUL for UI. A US of 3 bytes can't be padded without making up data, and an odd DT is refused as
// well although it is text.
TEST_F(ObjectTest, OddLengthsArePaddedPerRepresentationOrRefused) {
    const PadCase cases[] = {
        {"PN space", PATIENT_NAME, DCM_PN, "Smith", 5, DCM_NORMAL, 0, 6, ' '},
        {"UI nul", DCM_MAKETAG(0x0008, 0x0018), DCM_UI, "1.2.3", 5, DCM_NORMAL, 0, 6, 0},
        {"PN even", PATIENT_NAME, DCM_PN, "Smit", 4, DCM_NORMAL, 0, 4, -1},
        {"US odd", DCM_MAKETAG(0x0028, 0x0010), DCM_US, "\x01\x02\x03", 3, DCM_INSERT_FAILED,
         DCM_UNEVEN_LENGTH, 0, -1},
        {"DT odd", DCM_MAKETAG(0x0008, 0x002A), DCM_DT, "2000010", 7, DCM_INSERT_FAILED,
         DCM_UNEVEN_LENGTH, 0, -1},
        {"DT even", DCM_MAKETAG(0x0008, 0x002A), DCM_DT, "20000101", 8, DCM_NORMAL, 0, 8, -1},
    };
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        clearConditions();
        Object obj;
        DCM_ElementSpec e = spec(c.tag, c.vr, c.value, c.length);
        ASSERT_EQ(DCM_AddElement(&obj, &e), c.expected);
        if (c.expected != DCM_NORMAL) {
            // The stack reads newest first, so the add's own failure comes before the helper's
            // reason. The refused element must leave no trace in the object.
            EXPECT_EQ(conditionStack(), (std::vector<CONDITION>{c.expected, c.beneath}));
            EXPECT_EQ(PRV_FindElement(obj.handle, c.tag), nullptr);
            continue;
        }
        DCM_ElementItem* item = PRV_FindElement(obj.handle, c.tag);
        ASSERT_NE(item, nullptr);
        // The element keeps the length the caller gave, and the padded length is held beside it.
        // "Smith" stays 5 for anyone reading the value but counts as 6 in the sizes.
        EXPECT_EQ(item->element.length, c.length);
        EXPECT_EQ(item->paddedLength, c.padded);
        EXPECT_EQ(std::memcmp(item->element.value, c.value, c.length), 0);
        if (c.padByte >= 0) {
            // The pad byte lies in the item's storage just past the value, at the index equal to
            // the unpadded length.
            EXPECT_EQ(PRV_ElementStorage(item)[c.length], static_cast<unsigned char>(c.padByte));
        }
        // the element and the group's new length element
        EXPECT_EQ(objectSize(&obj), c.padded + 8 + 12);
        // For "Smith" the group length is 6 + 8 = 14, and the object size is that plus the 12-byte
        // length element, 26.
        EXPECT_EQ(groupLengthValue(obj.handle, DCM_TAG_GROUP(c.tag)), c.padded + 8);
        EXPECT_TRUE(conditionStack().empty());
    }
}

// The running totals must follow each change exactly. The name takes 8 + 6 = 14 bytes and the ID 8
// + 8 = 16, so the group goes from 14 to 30 and back, and the object from 26 to 42.
TEST_F(ObjectTest, GroupLengthsAndSizesFollowAddsAndRemoves) {
    Object obj;
    DCM_ElementSpec name = text(PATIENT_NAME, DCM_PN, "Smith");
    ASSERT_EQ(DCM_AddElement(&obj, &name), DCM_NORMAL);
    EXPECT_EQ(objectSize(&obj), 26u);
    EXPECT_EQ(groupLengthValue(obj.handle, 0x0010), 14u);

    DCM_ElementSpec id = text(PATIENT_ID, DCM_LO, "12345678");
    ASSERT_EQ(DCM_AddElement(&obj, &id), DCM_NORMAL);
    EXPECT_EQ(objectSize(&obj), 42u);
    EXPECT_EQ(groupLengthValue(obj.handle, 0x0010), 30u);
    DCM_ElementSpec data = spec(DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW, "\0\0\0\0", 4);
    ASSERT_EQ(DCM_AddElement(&obj, &data), DCM_NORMAL);
    // OW needs the long header in explicit VR. The sizes here count 8 header bytes for it all the
    // same, and the count of such elements is kept per group, so it must go down again on removal.
    EXPECT_EQ(PRV_FindGroup(obj.handle, 0x7FE0)->longFormCount, 1u);

    ASSERT_EQ(DCM_RemoveElement(&obj, DCM_MAKETAG(0x7FE0, 0x0010)), DCM_NORMAL);
    EXPECT_EQ(PRV_FindGroup(obj.handle, 0x7FE0)->longFormCount, 0u);
    ASSERT_EQ(DCM_RemoveElement(&obj, PATIENT_ID), DCM_NORMAL);
    EXPECT_EQ(objectSize(&obj), 26u + 12u); // the 7FE0 group keeps its length element
    EXPECT_EQ(groupLengthValue(obj.handle, 0x0010), 14u);

    // Removing the last real element does not remove the group: its length element stays, with the
    // value 0.
    ASSERT_EQ(DCM_RemoveElement(&obj, PATIENT_NAME), DCM_NORMAL);
    EXPECT_TRUE(DCM_HasGroup(&obj, 0x0010));
    EXPECT_NE(PRV_FindElement(obj.handle, DCM_MAKETAG(0x0010, 0)), nullptr);
    EXPECT_EQ(groupLengthValue(obj.handle, 0x0010), 0u);

    // A tag missing from a group that exists and a tag whose whole group is missing give the same
    // condition.
    EXPECT_EQ(DCM_RemoveElement(&obj, PATIENT_NAME), DCM_ELEMENT_NOT_FOUND);
    EXPECT_EQ(DCM_RemoveElement(&obj, DCM_MAKETAG(0x0020, 0x000D)), DCM_ELEMENT_NOT_FOUND);
}

// Without length elements the object size is the sum of the elements alone: 8 + 6 for the name and
// 8 + 6 for the five-character UID make 28. The group record still keeps its own running length,
// which the last check reads.
TEST_F(ObjectTest, NoGroupLengthObjectCountsOnlyItsElements) {
    Object obj(DCM_NO_GROUP_LENGTH);
    DCM_ElementSpec name = text(PATIENT_NAME, DCM_PN, "Smith");
    DCM_ElementSpec study = text(DCM_MAKETAG(0x0020, 0x000D), DCM_UI, "1.2.3");
    ASSERT_EQ(DCM_AddElement(&obj, &name), DCM_NORMAL);
    ASSERT_EQ(DCM_AddElement(&obj, &study), DCM_NORMAL);
    EXPECT_EQ(objectSize(&obj), 28u);
    EXPECT_EQ(PRV_FindElement(obj.handle, DCM_MAKETAG(0x0010, 0)), nullptr);
    EXPECT_EQ(PRV_FindElement(obj.handle, DCM_MAKETAG(0x0020, 0)), nullptr);
    EXPECT_EQ(PRV_FindGroup(obj.handle, 0x0010)->groupLength, 14u);
}

TEST_F(ObjectTest, GroupsAndElementsStaySortedWithDuplicatesInArrivalOrder) {
    Object obj(DCM_NO_GROUP_LENGTH);
    // The tags arrive out of order on purpose, across groups and within group 0010, so that plain
    // appending would fail.
    const DCM_Tag tags[] = {DCM_MAKETAG(0x0020, 0x000D), PATIENT_ID, DCM_MAKETAG(0x0008, 0x0020),
                            PATIENT_NAME, DCM_MAKETAG(0x0010, 0x0030)};
    for (DCM_Tag t : tags) {
        DCM_ElementSpec e = spec(t, DCM_UK, "AB", 2);
        ASSERT_EQ(DCM_AddElement(&obj, &e), DCM_NORMAL);
    }
    std::vector<DCM_Tag> seen;
    // Walks groups and then elements by following the links, casting each node back to its item;
    // this relies on the link standing at the start of both structures.
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&obj.handle->groups)); g != nullptr;
         g = reinterpret_cast<DCM_GroupItem*>(g->link.next))
        for (auto* e = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); e != nullptr;
             e = reinterpret_cast<DCM_ElementItem*>(e->link.next))
            seen.push_back(e->element.tag);
    EXPECT_EQ(seen,
              (std::vector<DCM_Tag>{DCM_MAKETAG(0x0008, 0x0020), PATIENT_NAME, PATIENT_ID,
                                    DCM_MAKETAG(0x0010, 0x0030), DCM_MAKETAG(0x0020, 0x000D)}));

    // The object already holds a PATIENT_ID with the value "AB". Each further one goes after those
    // with the same tag, so arrival order shows in the list of values.
    DCM_ElementSpec first = text(PATIENT_ID, DCM_LO, "FIRST ");
    DCM_ElementSpec second = text(PATIENT_ID, DCM_LO, "SECOND");
    ASSERT_EQ(DCM_AddElement(&obj, &first), DCM_NORMAL);
    ASSERT_EQ(DCM_AddElement(&obj, &second), DCM_NORMAL);
    EXPECT_EQ(valuesOf(obj.handle, 0x0010),
              (std::vector<std::string>{"AB", "AB", "FIRST ", "SECOND", "AB"}));

    // Modify replaces the first with that tag and files the new one after the rest.
    char third[] = "THIRD";
    // The length is left at 0 because a modify takes it from the text itself. "AB" was the first
    // ID, so it goes, and "THIRD" lands behind "SECOND", still ahead of the birth date tag
    // (0010,0030).
    DCM_ElementSpec modify = spec(PATIENT_ID, DCM_LO, third, 0);
    int updated = -1;
    ASSERT_EQ(DCM_ModifyElement(&obj, &modify, 1, nullptr, 0, &updated), DCM_NORMAL);
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(valuesOf(obj.handle, 0x0010),
              (std::vector<std::string>{"AB", "FIRST ", "SECOND", "THIRD", "AB"}));
    EXPECT_TRUE(conditionStack().empty());
}

// The stated length of 64 is more than the text holds and must be ignored in favour of the
// string's own end: 8 for the name and 3 for the ID. Neither element exists beforehand, so a
// modify also adds.
TEST_F(ObjectTest, ModifyTakesTextLengthFromTextAndHonoursFlags) {
    Object obj;
    char name[] = "Doe^John";
    char id[] = "ID7";
    uint32_t flags = 0x4;
    DCM_ElementSpec required = spec(PATIENT_NAME, DCM_PN, name, 64);
    // An optional element is applied only if its bit is set in the flag word. The word holds 0x4,
    // so the first entry goes in and the second, which asks for 0x8, is skipped; with the required
    // name that makes 2 updates.
    DCM_FlaggedElement optional[] = {
        {spec(PATIENT_ID, DCM_LO, id, 64), 0x4, &flags},
        {spec(DCM_MAKETAG(0x0010, 0x0030), DCM_DA, id, 64), 0x8, &flags},
    };
    int updated = 0;
    ASSERT_EQ(DCM_ModifyElement(&obj, &required, 1, optional, 2, &updated), DCM_NORMAL);
    EXPECT_EQ(updated, 2);
    uint32_t length = 0;
    ASSERT_EQ(DCM_GetElementSize(&obj, PATIENT_NAME, &length), DCM_NORMAL);
    EXPECT_EQ(length, 8u);
    ASSERT_EQ(DCM_GetElementSize(&obj, PATIENT_ID, &length), DCM_NORMAL);
    EXPECT_EQ(length, 3u);
    EXPECT_FALSE(PRV_FindElement(obj.handle, DCM_MAKETAG(0x0010, 0x0030)));

    // The dictionary's representation is enforced on a modify just as on an add: SH is refused for
    // a PN element.
    DCM_ElementSpec wrong = spec(PATIENT_NAME, DCM_SH, name, 0);
    EXPECT_EQ(DCM_ModifyElement(&obj, &wrong, 1, nullptr, 0, &updated), DCM_ILLEGAL_REPRESENTATION);
}

// One tag with the representation the caller gives and what should be stored. A null description
// means the text is not compared, and for a refused add the stored fields are ignored.
struct VrCase {
    const char* name;
    DCM_Tag tag;
    DCM_Vr given;
    CONDITION expected;
    DCM_Vr stored;
    const char* description;
};

TEST_F(ObjectTest, CallerRepresentationIsCheckedAgainstTheDictionary) {
    // DCM_UK asks the dictionary to supply the representation. Where the dictionary allows more
    // than one, the caller's choice is kept. Its description replaces the caller's "mine" for a
    // known tag, while private and unknown tags keep both of the caller's fields. Element 0000 is
    // refused, because group lengths are kept by the object itself.
    const VrCase cases[] = {
        {"conflict", PATIENT_NAME, DCM_LO, DCM_ILLEGAL_REPRESENTATION, DCM_UK, ""},
        {"unknown vr", PATIENT_NAME, DCM_UK, DCM_NORMAL, DCM_PN, "PAT Patient Name"},
        {"pixel data ow", DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW, DCM_NORMAL, DCM_OW,
         "PXL Pixel Data"},
        {"context vr", DCM_MAKETAG(0x0028, 0x0106), DCM_SS, DCM_NORMAL, DCM_SS, nullptr},
        {"private tag", DCM_MAKETAG(0x0009, 0x1010), DCM_LO, DCM_NORMAL, DCM_LO, "mine"},
        {"unknown element", DCM_MAKETAG(0x0010, 0x9999), DCM_SH, DCM_NORMAL, DCM_SH, "mine"},
        {"element 0000", DCM_MAKETAG(0x0009, 0x0000), DCM_UL, DCM_ILLEGAL_ADD, DCM_UK, ""},
    };
    for (const VrCase& c : cases) {
        SCOPED_TRACE(c.name);
        clearConditions();
        Object obj;
        // Four bytes are an even length, so padding can't interfere with what the rows are about.
        DCM_ElementSpec e = spec(c.tag, c.given, "ABCD", 4);
        std::strcpy(e.description, "mine");
        ASSERT_EQ(DCM_AddElement(&obj, &e), c.expected);
        DCM_ElementItem* item = PRV_FindElement(obj.handle, c.tag);
        if (c.expected != DCM_NORMAL) {
            EXPECT_EQ(item, nullptr);
            // Exactly one condition is expected: a refusal here comes with no second entry beneath
            // it.
            EXPECT_EQ(conditionStack(), std::vector<CONDITION>{c.expected});
            continue;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->element.representation, c.stored);
        if (c.description != nullptr) {
            EXPECT_STREQ(item->element.description, c.description);
        }
        EXPECT_TRUE(conditionStack().empty()); // dictionary warnings are popped
    }
}

// A group 0000 element turns an unknown object into a command, and an element from another group
// turns it into an element list. From there a further command element changes nothing.
TEST_F(ObjectTest, ObjectTypeMovesOnlyForward) {
    Object obj;
    EXPECT_EQ(obj.handle->objectType, DCM_OBJECTUNKNOWN);
    uint16_t field = 0x0020;
    DCM_ElementSpec command = spec(DCM_MAKETAG(0x0000, 0x0100), DCM_US, &field, 2);
    ASSERT_EQ(DCM_AddElement(&obj, &command), DCM_NORMAL);
    EXPECT_EQ(obj.handle->objectType, DCM_OBJECTCOMMAND);
    DCM_ElementSpec level = text(DCM_MAKETAG(0x0008, 0x0052), DCM_CS, "PATIENT");
    ASSERT_EQ(DCM_AddElement(&obj, &level), DCM_NORMAL);
    EXPECT_EQ(obj.handle->objectType, DCM_OBJECTELEMENTLIST);
    DCM_ElementSpec id = spec(DCM_MAKETAG(0x0000, 0x0110), DCM_US, &field, 2);
    ASSERT_EQ(DCM_AddElement(&obj, &id), DCM_NORMAL);
    EXPECT_EQ(obj.handle->objectType, DCM_OBJECTELEMENTLIST);

    // The same elements in the opposite order: starting with data, the object is never a command
    // at all.
    Object data;
    ASSERT_EQ(DCM_AddElement(&data, &level), DCM_NORMAL);
    ASSERT_EQ(DCM_AddElement(&data, &command), DCM_NORMAL);
    EXPECT_EQ(data.handle->objectType, DCM_OBJECTELEMENTLIST);
}

// Adding certain elements also copies their meaning into fields of the object record. Removing the
// element leaves the copy alone, so bitsAllocated is still 16 after (0028,0100) is gone.
TEST_F(ObjectTest, SpecialElementsAreNotedAndOutliveRemoval) {
    Object obj;
    uint16_t bits = 16, pixrep = 1;
    uint32_t meta = 0x56;
    DCM_ElementSpec elements[] = {
        spec(DCM_MAKETAG(0x0002, 0x0000), DCM_UL, &meta, 4),
        spec(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, "1.2.840.10008.1.2.1\0", 20),
        spec(DCM_MAKETAG(0x0028, 0x0100), DCM_US, &bits, 2),
        spec(DCM_MAKETAG(0x0028, 0x0103), DCM_US, &pixrep, 2),
        spec(DCM_MAKETAG(0x003A, 0x0103), DCM_CS, "SS  ", 4),
    };
    DCM_ElementSpec& groupLength = elements[0]; // (0002,0000) is refused to callers
    EXPECT_EQ(DCM_AddElement(&obj, &groupLength), DCM_ILLEGAL_ADD);
    clearConditions();
    // Starts at 1 because entry 0 is the group length refused just above.
    for (size_t i = 1; i < std::size(elements); i++)
        ASSERT_EQ(DCM_AddElement(&obj, &elements[i]), DCM_NORMAL) << i;
    EXPECT_EQ(obj.handle->transferSyntaxCode, DCM_LITTLE_EXPLICIT);
    EXPECT_EQ(obj.handle->bitsAllocated, 16);
    EXPECT_EQ(obj.handle->pixelRepresentation, 1);
    // The value was added as "SS" with two trailing spaces, which the noted copy drops.
    EXPECT_STREQ(obj.handle->waveformInterpretation, "SS");
    ASSERT_EQ(DCM_RemoveElement(&obj, DCM_MAKETAG(0x0028, 0x0100)), DCM_NORMAL);
    EXPECT_EQ(obj.handle->bitsAllocated, 16);

    DCM_ElementSpec other = text(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, "1.2.840.10008.1.2.4.50");
    ASSERT_EQ(DCM_AddElement(&obj, &other), DCM_NORMAL);
    EXPECT_EQ(obj.handle->transferSyntaxCode, DCM_LITTLE_EXPLICIT); // unknown syntaxes leave it
    // The tag is now present three times. What counts is the latest one with a syntax the object
    // knows, so the JPEG UID before it changed nothing and this one does.
    DCM_ElementSpec big = text(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, "1.2.840.10008.1.2.2");
    ASSERT_EQ(DCM_AddElement(&obj, &big), DCM_NORMAL);
    EXPECT_EQ(obj.handle->transferSyntaxCode, DCM_BIG_EXPLICIT);
}

// Unlike DCM_RemoveElement, removing a whole group does not subtract its bytes from the object
// size. Code that needs an exact size after this call can't take it from the object.
TEST_F(ObjectTest, RemoveGroupFreesItButKeepsTheSize) {
    Object obj;
    DCM_ElementSpec name = text(PATIENT_NAME, DCM_PN, "Smith");
    ASSERT_EQ(DCM_AddElement(&obj, &name), DCM_NORMAL);
    uint32_t before = objectSize(&obj);
    ASSERT_EQ(DCM_RemoveGroup(&obj, 0x0010), DCM_NORMAL);
    EXPECT_FALSE(DCM_HasGroup(&obj, 0x0010));
    EXPECT_EQ(objectSize(&obj), before);
    EXPECT_EQ(DCM_RemoveGroup(&obj, 0x0010), DCM_GROUP_NOT_FOUND);
    // The message prints the group in hex without leading zeros, so 0x0010 appears as 10.
    EXPECT_EQ(topText(), "Requested group (10) not found in DCM_RemoveGroup");
}

// Closing sets the caller's handle to null, so a second close through the same variable is refused
// instead of freeing twice. A null pointer to the handle gets the same answer.
TEST_F(ObjectTest, HandlesAreCheckedAndClosedOnce) {
    DCM_Object obj = nullptr;
    ASSERT_EQ(DCM_CreateObject(&obj, 0), DCM_NORMAL);
    ASSERT_EQ(DCM_CloseObject(&obj), DCM_NORMAL);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(DCM_CloseObject(&obj), DCM_NULL_OBJECT);
    EXPECT_EQ(topText(), "NULL object passed to routine DCM_CloseObject");
    EXPECT_EQ(DCM_CloseObject(nullptr), DCM_NULL_OBJECT);

    // A buffer with the size and alignment of a real record, so the check can read it, but with a
    // key text that does not belong to an object. It lives on the stack, so a close that tried to
    // free it would crash.
    alignas(DCM_ObjectRecord) char junk[sizeof(DCM_ObjectRecord)] = "KEY SOMETHING ELSE";
    DCM_Object fake = reinterpret_cast<DCM_Object>(junk);
    DCM_ElementSpec name = text(PATIENT_NAME, DCM_PN, "Smith");
    EXPECT_EQ(DCM_AddElement(&fake, &name), DCM_ILLEGAL_OBJECT);
    EXPECT_EQ(topText(), "Illegal object passed to routine DCM_AddElement");
    EXPECT_EQ(DCM_CloseObject(&fake), DCM_ILLEGAL_OBJECT);
    EXPECT_FALSE(DCM_HasGroup(&fake, 0x0010));
    // A refused close must leave the handle as it was; it is set to null only when the object has
    // really been closed.
    EXPECT_EQ(fake, reinterpret_cast<DCM_Object>(junk));

    clearConditions();
    // With nowhere to store the handle, creation fails with two entries, the failure itself on top
    // and the null address beneath.
    EXPECT_EQ(DCM_CreateObject(nullptr, 0), DCM_OBJECT_CREATE_FAILED);
    EXPECT_EQ(conditionStack(),
              (std::vector<CONDITION>{DCM_OBJECT_CREATE_FAILED, DCM_NULL_ADDRESS}));
}

// The fields are set directly on the record, which puts the object in the state of one that owns
// an open file to be deleted.
TEST_F(ObjectTest, CloseDeletesAMarkedFileAndReportsAFailedDelete) {
    char path[] = "/tmp/dcm_close_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    DCM_Object obj = nullptr;
    ASSERT_EQ(DCM_CreateObject(&obj, 0), DCM_NORMAL);
    obj->fd = fd;
    obj->deleteOnClose = true;
    std::strcpy(obj->fileName, path);
    EXPECT_EQ(DCM_CloseObject(&obj), DCM_NORMAL);
    // access() failing shows that the close removed the file itself.
    EXPECT_NE(access(path, F_OK), 0);

    ASSERT_EQ(DCM_CreateObject(&obj, 0), DCM_NORMAL);
    obj->deleteOnClose = true;
    std::strcpy(obj->fileName, path); // already gone
    // Deleting the file a second time fails, and the close reports it, but the handle is still set
    // to null. An error here doesn't mean the object is still open, so the caller must not close
    // it again.
    EXPECT_EQ(DCM_CloseObject(&obj), DCM_FILE_DELETE_FAILED);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(topText(),
              std::string("DCM Failed to delete file ") + path + " in " + std::strerror(ENOENT));
}

// A null value with a length of 6 is refused before any copy is made. The reason lies one below
// the top of the stack.
TEST_F(ObjectTest, MissingValueBytesAreRefusedNotRead) {
    Object obj;
    DCM_ElementSpec e = spec(PATIENT_NAME, DCM_PN, nullptr, 6);
    EXPECT_EQ(DCM_AddElement(&obj, &e), DCM_INSERT_FAILED);
    EXPECT_EQ(conditionStack()[1], DCM_NULL_ADDRESS);
}

// Sequences nested two deep; the sanitizer build reports anything close leaves behind.
TEST_F(ObjectTest, CloseFreesSequenceItemsRecursively) {
    // Builds a list of items, each with an object holding one UID. When nested is set, each object
    // also gets a sequence of its own with a single empty object inside, so there are two levels
    // to free.
    auto makeItems = [](int count, bool nested) {
        LST_List* items = LST_Create();
        for (int i = 0; i < count; i++) {
            auto* item = static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
            DCM_CreateObject(&item->object, 0);
            DCM_ElementSpec uid = text(DCM_MAKETAG(0x0008, 0x1150), DCM_UI, "1.2.3");
            DCM_AddElement(&item->object, &uid);
            if (nested) {
                LST_List* inner = LST_Create();
                auto* leaf =
                    static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
                DCM_CreateObject(&leaf->object, 0);
                LST_Enqueue(&inner, leaf);
                DCM_ElementSpec seq = spec(DCM_MAKETAG(0x0008, 0x1199), DCM_SQ, inner, 0);
                DCM_AddElement(&item->object, &seq);
            }
            LST_Enqueue(&items, item);
        }
        return items;
    };
    DCM_Object obj = nullptr;
    ASSERT_EQ(DCM_CreateObject(&obj, 0), DCM_NORMAL);
    DCM_ElementSpec seq = spec(DCM_MAKETAG(0x0008, 0x1115), DCM_SQ, makeItems(2, true), 0);
    ASSERT_EQ(DCM_AddElement(&obj, &seq), DCM_NORMAL);
    // A null list is accepted for a sequence with length 0, and closing must cope with having no
    // items to walk.
    DCM_ElementSpec empty = spec(DCM_MAKETAG(0x0008, 0x1140), DCM_SQ, nullptr, 0);
    ASSERT_EQ(DCM_AddElement(&obj, &empty), DCM_NORMAL);
    // Both sequences count as long-form elements, the empty one included.
    EXPECT_EQ(PRV_FindGroup(obj, 0x0008)->longFormCount, 2u);
    EXPECT_EQ(DCM_CloseObject(&obj), DCM_NORMAL);
    EXPECT_EQ(obj, nullptr);
    EXPECT_TRUE(conditionStack().empty());
}

// Debug is switched on only around the close, and off again straight after, because the setting
// outlives the object and would make later tests print.
TEST_F(ObjectTest, TraceLinesOnlyWhileDebugIsOn) {
    for (bool on : {false, true}) {
        DCM_Object obj = nullptr;
        DCM_CreateObject(&obj, 0);
        DCM_ElementSpec name = text(PATIENT_NAME, DCM_PN, "Smith");
        DCM_AddElement(&obj, &name);
        DCM_SetDebug(on);
        testing::internal::CaptureStderr();
        DCM_CloseObject(&obj);
        std::string err = testing::internal::GetCapturedStderr();
        DCM_SetDebug(false);
        if (!on) {
            EXPECT_EQ(err, "");
            continue;
        }
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // opening lines. The group length element is visited first, as 00100000. The expected text
        // stops after "free " because what follows is not fixed by this test.
        EXPECT_EQ(err.rfind("Starting DCM_CloseObject\n"
                            "DCM_CloseObject: Legal object and file closed\n"
                            "DCM_CloseObject: group 0010\n"
                            "DCM_CloseObject: Element 00100000\n"
                            "DCM_CloseObject: free ",
                            0),
                  0u)
            << err;
        // The name element has to be visited as well, somewhere after the opening lines.
        EXPECT_NE(err.find("DCM_CloseObject: Element 00100010\n"), std::string::npos);
    }
}

} // namespace
