// Decoding from memory, files and caller streams: byte fixtures for each
// layout, every refusal, and hostile lengths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "codec_test_util.h"
#include "dcm/dcm.h"
#include "dcm_test_util.h"
#include "support/process.h"

using namespace codectest;
using dcmtest::conditionStack;

namespace {

// Feeds hand-built byte strings to the decoder through its three entrances, DCM_ImportStream for
// memory, DCM_OpenFile for files and DCM_ReadStream for caller callbacks, and checks the resulting
// object, often by encoding it again and comparing bytes. The fixture holds one object at a time:
// import and open close the former one first, while tests that call DCM_ReadStream directly have
// to do so themselves. Memory decoding returns the specific error, but a failed file open often
// returns a general code, with the cause to be looked up on the condition stack.
constexpr DCM_Tag PATIENT_NAME = DCM_MAKETAG(0x0010, 0x0010);

// A UID value padded with its NUL.
std::string uid(const char* text) {
    std::string s(text);
    // "1.2.3" has 5 characters and becomes 6 bytes, while an even text stays as it is. The decoder
    // refuses odd lengths, so the fixtures need this.
    if (s.size() & 1) s.push_back('\0');
    return s;
}

class Decode : public ::testing::Test {
  protected:
    // Runs after failed decodes too, when object is null, and clears the stack so that one test's
    // errors do not reach the next.
    void TearDown() override {
        if (object) DCM_CloseObject(&object);
        dcmtest::clearConditions();
    }
    // The bytes must outlive the object, because imported Pixel Data points into them; keep the
    // Writer in a named variable. The close before the call relies on the handle becoming null, so
    // that a failed import leaves nothing to close twice.
    CONDITION import(const Bytes& b, uint32_t options = DCM_LITTLE_IMPLICIT) {
        if (object) DCM_CloseObject(&object);
        return DCM_ImportStream(b.data(), uint32_t(b.size()), options, &object);
    }
    std::string file(const Bytes& b, const std::string& name = "in.dcm") {
        // The folder is made on first use and kept for the rest of the test, so calls with the
        // same name share one path.
        if (dir.empty()) dir = ldtest::makeTempDir("decode");
        std::string path = dir + "/" + name;
        writeAll(path, b);
        return path;
    }
    CONDITION open(const std::string& path, uint32_t options) {
        if (object) DCM_CloseObject(&object);
        return DCM_OpenFile(path.c_str(), options, &object);
    }
    DCM_Object object = nullptr;
    std::string dir;
};

// 128-byte preamble, "DICM" and an explicit little-endian meta group naming
// the transfer syntax.
Writer part10Header(const std::string& syntax) {
    std::string uid = syntax;
    if (uid.size() & 1) uid.push_back('\0');
    Writer w;
    w.raw(Bytes(128, 0)).text("DICM");
    // The group length counts what follows it in the group: 8 bytes of tag, VR and length plus the
    // padded UID. "1.2.840.10008.1.2" has 17 characters, padded to 18, which gives 26. The decoder
    // finds the end of the meta group from this number, so it has to be right.
    w.tag(0x0002, 0x0000).text("UL").u16(4).u32(uint32_t(8 + uid.size()));
    w.explicitShort(0x0002, 0x0010, "UI", uid);
    return w;
}

TEST_F(Decode, CommandGroupLengthIsRecomputed) {
    Writer w;
    w.tag(0x0000, 0x0000).u32(4).u32(999); // wrong on purpose
    w.tag(0x0000, 0x0100).u32(2).u16(0x0020);
    ASSERT_EQ(import(w.bytes), DCM_NORMAL);
    EXPECT_EQ(object->objectType, uint32_t(DCM_OBJECTCOMMAND));
    // The 999 is dropped for the real count, 8 bytes of header plus a 2-byte value. The whole
    // object is then 12 + 10 = 22 bytes, the size of the input.
    EXPECT_EQ(u32Of(object, DCM_MAKETAG(0x0000, 0x0000)), 10u);
    EXPECT_EQ(u16Of(object, DCM_MAKETAG(0x0000, 0x0100)), 0x0020);
    uint32_t size = 0;
    DCM_GetObjectSize(&object, &size);
    EXPECT_EQ(size, w.bytes.size());
}

TEST_F(Decode, RefusedBuffers) {
    struct Case {
        const char* what;
        Bytes bytes;
        CONDITION expected;
    };
    Writer order, duplicate, odd, tooLong, huge, truncated, lengthCut;
    order.implicit(0x0010, 0x0020, "ID").implicit(0x0010, 0x0010, "NAME");
    duplicate.implicit(0x0010, 0x0010, "NAME").implicit(0x0010, 0x0010, "NAME");
    odd.implicit(0x0010, 0x0010, "ODD");
    // Claims 100 bytes with 6 behind it.
    tooLong.tag(0x0010, 0x0010).u32(100).text("SHORT!");
    // 20 bytes in all, claiming 4 GB: refused before any allocation.
    huge.tag(0x0010, 0x0010).u32(0xFFFFFFFE).raw(Bytes(12, 0));
    // The second tag stops after its group number, 2 of 4 bytes; the next fixture stops after 2 of
    // the 4 length bytes.
    truncated.implicit(0x0010, 0x0010, "NAME").u16(0x0010);
    lengthCut.implicit(0x0010, 0x0010, "NAME").tag(0x0010, 0x0020).u16(2);
    Case cases[] = {
        {"out of order", order.bytes, DCM_ELEMENT_OUT_OF_ORDER},
        {"same tag twice", duplicate.bytes, DCM_ELEMENT_OUT_OF_ORDER},
        {"odd length", odd.bytes, DCM_UNEVEN_LENGTH},
        {"longer than the buffer", tooLong.bytes, DCM_ELEMENT_TOO_LONG},
        {"0xFFFFFFFE", huge.bytes, DCM_ELEMENT_TOO_LONG},
        {"ends inside a tag", truncated.bytes, DCM_ILLEGAL_STREAM_LENGTH},
        {"ends inside a length", lengthCut.bytes, DCM_ILLEGAL_STREAM_LENGTH},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(import(c.bytes), c.expected) << c.what;
        // A refusal must leave its cause on the stack, which is cleared afterwards so that an old
        // entry cannot satisfy the next case.
        EXPECT_FALSE(conditionStack().empty()) << c.what;
        dcmtest::clearConditions();
    }
    // Options of 0 name no byte order or VR form. The same bytes gave DCM_UNEVEN_LENGTH above, so
    // this shows that the options are checked before the data.
    EXPECT_EQ(import(odd.bytes, 0), DCM_ILLEGAL_OPTION);
}

TEST_F(Decode, UnknownPrivateElementIsKeptAsUK) {
    Writer w;
    w.tag(0x0009, 0x0010).u32(4).raw({1, 2, 3, 4});
    ASSERT_EQ(import(w.bytes), DCM_NORMAL);
    DCM_ElementItem* e = find(object, DCM_MAKETAG(0x0009, 0x0010));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->element.representation, DCM_UK);
    EXPECT_EQ(valueOf(object, e->element.tag), std::string("\1\2\3\4", 4));
    // An element missing from the dictionary is no error, so nothing may be reported.
    EXPECT_TRUE(conditionStack().empty());
    // And it goes out as it came in.
    EXPECT_EQ(encode(&object, DCM_LITTLE_IMPLICIT), w.bytes);
}

