// Deep copies and merges.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "dcm/dcmprivate.h"

namespace {

// Checks that copied and merged DCM objects hold the right elements and stand on their own. A test
// fills source_ through the add helpers or from a temporary file, runs DCM_CopyObject or
// DCM_MergeObject, and judges the outcome by a hex dump from describe, by element lookups and by
// the texts on the condition stack. The fixture empties that stack before and after a test, so
// exact lists of texts can be expected. Tests that loop over temporary files call TearDown
// themselves, and SetUp where a new source is needed, so that rounds do not share state.
constexpr DCM_Tag kStudyDate = DCM_MAKETAG(0x0008, 0x0020);
constexpr DCM_Tag kModality = DCM_MAKETAG(0x0008, 0x0060);
constexpr DCM_Tag kImageSequence = DCM_MAKETAG(0x0008, 0x1140);
constexpr DCM_Tag kSopInstance = DCM_MAKETAG(0x0008, 0x1155);
constexpr DCM_Tag kPatientName = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag kPatientId = DCM_MAKETAG(0x0010, 0x0020);
constexpr DCM_Tag kBitsAllocated = DCM_MAKETAG(0x0028, 0x0100);

// Collects the texts top first. The list is static because a lambda passed as a plain callback
// cannot capture a local, so it has to be cleared on entry; the caller gets its own copy.
std::vector<std::string> stackTexts() {
    static std::vector<std::string> texts;
    texts.clear();
    COND_ExtractConditions([](CONDITION, const char* text) {
        texts.emplace_back(text);
        return 1;
    });
    return texts;
}

void addValue(DCM_Object* o, DCM_Tag tag, DCM_Vr vr, const void* value, uint32_t length) {
    DCM_ElementSpec e{};
    e.tag = tag;
    e.representation = vr;
    e.multiplicity = 1;
    e.length = length;
    e.value = const_cast<void*>(value);
    // A failed ASSERT in a void helper returns from the helper alone, so the calling test records
    // the failure and still runs on.
    ASSERT_EQ(DCM_AddElement(o, &e), DCM_NORMAL);
}

// The length leaves out the NUL and is not padded: "ID1" goes in with length 3, and describe shows
// 3, while object sizes and group lengths count it as 4.
void addText(DCM_Object* o, DCM_Tag tag, DCM_Vr vr, const char* text) {
    addValue(o, tag, vr, text, static_cast<uint32_t>(std::strlen(text)));
}

// Builds the item list from the handles themselves, without copying the objects. Once the sequence
// is added, the items belong to the object o, so a test must not close them as well.
void addSequence(DCM_Object* o, DCM_Tag tag, const std::vector<DCM_Object>& items) {
    LST_List* list = LST_Create();
    for (DCM_Object item : items) {
        auto* s = static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
        s->object = item;
        LST_Enqueue(&list, s);
    }
    DCM_ElementSpec e{};
    // The length stays 0 here, since the value is a list of items and not a run of bytes.
    e.tag = tag;
    e.representation = DCM_SQ;
    e.value = list;
    ASSERT_EQ(DCM_AddSequenceElement(o, &e), DCM_NORMAL);
}

// Every element but the group length ones, items nested, values in hex.
void describe(DCM_ObjectRecord* o, std::string& out, const std::string& indent = "") {
    // The casts from link.next hold only while link is the first member of the group, element and
    // item structures.
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&o->groups)); g != nullptr;
         g = reinterpret_cast<DCM_GroupItem*>(g->link.next))
        for (auto* e = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); e != nullptr;
             e = reinterpret_cast<DCM_ElementItem*>(e->link.next)) {
            const DCM_ElementSpec& s = e->element;
            // A source made with option 0 carries group lengths and its copy does not, so leaving
            // them out lets the two dumps be compared as equal.
            if (DCM_TAG_ELEMENT(s.tag) == 0) continue;
            char line[64];
            // The numbers take at most 8 + 1 + 11 + 1 + 10 + 1 = 32 characters. With the NUL that
            // leaves 31 of the 64 for the indent, or 15 levels at two spaces a level; beyond that
            // snprintf cuts the line short.
            std::snprintf(line, sizeof line, "%s%08x %d %u:", indent.c_str(), s.tag,
                          static_cast<int>(s.representation), s.length);
            out += line;
            if (s.representation == DCM_SQ) {
                out += "\n";
                // LST_Head wants the address of a list pointer, and a local copy of the pointer
                // serves without touching the const element.
                auto* items = static_cast<LST_List*>(s.value);
                for (auto* i = static_cast<DCM_SequenceItem*>(LST_Head(&items)); i != nullptr;
                     i = reinterpret_cast<DCM_SequenceItem*>(i->link.next))
                    describe(i->object, out, indent + "  ");
                continue;
            }
            // A value still in the file has a length but a null pointer, so its line ends after
            // the colon. A Modality of "CT" gives "00080060 3 2: 43 54".
            for (uint32_t k = 0; k < s.length && s.value != nullptr; k++) {
                std::snprintf(line, sizeof line, " %02x",
                              static_cast<const unsigned char*>(s.value)[k]);
                out += line;
            }
            out += "\n";
        }
}