// Implicit VR takes each element's representation and description from the
// dictionary, also for tags decoded one after the other many times (Patient
// Sex and Patient Birth Name share a slot of the decoder's lookups).
TEST_F(Decode, EveryElementGetsItsOwnDictionaryEntry) {
    Writer w;
    w.tag(0x0010, 0x0040).u32(2).text("F ");
    w.tag(0x0010, 0x1005).u32(4).text("A^B ");
    // Has the element number of Patient Sex but a private group, so a lookup that went by the
    // element number alone would give it the wrong entry.
    w.tag(0x0011, 0x0040).u32(2).text("xy");
    // Later rounds run with whatever the earlier ones left in the lookups.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(import(w.bytes), DCM_NORMAL);
        for (DCM_Tag tag : {DCM_MAKETAG(0x0010, 0x0040), DCM_MAKETAG(0x0010, 0x1005)}) {
            DCM_ElementSpec entry{};
            entry.tag = tag;
            // The expected values come from the dictionary itself, so the test does not depend on
            // the wording of its entries.
            ASSERT_EQ(DCM_LookupElement(&entry), DCM_NORMAL);
            DCM_ElementItem* e = find(object, tag);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->element.representation, entry.representation) << std::hex << tag;
            EXPECT_STREQ(e->element.description, entry.description);
        }
        DCM_ElementItem* unknown = find(object, DCM_MAKETAG(0x0011, 0x0040));
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(unknown->element.representation, DCM_UK);
        EXPECT_STREQ(unknown->element.description, "");
    }
    EXPECT_TRUE(conditionStack().empty());
}

TEST_F(Decode, UnknownElementOfUndefinedLengthIsASequence) {
    Writer w;
    // Implicit VR gives no type and the dictionary does not know the tag; the undefined length
    // alone marks it as a sequence. The item ends at (FFFE,E00D) and the sequence at (FFFE,E0DD).
    w.tag(0x0009, 0x1010).u32(0xFFFFFFFF);
    w.tag(0xFFFE, 0xE000)
        .u32(0xFFFFFFFF)
        .implicit(0x0010, 0x0010, "NAME")
        .tag(0xFFFE, 0xE00D)
        .u32(0);
    w.tag(0xFFFE, 0xE0DD).u32(0);
    std::string path = file(w.bytes);
    ASSERT_EQ(open(path, DCM_LITTLE_IMPLICIT), DCM_NORMAL);
    auto items = itemsOf(object, DCM_MAKETAG(0x0009, 0x1010));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(valueOf(items[0], PATIENT_NAME), "NAME");
    // The same bytes go through the memory decoder, which has to reach the same conclusion.
    ASSERT_EQ(import(w.bytes), DCM_NORMAL);
    EXPECT_EQ(itemsOf(object, DCM_MAKETAG(0x0009, 0x1010)).size(), 1u);
}