std::string describe(DCM_Object o) {
    std::string out;
    describe(o, out);
    return out;
}

// Looks at the first element of a group alone, which is enough because elements are kept in
// ascending order and element 0 sorts first. It does not go down into sequences, so items need a
// call of their own.
bool hasGroupLengths(DCM_ObjectRecord* o) {
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&o->groups)); g != nullptr;
         g = reinterpret_cast<DCM_GroupItem*>(g->link.next)) {
        auto* first = static_cast<DCM_ElementItem*>(LST_Head(&g->elements));
        if (first != nullptr && DCM_TAG_ELEMENT(first->element.tag) == 0) return true;
    }
    return false;
}

// Gives 0 when the group has no length element, which cannot pass for the nonzero lengths the
// tests expect.
uint32_t groupLengthValue(DCM_Object o, uint16_t group) {
    const DCM_ElementItem* e = PRV_FindElement(o, DCM_MAKETAG(group, 0));
    uint32_t v = 0;
    if (e != nullptr) std::memcpy(&v, e->element.value, 4);
    return v;
}

class CopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        COND_PopCondition(1);
        // Option 0 makes the source keep group lengths, which the copy tests need to see them left
        // out.
        ASSERT_EQ(DCM_CreateObject(&source_, 0), DCM_NORMAL);
    }
    void TearDown() override {
        // This may run several times in a test and after a test has closed source_ itself, so it
        // relies on DCM_CloseObject setting the handle back to null.
        for (DCM_Object* o : {&source_, &copy_})
            if (*o != nullptr) DCM_CloseObject(o);
        if (!file_.empty()) unlink(file_.c_str());
        file_.clear();
        COND_PopCondition(1);
    }

    // Pixel Data as the file decoder leaves it: no value, an offset into the
    // object's open file and the file's byte order.
    void pixelDataInFile(const std::vector<unsigned char>& bytes, uint32_t length, uint32_t order) {
        // mkstemp writes the final name over the X characters, so this has to be a writable array.
        char name[] = "/tmp/dcm_copy_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        file_ = name;
        // Six leading bytes make the value start at offset 6; a reader that ignored fileOffset
        // would return nines.
        const unsigned char junk[6] = {9, 9, 9, 9, 9, 9};
        ASSERT_EQ(write(fd, junk, sizeof junk), 6);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // The descriptor now goes with source_ and must stay open, since the value is read through
        // it later.
        source_->fd = fd;
        std::snprintf(source_->fileName, sizeof source_->fileName, "%s", name);

        ASSERT_EQ(PRV_FindCreateGroup(source_, 0x7FE0), DCM_NORMAL);
        // PRV_FindCreateGroup leaves the group it found or made as the current one of the list, so
        // this has to follow it directly.
        auto* group = static_cast<DCM_GroupItem*>(LST_Current(&source_->groups));
        DCM_ElementSpec spec{};
        spec.tag = DCM_PIXEL_DATA;
        spec.representation = DCM_OW;
        spec.multiplicity = 1;
        spec.length = length;
        PRV_Element owned;
        ASSERT_EQ(PRV_NewElementItem(&spec, false, &owned), DCM_NORMAL);
        // The list takes the item over. Without release, owned would free it at the end of this
        // function while the list still pointed to it.
        DCM_ElementItem* item = owned.release();
        item->byteOrder = order;
        item->fileOffset = sizeof junk;
        // The bytes taken up in the file can differ from the element's length: an undefined length
        // of 0xFFFFFFFF comes here with 8 bytes.
        item->consumedLength = static_cast<uint32_t>(bytes.size());
        LST_Enqueue(&group->elements, item);
    }

    DCM_Object source_ = nullptr;
    DCM_Object copy_ = nullptr;
    std::string file_;
};

// The source's group length elements are refused one by one while copying, and each refusal leaves
// a text without failing the copy. Group 0010 is copied after 0008, so its text is on top.
TEST_F(CopyTest, CopyLeavesOutGroupLengthsWithOneTextPerGroup) {
    addText(&source_, kStudyDate, DCM_DA, "20240101");
    addText(&source_, kModality, DCM_CS, "CT");
    addText(&source_, kPatientName, DCM_PN, "Smith");
    addText(&source_, kPatientId, DCM_LO, "ID1");
    ASSERT_TRUE(stackTexts().empty());

    ASSERT_EQ(DCM_CopyObject(&source_, &copy_), DCM_NORMAL);
    EXPECT_FALSE(hasGroupLengths(copy_));
    EXPECT_FALSE(copy_->groupLengthFlag);
    EXPECT_EQ(describe(copy_), describe(source_));
    EXPECT_EQ(copy_->objectType, static_cast<uint32_t>(DCM_OBJECTELEMENTLIST));
    uint32_t size = 0;
    DCM_GetObjectSize(&copy_, &size);
    // Each element counts 8 bytes of header plus its value padded to even length: 16 for the date,
    // 10 for "CT", 14 for "Smith" (5 padded to 6) and 12 for "ID1", 52 in all with no group
    // lengths.
    EXPECT_EQ(size, (8u + 8) + (2 + 8) + (6 + 8) + (4 + 8));
    EXPECT_EQ(stackTexts(), (std::vector<std::string>{
                                "DCM attempt to add illegal element: 10 0 in DCM_AddElement",
                                "DCM attempt to add illegal element: 8 0 in DCM_AddElement"}));
}

TEST_F(CopyTest, CopyOfSequencesIsDeep) {
    DCM_Object leaf = nullptr, middle = nullptr, plain = nullptr;
    DCM_CreateObject(&leaf, 0);
    DCM_CreateObject(&middle, 0);
    // An item without elements, which must still come out as an item of its own in the copy.
    DCM_CreateObject(&plain, DCM_NO_GROUP_LENGTH);
    addText(&leaf, kSopInstance, DCM_UI, "1.2.3");
    addSequence(&middle, kImageSequence, {leaf});
    addText(&middle, kPatientId, DCM_LO, "ID1");
    addSequence(&source_, kImageSequence, {middle, plain});
    addText(&source_, kPatientName, DCM_PN, "Smith");
    // Taken now because the source is closed before the last comparison.
    const std::string before = describe(source_);

    ASSERT_EQ(DCM_CopyObject(&source_, &copy_), DCM_NORMAL);
    EXPECT_EQ(describe(copy_), before);
    LST_List* items = nullptr;
    ASSERT_EQ(DCM_GetSequenceList(&copy_, kImageSequence, &items), DCM_NORMAL);
    ASSERT_EQ(LST_Count(&items), 2);
    auto* first = static_cast<DCM_SequenceItem*>(LST_Head(&items));
    // A different handle shows that the item was copied and not shared with the source.
    EXPECT_NE(first->object, middle);
    EXPECT_FALSE(hasGroupLengths(first->object));

    // The copy outlives its source (the sanitizer build checks the memory).
    ASSERT_EQ(DCM_CloseObject(&source_), DCM_NORMAL);
    EXPECT_EQ(describe(copy_), before);
}