TEST_F(Decode, UndefinedLengthOnAPlainElementIsRefused) {
    Writer un, pn;
    // UN has two reserved bytes and then a four-byte length, so the undefined length stands in the
    // right place and is refused for what it says.
    un.tag(0x0009, 0x1010).text("UN").u16(0).u32(0xFFFFFFFF).raw(Bytes(16, 0));
    pn.tag(0x0010, 0x0010).u32(0xFFFFFFFF).raw(Bytes(16, 0));
    EXPECT_EQ(import(un.bytes, DCM_LITTLE_EXPLICIT), DCM_ELEMENT_TOO_LONG);
    // A failed import leaves a null handle, not a half-filled object.
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(import(pn.bytes), DCM_ELEMENT_TOO_LONG);
}

TEST_F(Decode, Part10FileWithImplicitOrOtherDataSet) {
    Writer implicit = part10Header("1.2.840.10008.1.2");
    implicit.implicit(0x0010, 0x0010, "DOE^JOHN");
    ASSERT_EQ(open(file(implicit.bytes), DCM_PART10_FILE), DCM_NORMAL);
    EXPECT_EQ(valueOf(object, PATIENT_NAME), "DOE^JOHN");
    uint32_t size = 0;
    DCM_GetObjectSize(&object, &size);
    // The size of a Part 10 object takes in the 128-byte preamble and the "DICM" after it.
    EXPECT_EQ(size, implicit.bytes.size());
    // Written back, it is the same file.
    EXPECT_EQ(encode(&object, DCM_PART10_FILE), implicit.bytes);

    // A syntax other than the three: the data set is read as explicit little endian.
    Writer jpeg = part10Header("1.2.840.10008.1.2.4.50");
    jpeg.explicitShort(0x0010, 0x0010, "PN", "DOE^JOHN");
    ASSERT_EQ(open(file(jpeg.bytes), DCM_PART10_FILE), DCM_NORMAL);
    EXPECT_EQ(valueOf(object, PATIENT_NAME), "DOE^JOHN");

    // Without kept group lengths the meta group still ends where it says.
    ASSERT_EQ(open(file(implicit.bytes), DCM_PART10_FILE | DCM_NO_GROUP_LENGTH), DCM_NORMAL);
    EXPECT_EQ(valueOf(object, PATIENT_NAME), "DOE^JOHN");
    // The group length is absent from the object, yet the implicit data set was read correctly, so
    // its value was used before being dropped.
    EXPECT_EQ(find(object, DCM_MAKETAG(0x0002, 0x0000)), nullptr);
}

TEST_F(Decode, Part10FileWithImplicitMetaGroup) {
    Writer w;
    w.raw(Bytes(128, 0)).text("DICM");
    // The group length is 28: 4 bytes of tag, 4 of length and a 19-character UID with its NUL.
    w.tag(0x0002, 0x0000)
        .u32(4)
        .u32(8 + 20)
        .implicit(0x0002, 0x0010, std::string("1.2.840.10008.1.2.1") + '\0');
    // The UID names explicit little endian, and that governs the data set although the options say
    // implicit. Read as implicit, "PN" and the length 8 would form the length 0x00084E50, far
    // beyond the end of the file.
    w.explicitShort(0x0010, 0x0010, "PN", "DOE^JOHN");
    ASSERT_EQ(open(file(w.bytes), DCM_PART10_IMPLICIT_META | DCM_LITTLE_IMPLICIT), DCM_NORMAL);
    EXPECT_EQ(valueOf(object, PATIENT_NAME), "DOE^JOHN");
}

TEST_F(Decode, FileWithoutDICMFails) {
    Writer w = part10Header("1.2.840.10008.1.2");
    // Overwrites the D of "DICM", the first byte after the 128-byte preamble.
    w.bytes[128] = 'X';
    EXPECT_EQ(open(file(w.bytes), DCM_PART10_FILE), DCM_FILE_OPEN_FAILED);
    // The cause stays on the stack together with the general open failure.
    EXPECT_GE(conditionStack().size(), 2u);
}

// With DCM_NORMALIZE_TEXT, dates and times lose their separators, a comma in a name becomes a
// caret, and padding goes. The inputs have even lengths, because an odd one would be refused
// before any cleaning.
TEST_F(Decode, NormalizedTexts) {
    struct Case {
        uint16_t group, element;
        std::string in, out;
    } cases[] = {
        {0x0008, 0x0020, "2024.01.15", "20240115"},
        {0x0010, 0x0010, "Doe, John ", "Doe^John"},
        {0x0010, 0x0010, "Doe^  John  ", "Doe^John"},
        {0x0008, 0x0030, "12:30:00", "123000"},
        {0x0010, 0x0020, "  ID7   ", "ID7"},
        {0x0008, 0x0018, std::string("1.2.3 "), "1.2.3"},
        {0x0008, 0x0018, std::string("1.2.3\0", 6), "1.2.3"},
    };
    for (const Case& c : cases) {
        Writer w;
        w.implicit(c.group, c.element, c.in);
        ASSERT_EQ(import(w.bytes, DCM_LITTLE_IMPLICIT | DCM_NORMALIZE_TEXT), DCM_NORMAL) << c.in;
        EXPECT_EQ(valueOf(object, DCM_MAKETAG(c.group, c.element)), c.out) << c.in;
        // The cleaned value is what goes out again, padded to even length.
        Bytes out = encode(&object, DCM_LITTLE_IMPLICIT);
        // "ID7" is kept with 3 characters and has to be written with 4 bytes.
        EXPECT_EQ(out.size() % 2, 0u);
    }
}

TEST_F(Decode, PixelDataStaysInTheFileUntilAskedFor) {
    // 524288 bytes, or 262144 words, so the counting pattern below wraps round at 65536.
    constexpr uint32_t pixels = 512 * 512 * 2;
    for (bool big : {false, true}) {
        Writer w;
        w.big = big;
        // With implicit VR, 16 bits allocated go with OW for the pixels; the import test below
        // uses 8 and gets OB.
        w.tag(0x0028, 0x0100).u32(2).u16(16);
        w.tag(0x7FE0, 0x0010).u32(pixels);
        for (uint32_t i = 0; i < pixels / 2; ++i)
            w.u16(uint16_t(i));
        std::string path = file(w.bytes, big ? "big.dcm" : "little.dcm");
        ASSERT_EQ(open(path, big ? DCM_BIG_IMPLICIT : DCM_LITTLE_IMPLICIT), DCM_NORMAL);
        DCM_ElementItem* e = find(object, DCM_PIXEL_DATA);
        ASSERT_NE(e, nullptr);
        // The object knows the element's length and counts it in its size, but the value is not in
        // memory yet.
        EXPECT_EQ(e->element.value, nullptr);
        EXPECT_EQ(e->element.representation, DCM_OW);
        uint32_t size = 0;
        DCM_GetObjectSize(&object, &size);
        EXPECT_EQ(size, w.bytes.size());

        std::vector<uint16_t> got(pixels / 2);
        DCM_ElementSpec spec = e->element;
        // Starts from the decoded element and swaps in the caller's own buffer, which the next
        // call fills from the file.
        spec.value = got.data();
        spec.length = pixels;
        uint32_t returned = 0, offset = 0;
        ASSERT_EQ(DCM_GetElementValue(&object, &spec, &returned, &offset), DCM_NORMAL);
        EXPECT_EQ(returned, pixels);
        EXPECT_EQ(got[0], 0);
        EXPECT_EQ(got[1], 1);
        // 300 is 0x012C, whose two bytes differ, so an unswapped word would show; 0 could not
        // tell.
        EXPECT_EQ(got[300], 300);
        // Exported in the other order, the words are swapped from the file piece by piece.
        Bytes out = encode(&object, big ? DCM_LITTLE_IMPLICIT : DCM_BIG_IMPLICIT);
        ASSERT_EQ(out.size(), w.bytes.size());
        // Bits Allocated takes 10 bytes and the Pixel Data header 8, so word 300 starts at byte
        // 618. Its first byte is 0x2C in little-endian output and 0x01 in big-endian output.
        const size_t at = 10 + 8 + 2 * 300;
        EXPECT_EQ(out[at], big ? 300 & 0xFF : 300 >> 8);
    }
}

TEST_F(Decode, NestedSequencesOfUndefinedLengthAndItemOffsets) {
    Writer w;
    w.implicit(0x0008, 0x0016, uid("1.2"));
    const uint32_t sequenceAt = uint32_t(w.bytes.size());
    w.tag(0x0008, 0x1110).u32(0xFFFFFFFF);
    // The UID element takes 8 + 4 bytes and the sequence header 8, so the first item's tag is at
    // 20. The item takes 8 + 14 + 8 bytes, which puts the second at 50.
    const uint32_t first = uint32_t(w.bytes.size());
    w.tag(0xFFFE, 0xE000)
        .u32(0xFFFFFFFF)
        .implicit(0x0008, 0x1155, uid("1.2.3"))
        .tag(0xFFFE, 0xE00D)
        .u32(0);
    const uint32_t second = uint32_t(w.bytes.size());
    w.tag(0xFFFE, 0xE000)
        .u32(0xFFFFFFFF)
        .implicit(0x0008, 0x1155, uid("1.2.4"))
        .tag(0xFFFE, 0xE00D)
        .u32(0);
    w.tag(0xFFFE, 0xE0DD).u32(0);
    w.implicit(0x0010, 0x0010, "AFTER ");
    (void)sequenceAt;
    ASSERT_EQ(open(file(w.bytes), DCM_LITTLE_IMPLICIT), DCM_NORMAL);
    auto items = itemsOf(object, DCM_MAKETAG(0x0008, 0x1110));
    ASSERT_EQ(items.size(), 2u);
    // itemOffset counts from the start of the file to the item's tag, not to its contents.
    EXPECT_EQ(items[0]->itemOffset, first);
    EXPECT_EQ(items[1]->itemOffset, second);
    EXPECT_EQ(valueOf(items[1], DCM_MAKETAG(0x0008, 0x1155)), std::string("1.2.4\0", 6));
    // Found only if the decoder came out of the sequence at the right byte.
    EXPECT_EQ(valueOf(object, PATIENT_NAME), "AFTER ");
    // Equal bytes mean that undefined lengths are written as undefined again, with their
    // delimiters.
    EXPECT_EQ(encode(&object, DCM_LITTLE_IMPLICIT), w.bytes);

    // The same with defined lengths reads into the same objects.
    Writer d;
    d.implicit(0x0008, 0x0016, uid("1.2"));
    Writer item;
    item.implicit(0x0008, 0x1155, uid("1.2.3"));
    // The item holds 8 + 6 = 14 bytes, and the sequence length adds the item's own 8-byte header,
    // giving 22.
    d.tag(0x0008, 0x1110).u32(uint32_t(8 + item.bytes.size())).tag(0xFFFE, 0xE000);
    d.u32(uint32_t(item.bytes.size())).raw(item.bytes).implicit(0x0010, 0x0010, "AFTER ");
    ASSERT_EQ(import(d.bytes), DCM_NORMAL);
    ASSERT_EQ(itemsOf(object, DCM_MAKETAG(0x0008, 0x1110)).size(), 1u);
    EXPECT_EQ(valueOf(object, PATIENT_NAME), "AFTER ");
}