TEST_F(CopyTest, CopyReadsAValueLeftInTheFileIntoMemory) {
    const uint16_t sixteen = 16;
    addValue(&source_, kBitsAllocated, DCM_US, &sixteen, 2);
    // The file holds the words in big-endian order, so in a little-endian copy 01 02 03 04 must
    // become 02 01 04 03.
    pixelDataInFile({0x01, 0x02, 0x03, 0x04}, 4, DCM_ORDER_BIG);

    ASSERT_EQ(DCM_CopyObject(&source_, &copy_), DCM_NORMAL);
    const DCM_ElementItem* e = PRV_FindElement(copy_, DCM_PIXEL_DATA);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->element.value, nullptr);
    EXPECT_EQ(e->byteOrder, DCM_ORDER_LITTLE);
    EXPECT_EQ(e->element.representation, DCM_OW);
    const auto* v = static_cast<const unsigned char*>(e->element.value);
    EXPECT_EQ(std::vector<unsigned char>(v, v + 4), (std::vector<unsigned char>{2, 1, 4, 3}));
    // With no descriptor of its own, the copy cannot fall back on a file.
    EXPECT_EQ(copy_->fd, -1);

    // The source still reads its value from its own file afterwards.
    unsigned char buffer[4] = {};
    DCM_ElementSpec spec{};
    spec.tag = DCM_PIXEL_DATA;
    spec.length = sizeof buffer;
    spec.value = buffer;
    uint32_t got = 0, offset = 0;
    EXPECT_EQ(DCM_GetElementValue(&source_, &spec, &got, &offset), DCM_NORMAL);
    // The file starts with 01 here, so a 2 means that this read swapped the word as well.
    EXPECT_EQ(buffer[0], 2);
}