// Decoded records share their object's memory: editing them one by one
// must neither free that memory nor lose what is added (the sanitizer
// build checks).
TEST_F(Decode, ADecodedObjectCanBeEditedElementByElement) {
    Writer item;
    item.implicit(0x0008, 0x1155, uid("1.2.3"));
    Writer w;
    w.implicit(0x0008, 0x0016, uid("1.2"))
        .implicit(0x0008, 0x0050, "ACC1")
        .tag(0x0008, 0x1110)
        .u32(uint32_t(8 + item.bytes.size()))
        .tag(0xFFFE, 0xE000)
        .u32(uint32_t(item.bytes.size()))
        .raw(item.bytes)
        .implicit(0x0010, 0x0010, "DOE^JOHN")
        .implicit(0x0010, 0x0020, "P1");
    ASSERT_EQ(import(w.bytes), DCM_NORMAL);

    // The documented way to drop a sequence: take its items, then remove it.
    LST_List* items = nullptr;
    // The list has to be fetched before the element goes, since afterwards the object offers no
    // way to reach it.
    ASSERT_EQ(DCM_GetSequenceList(&object, DCM_MAKETAG(0x0008, 0x1110), &items), DCM_NORMAL);
    ASSERT_EQ(DCM_RemoveElement(&object, DCM_MAKETAG(0x0008, 0x1110)), DCM_NORMAL);
    // The items are now the caller's: their objects are closed, their nodes freed and at last the
    // emptied list destroyed.
    while (auto* i = static_cast<DCM_SequenceItem*>(LST_Dequeue(&items))) {
        DCM_CloseObject(&i->object);
        std::free(i);
    }
    LST_Destroy(&items);

    ASSERT_EQ(DCM_RemoveElement(&object, DCM_MAKETAG(0x0008, 0x0050)), DCM_NORMAL);
    DCM_ElementSpec name = dcmtest::text(PATIENT_NAME, DCM_PN, "ROE^JANE");
    // One required element and no optional ones; the name is there already, so this replaces a
    // decoded value with an added one.
    ASSERT_EQ(DCM_ModifyElement(&object, &name, 1, nullptr, 0, nullptr), DCM_NORMAL);
    // Removes the rest of the decoded group, so the next addition has to create group 0008 again.
    ASSERT_EQ(DCM_RemoveGroup(&object, 0x0008), DCM_NORMAL);
    DCM_ElementSpec accession = dcmtest::text(DCM_MAKETAG(0x0008, 0x0050), DCM_SH, "ACC2");
    ASSERT_EQ(DCM_AddElement(&object, &accession), DCM_NORMAL);

    EXPECT_EQ(valueOf(object, PATIENT_NAME), "ROE^JANE");
    // An element that was never touched must survive the edits around it.
    EXPECT_EQ(valueOf(object, DCM_MAKETAG(0x0010, 0x0020)), "P1");
    EXPECT_EQ(valueOf(object, DCM_MAKETAG(0x0008, 0x0050)), "ACC2");
    EXPECT_EQ(find(object, DCM_MAKETAG(0x0008, 0x0016)), nullptr);
}

TEST_F(Decode, HostileSequences) {
    // Items nested far deeper than any real data set.
    Writer deep;
    for (int i = 0; i < 200; ++i)
        deep.tag(0x0008, 0x1110).u32(0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0xFFFFFFFF);
    // The buffer also ends without closing any level. Getting DCM_ILLEGAL_CONTEXT and not a length
    // error shows that the nesting limit is met before the data runs out.
    EXPECT_EQ(import(deep.bytes), DCM_ILLEGAL_CONTEXT);
    dcmtest::clearConditions();
    // An item claiming more than the sequence holds.
    Writer item;
    // The sequence has room for 16 bytes, an 8-byte item header and 8 of contents, while the item
    // claims almost 2 GB.
    item.tag(0x0008, 0x1110).u32(16).tag(0xFFFE, 0xE000).u32(0x7FFFFFF0).raw(Bytes(8, 0));
    EXPECT_EQ(import(item.bytes), DCM_ELEMENT_TOO_LONG);
    dcmtest::clearConditions();
    // An undefined-length item that never ends.
    Writer open;
    open.tag(0x0008, 0x1110).u32(0xFFFFFFFF).tag(0xFFFE, 0xE000).u32(0xFFFFFFFF);
    open.implicit(0x0008, 0x1155, uid("1.2.3"));
    EXPECT_EQ(import(open.bytes), DCM_ILLEGAL_STREAM_LENGTH);
    // The local Writer named open hides the fixture's method, hence this->. A file reports the
    // general failure where memory decoding names the cause.
    EXPECT_EQ(this->open(file(open.bytes), DCM_LITTLE_IMPLICIT), DCM_FILE_OPEN_FAILED);
}

TEST_F(Decode, ExplicitVRAgainstTheDictionary) {
    Writer lo;
    // The dictionary has PN for this tag, so a stream that says LO disagrees with it.
    lo.explicitShort(0x0010, 0x0010, "LO", "DOE^JOHN");
    EXPECT_EQ(open(file(lo.bytes), DCM_LITTLE_EXPLICIT), DCM_FILE_OPEN_FAILED);
    bool mismatch = false;
    // The open returned just the general failure, so the mismatch has to be searched for on the
    // stack.
    for (CONDITION c : conditionStack())
        mismatch |= c == DCM_VR_MISMATCH;
    EXPECT_TRUE(mismatch);
    dcmtest::clearConditions();
    ASSERT_EQ(open(file(lo.bytes), DCM_LITTLE_EXPLICIT | DCM_ACCEPT_STREAM_VR), DCM_NORMAL);
    EXPECT_EQ(find(object, PATIENT_NAME)->element.representation, DCM_LO);
    // The memory decoder takes no such leave.
    EXPECT_EQ(import(lo.bytes, DCM_LITTLE_EXPLICIT | DCM_ACCEPT_STREAM_VR), DCM_VR_MISMATCH);
    dcmtest::clearConditions();

    // A context-dependent attribute takes the stream's VR.
    Writer ctx;
    // The dictionary leaves the choice of VR open for this tag, so SS is taken without
    // DCM_ACCEPT_STREAM_VR.
    ctx.explicitShort(0x0028, 0x0120, "SS", "\xff\xff");
    ASSERT_EQ(open(file(ctx.bytes), DCM_LITTLE_EXPLICIT), DCM_NORMAL);
    EXPECT_EQ(find(object, DCM_MAKETAG(0x0028, 0x0120))->element.representation, DCM_SS);

    // Unknown codes, and the delimiters' code, which names no VR.
    for (std::string code : {std::string("ZZ"), std::string("\x1e\0", 2)}) {
        Writer bad;
        bad.tag(0x0009, 0x0010).text(code).u16(2).text("AB");
        EXPECT_EQ(import(bad.bytes, DCM_LITTLE_EXPLICIT), DCM_UNRECOGNIZED_VR_CODE);
        dcmtest::clearConditions();
    }
    // UK is our own "not known" marker: taken from a stream onto a sequence
    // attribute, a copy would let the dictionary make its bytes an item list.
    Writer uk;
    uk.tag(0x0028, 0x3000).text("UK").u16(0);
    // Refused even though DCM_ACCEPT_STREAM_VR lets other VRs from the stream through.
    EXPECT_EQ(open(file(uk.bytes), DCM_LITTLE_EXPLICIT | DCM_ACCEPT_STREAM_VR),
              DCM_FILE_OPEN_FAILED);
    bool unrecognized = false;
    for (CONDITION c : conditionStack())
        unrecognized |= c == DCM_UNRECOGNIZED_VR_CODE;
    EXPECT_TRUE(unrecognized);
    dcmtest::clearConditions();
}

TEST_F(Decode, ExplicitBuffersInBothByteOrdersRoundTrip) {
    for (uint32_t options :
         {uint32_t(DCM_LITTLE_EXPLICIT), uint32_t(DCM_BIG_EXPLICIT), uint32_t(DCM_BIG_IMPLICIT)}) {
        dcmtest::Object o;
        uint16_t rows = 512;
        // An AT value is itself a tag, stored as two 16-bit numbers with the group first, so
        // swapping it like one 32-bit number would spoil it.
        uint32_t at = DCM_MAKETAG(0x0010, 0x0020);
        // Not in tag order: the additions have to sort them, since import refuses elements out of
        // order. The UT text has 9 characters, so padding is covered too.
        DCM_ElementSpec specs[] = {
            dcmtest::spec(DCM_MAKETAG(0x0028, 0x0009), DCM_AT, &at, 4),
            dcmtest::spec(DCM_MAKETAG(0x0028, 0x0010), DCM_US, &rows, 2),
            dcmtest::text(PATIENT_NAME, DCM_PN, "DOE^JOHN"),
            dcmtest::text(DCM_MAKETAG(0x0040, 0xA160), DCM_UT, "LONG TEXT"),
        };
        for (auto& s : specs)
            ASSERT_EQ(DCM_AddElement(&o, &s), DCM_NORMAL);
        Bytes b = encode(&o, options);
        ASSERT_EQ(import(b, options), DCM_NORMAL) << options;
        EXPECT_EQ(u32Of(object, DCM_MAKETAG(0x0028, 0x0009)), at);
        EXPECT_EQ(u16Of(object, DCM_MAKETAG(0x0028, 0x0010)), 512);
        // Encoding the decoded object must repeat the first result exactly, padding included.
        EXPECT_EQ(encode(&object, options), b);
    }
}