// The decoder leaves Pixel Data in the file; the copy must not need it.
TEST_F(CopyTest, CopyOfADecodedFileOutlivesTheFile) {
    struct Case {
        uint32_t options;
        std::vector<unsigned char> bytes;
    };
    // Both fixtures hold the same two words, 0x0201 and 0x0403, in opposite byte orders. US has a
    // two-byte length, while OW has two reserved bytes and then a four-byte length.
    const Case cases[] = {
        {DCM_LITTLE_EXPLICIT,
         {0x28, 0x00, 0x00, 0x01, 'U', 'S', 2, 0, 16, 0,                     // (0028,0100) 16
          0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 4,  0, 0, 0, 1, 2, 3, 4}}, // (7FE0,0010)
        {DCM_BIG_EXPLICIT, {0x00, 0x28, 0x01, 0x00, 'U', 'S', 0, 2, 0, 16, 0x7F, 0xE0, 0x00,
                            0x10, 'O',  'W',  0,    0,   0,   0, 0, 4, 2,  1,    4,    3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Closes the object from SetUp, or the last round's copy, before the handles are filled
        // again. SetUp is not called, since DCM_OpenFile creates the source.
        TearDown();
        char name[] = "/tmp/dcm_copy_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        file_ = name;
        ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        close(fd);
        ASSERT_EQ(DCM_OpenFile(name, c.options, &source_), DCM_NORMAL);
        // If the decoder had already loaded the value, the rest of the round would prove nothing
        // about copying from a file.
        ASSERT_EQ(PRV_FindElement(source_, DCM_PIXEL_DATA)->element.value, nullptr);

        ASSERT_EQ(DCM_CopyObject(&source_, &copy_), DCM_NORMAL);
        ASSERT_EQ(DCM_CloseObject(&source_), DCM_NORMAL);
        unlink(name);
        unsigned char buffer[4] = {};
        DCM_ElementSpec spec{};
        spec.tag = DCM_PIXEL_DATA;
        spec.length = sizeof buffer;
        spec.value = buffer;
        uint32_t got = 0, offset = 0;
        EXPECT_EQ(DCM_GetElementValue(&copy_, &spec, &got, &offset), DCM_NORMAL);
        // Comparing whole words instead of bytes makes the check hold for the host's byte order,
        // whatever it is.
        uint16_t words[2];
        std::memcpy(words, buffer, sizeof words);
        EXPECT_EQ(words[0], 0x0201);
        EXPECT_EQ(words[1], 0x0403);
    }
}

// An unreadable value does not fail the copy: its element is dropped, the others are kept, and a
// text tells why.
TEST_F(CopyTest, ValuesThatCannotBeReadAreLeftOutWithAText) {
    struct Case {
        uint32_t length;
        bool truncate;
        // A format for snprintf, which puts the file name in for %s and ignores the extra argument
        // where there is none.
        const char* text;
    };
    const Case cases[] = {
        {0xFFFFFFFF, false,
         "DCM General warning in DCM_CopyObject: encapsulated value left in the file is not "
         "copied"},
        {4, true, "DCM failed to access file: %s in DCM_CopyObject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        addText(&source_, kPatientName, DCM_PN, "Smith");
        pixelDataInFile({0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0}, c.length, DCM_ORDER_LITTLE);
        if (c.truncate) {
            // Eight bytes are the 6 leading ones and 2 of the value, so a read of 4 comes up
            // short.
            ASSERT_EQ(ftruncate(source_->fd, 8), 0);
        }
        ASSERT_EQ(DCM_CopyObject(&source_, &copy_), DCM_NORMAL);
        EXPECT_EQ(PRV_FindElement(copy_, DCM_PIXEL_DATA), nullptr);
        EXPECT_NE(PRV_FindElement(copy_, kPatientName), nullptr);
        char expected[1200];
        std::snprintf(expected, sizeof expected, c.text, source_->fileName);
        // Pixel Data lies in the last group copied, so its text is on top of the one about group
        // 0010's length.
        EXPECT_EQ(stackTexts().front(), expected);
    }
}

TEST_F(CopyTest, MergeAddsToTheTargetAndKeepsItsGroupLengths) {
    addText(&source_, kPatientId, DCM_LO, "ID1");
    addText(&source_, kModality, DCM_CS, "CT");
    DCM_Object target = nullptr;
    ASSERT_EQ(DCM_CreateObject(&target, 0), DCM_NORMAL);
    addText(&target, kPatientName, DCM_PN, "Smith");

    EXPECT_EQ(DCM_MergeObject(&source_, &target), DCM_NORMAL);
    // "Smith" takes 6 + 8 bytes and the added "ID1" 4 + 8, which makes 26; the length element does
    // not count itself.
    EXPECT_EQ(groupLengthValue(target, 0x0010), (6u + 8) + (4 + 8));
    // The target had no group 0008, so the merge creates it together with its length.
    EXPECT_EQ(groupLengthValue(target, 0x0008), 2u + 8);
    EXPECT_NE(PRV_FindElement(target, kPatientId), nullptr);
    EXPECT_NE(PRV_FindElement(target, kModality), nullptr);
    EXPECT_EQ(PRV_FindElement(source_, kPatientName), nullptr) << "the source is not touched";
    DCM_CloseObject(&target);
}

// Source and target are the same lists here. A walk that met the elements it had just added would
// go on adding, so two of each shows that the merge stops at the original ones.
TEST_F(CopyTest, MergeIntoItselfDoublesEveryElementOnce) {
    addText(&source_, kPatientId, DCM_LO, "ID1");
    addText(&source_, kModality, DCM_CS, "CT");
    ASSERT_EQ(DCM_MergeObject(&source_, &source_), DCM_NORMAL);
    EXPECT_EQ(describe(source_), "00080060 3 2: 43 54\n00080060 3 2: 43 54\n"
                                 "00100020 10 3: 49 44 31\n00100020 10 3: 49 44 31\n");
}

TEST_F(CopyTest, RefusedArguments) {
    DCM_Object none = nullptr;
    struct Case {
        std::function<CONDITION()> call;
        CONDITION result;
        std::vector<std::string> texts; // top first
    };
    const Case cases[] = {
        {[&] { return DCM_CopyObject(nullptr, &copy_); },
         DCM_OBJECT_CREATE_FAILED,
         {"DCM failed to create object in DCM_CopyObject",
          "DCM NULL address passed to routine DCM_CopyObject"}},
        {[&] { return DCM_CopyObject(&none, &copy_); },
         DCM_NULL_OBJECT,
         {"NULL object passed to routine DCM_CopyObject"}},
        {[&] { return DCM_MergeObject(nullptr, &source_); },
         DCM_OBJECT_CREATE_FAILED,
         {"DCM failed to create object in DCM_MergeObject",
          "DCM NULL address passed to routine DCM_MergeObject"}},
        {[&] { return DCM_MergeObject(&source_, &none); },
         DCM_OBJECT_CREATE_FAILED,
         {"DCM failed to create object in DCM_MergeObject",
          "NULL object passed to routine DCM_MergeObject"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.back());
        // Clears the texts of the case before, since the whole stack is compared.
        COND_PopCondition(1);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(stackTexts(), c.texts);
    }
    // No refused call may leave an object behind in the output handle.
    EXPECT_EQ(copy_, nullptr);
}

} // namespace