TEST_F(Decode, ImportedPixelDataPointsIntoTheBuffer) {
    Writer w;
    w.tag(0x0028, 0x0100).u32(2).u16(8).tag(0x7FE0, 0x0010).u32(4).raw({1, 2, 3, 4});
    ASSERT_EQ(import(w.bytes), DCM_NORMAL);
    DCM_ElementItem* e = find(object, DCM_PIXEL_DATA);
    // Bits Allocated takes 10 bytes and the Pixel Data header 8, so the value is the buffer's own
    // byte 18 and not a copy.
    EXPECT_EQ(e->element.value, w.bytes.data() + 10 + 8);
    EXPECT_EQ(e->element.representation, DCM_OB);
}

// The encoded data set is compared from byte 132 on, because without DCM_PART10_FILE the preamble
// and "DICM" are left out while the meta group stays.
TEST_F(Decode, EncapsulatedPixelDataIsScannedAndWrittenBack) {
    Writer w = part10Header("1.2.840.10008.1.2.4.50");
    w.tag(0x7FE0, 0x0010).text("OB").u16(0).u32(0xFFFFFFFF);
    w.tag(0xFFFE, 0xE000).u32(0); // empty offset table
    w.tag(0xFFFE, 0xE000).u32(4).raw({0xFF, 0xD8, 0xFF, 0xD9});
    w.tag(0xFFFE, 0xE0DD).u32(0);
    ASSERT_EQ(open(file(w.bytes), DCM_PART10_FILE), DCM_NORMAL);
    DCM_ElementItem* e = find(object, DCM_PIXEL_DATA);
    ASSERT_NE(e, nullptr);
    // The value's size in the file is found by walking its items: 8 for the empty table, 8 + 4 for
    // the fragment and 8 for the delimiter.
    EXPECT_EQ(e->consumedLength, 8u + 12u + 8u);
    // Not a syntax we may write as a file, but the data set goes out intact.
    EXPECT_EQ(encode(&object, DCM_LITTLE_EXPLICIT), Bytes(w.bytes.begin() + 132, w.bytes.end()));
}

// Serves a byte buffer as a caller's stream, with the read position in the pair's second member.
// At the end it still returns DCM_NORMAL and reports fewer bytes, or 0, through got, so the
// decoder has to compare the counts.
CONDITION readMemory(void* ctx, void* buffer, uint32_t count, uint32_t* got) {
    auto* s = static_cast<std::pair<Bytes*, uint32_t>*>(ctx);
    // The subtraction cannot wrap, because reads and seeks both keep the position within the
    // buffer.
    uint32_t n = std::min<uint32_t>(count, uint32_t(s->first->size()) - s->second);
    std::memcpy(buffer, s->first->data() + s->second, n);
    s->second += n;
    *got = n;
    return DCM_NORMAL;
}

// A whence of 0 counts from the start, and any other value from the current position. A target
// past the end stops at the end.
CONDITION seekMemory(void* ctx, uint32_t offset, int whence) {
    auto* s = static_cast<std::pair<Bytes*, uint32_t>*>(ctx);
    s->second =
        std::min<uint32_t>(whence == 0 ? offset : s->second + offset, uint32_t(s->first->size()));
    return DCM_NORMAL;
}

TEST_F(Decode, StreamKeepsItsFunctionsForPixelData) {
    Writer w = part10Header("1.2.840.10008.1.2.2");
    // Set after the header is written, because the meta group is little endian even when the data
    // set is big endian.
    w.big = true;
    w.tag(0x0028, 0x0100).text("US").u16(2).u16(16);
    w.tag(0x7FE0, 0x0010).text("OW").u16(0).u32(4).u16(0x0102).u16(0x0304);
    // The decoder goes back to this pair when the pixels are written out, so it must live as long
    // as the object is used.
    std::pair<Bytes*, uint32_t> stream{&w.bytes, 0};
    ASSERT_EQ(DCM_ReadStream(&object, DCM_PART10_FILE, uint32_t(w.bytes.size()), &stream,
                             readMemory, seekMemory),
              DCM_NORMAL);
    // The pixels are fetched through the callbacks at this point, well after DCM_ReadStream
    // returned.
    EXPECT_EQ(encode(&object, DCM_PART10_FILE), w.bytes);
    Bytes little = encode(&object, DCM_LITTLE_IMPLICIT);
    EXPECT_EQ(Bytes(little.end() - 4, little.end()), (Bytes{0x02, 0x01, 0x04, 0x03}));
    // A stream that ends early.
    std::pair<Bytes*, uint32_t> shortStream{&w.bytes, 0};
    DCM_CloseObject(&object);
    // Announces 10 bytes more than the buffer has, so the shortfall must be an error and not a
    // quiet end.
    EXPECT_EQ(DCM_ReadStream(&object, DCM_PART10_FILE, uint32_t(w.bytes.size()) + 10, &shortStream,
                             readMemory, seekMemory),
              DCM_READ_STREAM_FAILED);
}

TEST_F(Decode, FileOptions) {
    Writer w;
    // Group 0008 holds 12 bytes after its length element. The second element says that 16 bytes
    // follow it, which is exactly the name element, 8 + 8.
    w.tag(0x0008, 0x0000).u32(4).u32(12).tag(0x0008, 0x0001).u32(4).u32(16);
    w.implicit(0x0010, 0x0010, "DOE^JOHN");
    w.raw(Bytes(6, 0xEE)); // trailing bytes the prefix leaves out
    std::string path = file(w.bytes, "Prefixed.dcm");
    // DCM_LENGTH_TO_END makes the 16 the end of the data, so the six bytes of 0xEE are never taken
    // for an element.
    ASSERT_EQ(open(path, DCM_LITTLE_IMPLICIT | DCM_LENGTH_TO_END), DCM_NORMAL);
    EXPECT_EQ(valueOf(object, PATIENT_NAME), "DOE^JOHN");

    // A folder whose name is already lower case, since the whole path is retried.
    std::string folder = "/tmp/ld-decode-" + std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    writeAll(folder + "/upper.dcm", w.bytes);
    std::string upper = folder + "\\UPPER.DCM";
    // Without the retry option the name is used as given, and no such file exists.
    EXPECT_EQ(open(upper, DCM_LITTLE_IMPLICIT | DCM_LENGTH_TO_END), DCM_FILE_OPEN_FAILED);
    dcmtest::clearConditions();
    // The retry lower-cases the name and turns backslashes into slashes.
    EXPECT_EQ(open(upper, DCM_LITTLE_IMPLICIT | DCM_LENGTH_TO_END | DCM_RETRY_LOWER_CASE),
              DCM_NORMAL);
    unlink((folder + "/upper.dcm").c_str());
    rmdir(folder.c_str());

    std::string doomed = file(w.bytes, "doomed.dcm");
    ASSERT_EQ(open(doomed, DCM_LITTLE_IMPLICIT | DCM_LENGTH_TO_END | DCM_DELETE_ON_CLOSE),
              DCM_NORMAL);
    DCM_CloseObject(&object);
    // access fails once the file is gone, so closing the object must have deleted it.
    EXPECT_NE(access(doomed.c_str(), F_OK), 0);

    std::string longName(2000, 'a');
    EXPECT_EQ(open(longName, DCM_LITTLE_IMPLICIT), DCM_FILE_OPEN_FAILED);
    EXPECT_EQ(open(dir + "/absent.dcm", DCM_LITTLE_IMPLICIT), DCM_FILE_OPEN_FAILED);
    // The mask gives options of 0. The file opened well above, so the refusal comes from the
    // options.
    EXPECT_EQ(open(path, DCM_PART10_FILE & 0), DCM_ILLEGAL_OPTION);
    // An empty file exists but has nothing to read, and is reported differently from one that is
    // missing.
    EXPECT_EQ(open(file({}, "empty.dcm"), DCM_LITTLE_IMPLICIT), DCM_FILE_ACCESS_FAILED);
}

} // namespace

namespace {

TEST_F(Decode, StreamOfUnknownSize) {
    Writer w;
    w.implicit(0x0010, 0x0010, "DOE^JOHN").implicit(0x0010, 0x0020, "ID");
    // A size of 0xFFFFFFFF means that the length is not known, so a read that returns nothing
    // between two elements counts as a proper end.
    std::pair<Bytes*, uint32_t> stream{&w.bytes, 0};
    // It ends where the caller's stream ends, between two elements.
    ASSERT_EQ(
        DCM_ReadStream(&object, DCM_LITTLE_IMPLICIT, 0xFFFFFFFF, &stream, readMemory, seekMemory),
        DCM_NORMAL);
    EXPECT_EQ(valueOf(object, DCM_MAKETAG(0x0010, 0x0020)), "ID");
    // DCM_ReadStream is about to fill the handle again, and import's closing step is not used
    // here.
    DCM_CloseObject(&object);
    // A length of 200 MB with 4 bytes behind it fails as soon as the bytes stop.
    Writer huge;
    // 200u << 20 is 209715200 bytes. With no total size to check it against, the claim can be
    // refuted only by reading, and here the data stops after 4 bytes, inside a value, which is an
    // error.
    huge.tag(0x0010, 0x0010).u32(200u << 20).text("DOE^");
    std::pair<Bytes*, uint32_t> short_{&huge.bytes, 0};
    EXPECT_EQ(
        DCM_ReadStream(&object, DCM_LITTLE_IMPLICIT, 0xFFFFFFFF, &short_, readMemory, seekMemory),
        DCM_READ_STREAM_FAILED);
}

} // namespace
