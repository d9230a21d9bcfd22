// Byte layouts the encoder writes: headers in each encoding, sequences,
// group lengths, part-10 files, flushing and the size count.
#include <gtest/gtest.h>

#include <unistd.h>

#include "codec_test_util.h"
#include "dcm/dcm.h"
#include "dcm_test_util.h"
#include "support/process.h"

using namespace codectest;
using dcmtest::Object;
using dcmtest::spec;
using dcmtest::text;

namespace {

constexpr DCM_Tag PATIENT_NAME = DCM_MAKETAG(0x0010, 0x0010);

// Refused exports leave entries on the condition stack; clearing it here keeps them out of the
// next test.
class Encode : public ::testing::Test {
  protected:
    void TearDown() override { dcmtest::clearConditions(); }
};

// A failed ASSERT in a helper returns from the helper only, so the calling test is marked failed
// but still runs on.
void add(Object& o, const DCM_ElementSpec& e) {
    ASSERT_EQ(DCM_AddElement(&o, &e), DCM_NORMAL);
}

// One item object holding one element, in a list ready for a sequence.
LST_List* itemList(std::initializer_list<const char*> uids) {
    LST_List* list = LST_Create();
    for (const char* uid : uids) {
        auto* item = static_cast<DCM_SequenceItem*>(calloc(1, sizeof(DCM_SequenceItem)));
        // With options 0 the item also keeps a group length element for group 0008. The encoder
        // leaves it out, so the expected bytes in the tests below don't show it.
        DCM_CreateObject(&item->object, 0);
        DCM_ElementSpec e = text(DCM_MAKETAG(0x0008, 0x1155), DCM_UI, uid);
        DCM_AddElement(&item->object, &e);
        LST_Enqueue(&list, item);
    }
    return list;
}

// Both header forms take 8 bytes here: tag and 32-bit length in implicit VR, or tag, two VR
// letters and 16-bit length in explicit VR. Byte order changes the tag and the length, while the
// VR letters and the name stay as they are.
TEST_F(Encode, PersonNameIn16BytesInEveryEncoding) {
    Object o;
    add(o, text(PATIENT_NAME, DCM_PN, "DOE^JOHN"));
    struct Case {
        uint32_t options;
        Bytes header;
    } cases[] = {
        {DCM_LITTLE_IMPLICIT, {0x10, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {DCM_LITTLE_EXPLICIT, {0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x08, 0x00}},
        {DCM_BIG_IMPLICIT, {0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08}},
        {DCM_BIG_EXPLICIT, {0x00, 0x10, 0x00, 0x10, 'P', 'N', 0x00, 0x08}},
    };
    for (const Case& c : cases) {
        Bytes expected = c.header;
        expected.insert(expected.end(), {'D', 'O', 'E', '^', 'J', 'O', 'H', 'N'});
        // The (0010,0000) element the object keeps is left out.
        EXPECT_EQ(encode(&o, c.options), expected) << "options " << c.options;
    }
}

// An AT value is swapped as two 16-bit halves with the group first, not as one 32-bit number. The
// tag 0x00100020 must give 10 00 20 00 in little endian, where a plain 32-bit write would give 20
// 00 10 00. SL is swapped whole: -5 is FFFFFFFB.
TEST_F(Encode, BinaryValuesInBothByteOrders) {
    Object o;
    uint16_t rows = 512;
    uint32_t at = DCM_MAKETAG(0x0010, 0x0020);
    int32_t sl = -5;
    add(o, spec(DCM_MAKETAG(0x0018, 0x6020), DCM_SL, &sl, 4));
    add(o, spec(DCM_MAKETAG(0x0028, 0x0009), DCM_AT, &at, 4));
    add(o, spec(DCM_MAKETAG(0x0028, 0x0010), DCM_US, &rows, 2));
    Bytes little = encode(&o, DCM_LITTLE_EXPLICIT);
    Bytes big = encode(&o, DCM_BIG_EXPLICIT);
    Writer le, be;
    // The flag must be set before the first tag is written. It governs tags and numbers; bytes
    // passed to raw() go out as listed, so they are spelled here in their final order.
    be.big = true;
    le.tag(0x0018, 0x6020).text("SL").u16(4).raw({0xFB, 0xFF, 0xFF, 0xFF});
    le.tag(0x0028, 0x0009).text("AT").u16(4).raw({0x10, 0x00, 0x20, 0x00});
    le.tag(0x0028, 0x0010).text("US").u16(2).raw({0x00, 0x02});
    be.tag(0x0018, 0x6020).text("SL").u16(4).raw({0xFF, 0xFF, 0xFF, 0xFB});
    be.tag(0x0028, 0x0009).text("AT").u16(4).raw({0x00, 0x10, 0x00, 0x20});
    // The big-endian US example: 00 28 00 10 55 53 00 02 02 00.
    be.raw({0x00, 0x28, 0x00, 0x10, 0x55, 0x53, 0x00, 0x02, 0x02, 0x00});
    EXPECT_EQ(little, le.bytes);
    EXPECT_EQ(big, be.bytes);
}

// OB and UT use the long explicit header: VR, two zero bytes and a 32-bit length, 12 bytes in all.
// Group 0002 gets its length element in the output, while group 0040 does not.
TEST_F(Encode, LongFormHeadersInExplicitVR) {
    Object o;
    uint8_t ob[2] = {0, 1};
    add(o, spec(DCM_MAKETAG(0x0002, 0x0001), DCM_OB, ob, 2));
    add(o, text(DCM_MAKETAG(0x0040, 0xA160), DCM_UT, "TEXT"));
    Writer w;
    // (0002,0000) first with the explicit group length: 12 + 2 for the OB.
    w.tag(0x0002, 0x0000).text("UL").u16(4).u32(14);
    w.tag(0x0002, 0x0001).text("OB").u16(0).u32(2).raw({0, 1});
    w.tag(0x0040, 0xA160).text("UT").u16(0).u32(4).text("TEXT");
    EXPECT_EQ(encode(&o, DCM_LITTLE_EXPLICIT), w.bytes);
    // In implicit VR the same group is 4 bytes shorter.
    Writer i;
    // The OB element now needs 8 + 2 = 10 bytes, not 14, so the group length has to be worked out
    // for the encoding in use. The same object is exported twice to show that the first result is
    // not reused.
    i.tag(0x0002, 0x0000).u32(4).u32(10).tag(0x0002, 0x0001).u32(2).raw({0, 1});
    i.tag(0x0040, 0xA160).u32(4).text("TEXT");
    EXPECT_EQ(encode(&o, DCM_LITTLE_IMPLICIT), i.bytes);
}

// The group length covers what follows the (0000,0000) element and not that element itself. It
// must count padded values, or a reader would stop one byte early.
TEST_F(Encode, CommandGroupLengthCountsTheRestOfTheGroup) {
    Object o;
    uint16_t field = 0x0030, id = 7;
    add(o, text(DCM_MAKETAG(0x0000, 0x0002), DCM_UI, "1.2.840.10008.1.1")); // odd: NUL pad
    add(o, spec(DCM_MAKETAG(0x0000, 0x0100), DCM_US, &field, 2));
    add(o, spec(DCM_MAKETAG(0x0000, 0x0110), DCM_US, &id, 2));
    Bytes b = encode(&o, DCM_LITTLE_IMPLICIT);
    Writer w;
    // The UID has 17 characters and is padded to 18, so it takes 8 + 18 = 26 bytes. The two US
    // elements take 8 + 2 = 10 each, for a total of 46.
    w.tag(0x0000, 0x0000).u32(4).u32(26 + 10 + 10);
    w.tag(0x0000, 0x0002).u32(18).text("1.2.840.10008.1.1").raw({0});
    w.tag(0x0000, 0x0100).u32(2).u16(0x0030).tag(0x0000, 0x0110).u32(2).u16(7);
    EXPECT_EQ(b, w.bytes);
    // The computed value is also stored back into the object.
    EXPECT_EQ(u32Of(o.handle, DCM_MAKETAG(0x0000, 0x0000)), 46u);
}

// Waveform Data always goes out as OB, unless a stream made it a sequence:
// an OB header over items of undefined length could never be read back.
TEST_F(Encode, WaveformDataAsOBOrAsASequence) {
    constexpr DCM_Tag WAVEFORM = DCM_MAKETAG(0x003A, 0x1000);
    Object ob;
    uint8_t samples[2] = {1, 2};
    // The caller's OW is accepted on adding, yet the header that comes out says OB, with the two
    // sample bytes in their original order.
    add(ob, spec(WAVEFORM, DCM_OW, samples, 2));
    Writer w;
    w.tag(0x003A, 0x1000).text("OB").u16(0).u32(2).raw({1, 2});
    EXPECT_EQ(encode(&ob, DCM_LITTLE_EXPLICIT), w.bytes);

    // An empty sequence of undefined length: the header is followed directly by the sequence
    // delimiter, with no items between.
    Writer in;
    in.tag(0x003A, 0x1000).text("SQ").u16(0).u32(0xFFFFFFFF);
    in.tag(0xFFFE, 0xE0DD).u32(0);
    DCM_Object sq = nullptr;
    ASSERT_EQ(
        DCM_ImportStream(in.bytes.data(), uint32_t(in.bytes.size()), DCM_LITTLE_EXPLICIT, &sq),
        DCM_NORMAL);
    Bytes out = encode(&sq, DCM_LITTLE_EXPLICIT);
    EXPECT_EQ(out, in.bytes);
    DCM_Object back = nullptr;
    // EXPECT and not ASSERT, so that a failed import still reaches the lines that close the
    // objects; the reread object is closed only if the import produced one.
    EXPECT_EQ(DCM_ImportStream(out.data(), uint32_t(out.size()), DCM_LITTLE_EXPLICIT, &back),
              DCM_NORMAL);
    if (back) DCM_CloseObject(&back);
    DCM_CloseObject(&sq);
}

// The list is handed over with length 0 and no byte count is worked out for it. The sequence and
// its items go out with length 0xFFFFFFFF and are ended by delimiters, (FFFE,E00D) after an item
// and (FFFE,E0DD) after the sequence.
TEST_F(Encode, SequenceWithTwoItemsUsesUndefinedLengths) {
    Object o;
    DCM_ElementSpec sq = spec(DCM_MAKETAG(0x0008, 0x1110), DCM_SQ, itemList({"1.2", "1.3"}), 0);
    ASSERT_EQ(DCM_AddSequenceElement(&o, &sq), DCM_NORMAL);
    for (uint32_t options : {uint32_t(DCM_LITTLE_IMPLICIT), uint32_t(DCM_LITTLE_EXPLICIT)}) {
        Writer w;
        if (options == DCM_LITTLE_IMPLICIT)
            w.tag(0x0008, 0x1110).u32(0xFFFFFFFF);
        else
            w.tag(0x0008, 0x1110).text("SQ").u16(0).u32(0xFFFFFFFF);
        for (const char* uid : {"1.2", "1.3"}) {
            w.tag(0xFFFE, 0xE000).u32(0xFFFFFFFF); // items always in the implicit form
            // Inside an item the elements follow the data set's own form again. "1.2" has three
            // characters, so a NUL brings the UID to the length of 4.
            if (options == DCM_LITTLE_IMPLICIT)
                w.tag(0x0008, 0x1155).u32(4).text(uid).raw({0});
            else
                w.tag(0x0008, 0x1155).text("UI").u16(4).text(uid).raw({0});
            w.tag(0xFFFE, 0xE00D).u32(0);
        }
        w.tag(0xFFFE, 0xE0DD).u32(0);
        EXPECT_EQ(encode(&o, options), w.bytes);
    }
}

// The meta group is written in explicit little endian whatever the data set uses. The data set
// then follows the UID in (0002,0010), here implicit little endian.
TEST_F(Encode, Part10FileSwitchesToTheDataSetSyntaxAfterTheMetaGroup) {
    Object o;
    add(o, text(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, "1.2.840.10008.1.2"));
    add(o, text(PATIENT_NAME, DCM_PN, "DOE^JOHN"));
    Bytes b = encode(&o, DCM_PART10_FILE | DCM_BIG_EXPLICIT); // the code is replaced
    Writer w;
    w.raw(Bytes(128, 0)).text("DICM");
    // The 17-character UID is padded to 18, and with its 8-byte header it makes the group length
    // of 26.
    w.tag(0x0002, 0x0000).text("UL").u16(4).u32(26);
    w.tag(0x0002, 0x0010).text("UI").u16(18).text("1.2.840.10008.1.2").raw({0});
    // No VR letters appear in this header, which shows that the UID won over the big-endian
    // explicit code in the options.
    w.tag(0x0010, 0x0010).u32(8).text("DOE^JOHN");
    EXPECT_EQ(b, w.bytes);
}

TEST_F(Encode, RefusedExports) {
    Object noSyntax, jpeg, fine;
    add(noSyntax, text(PATIENT_NAME, DCM_PN, "A^B "));
    add(jpeg, text(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, "1.2.840.10008.1.2.4.50"));
    add(fine, text(PATIENT_NAME, DCM_PN, "A^B "));
    unsigned char buffer[200];
    Bytes sink;
    // An options word of 0 names no encoding. A part-10 export takes its encoding from
    // (0002,0010), so a missing UID and one it cannot write fail in different ways. The last row
    // has two faults, an unsupported syntax and a buffer too small for the preamble, and fixes
    // which is reported: the syntax is checked first.
    struct Case {
        DCM_Object* object;
        uint32_t options;
        uint32_t length;
        CONDITION expected;
    } cases[] = {
        {&fine.handle, 0, sizeof buffer, DCM_ILLEGAL_OPTION},
        {&noSyntax.handle, DCM_PART10_FILE, sizeof buffer, DCM_ELEMENT_NOT_FOUND},
        {&jpeg.handle, DCM_PART10_FILE, sizeof buffer, DCM_ILLEGAL_OPTION},
        {&fine.handle, DCM_LITTLE_IMPLICIT, 20, DCM_EXPORT_BUFFER_TOO_SHORT},
        {&jpeg.handle, DCM_PART10_FILE, 100, DCM_ILLEGAL_OPTION},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DCM_ExportStream(c.object, c.options, buffer, c.length, collect, &sink),
                  c.expected);
        EXPECT_FALSE(dcmtest::conditionStack().empty());
        // Emptied after each row, since an entry left by one refusal would satisfy the check above
        // for the next.
        dcmtest::clearConditions();
    }
    DCM_Object none = nullptr;
    EXPECT_EQ(DCM_ExportStream(&none, DCM_LITTLE_IMPLICIT, buffer, sizeof buffer, collect, &sink),
              DCM_NULL_OBJECT);
}

// The preamble is written in one piece: 128 zero bytes and the 4 letters DICM make 132, so 131 is
// the largest size that must fail. The UID is one the encoder supports, which leaves the buffer as
// the only reason to refuse.
TEST_F(Encode, PreambleNeedsA132ByteBuffer) {
    Object o;
    add(o, text(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, "1.2.840.10008.1.2.1"));
    unsigned char buffer[131];
    Bytes sink;
    EXPECT_EQ(DCM_ExportStream(&o, DCM_PART10_FILE, buffer, sizeof buffer, collect, &sink),
              DCM_EXPORT_BUFFER_TOO_SHORT);
}

// The caller sees DCM_CALLBACK_ABORTED and not the callback's own DCM_FILE_IO_ERROR.
TEST_F(Encode, RefusingOutputFunctionAbortsTheExport) {
    Object o;
    add(o, text(PATIENT_NAME, DCM_PN, "DOE^JOHN"));
    unsigned char buffer[64];
    auto refuse = [](void*, uint32_t, int, void*) -> CONDITION { return DCM_FILE_IO_ERROR; };
    EXPECT_EQ(DCM_ExportStream(&o, DCM_LITTLE_IMPLICIT, buffer, sizeof buffer, refuse, nullptr),
              DCM_CALLBACK_ABORTED);
}

// One call of the output function: how many bytes it was given and whether it was marked as the
// last.
struct Call {
    uint32_t length;
    int last;
};

// Keeps the sizes and the last flag but not the bytes; ctx must point to a vector of Call.
CONDITION recordCall(void*, uint32_t length, int last, void* ctx) {
    static_cast<std::vector<Call>*>(ctx)->push_back({length, last});
    return DCM_NORMAL;
}

// The value is far larger than the 2048-byte buffer, so it has to be passed on in parts. A 12-byte
// header and 5000 value bytes make 5012, which two full buffers (4096) cannot hold, hence at least
// three calls.
TEST_F(Encode, LargeValueReachesTheOutputInNearlyFullBuffers) {
    Object o;
    std::vector<uint16_t> words(2500);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint16_t(i);
    add(o, spec(DCM_MAKETAG(0x0028, 0x1221), DCM_OW, words.data(), 5000));
    std::vector<Call> calls;
    unsigned char buffer[2048];
    ASSERT_EQ(DCM_ExportStream(&o, DCM_BIG_EXPLICIT, buffer, sizeof buffer, recordCall, &calls),
              DCM_NORMAL);
    ASSERT_GE(calls.size(), 3u);
    uint32_t total = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        total += calls[i].length;
        // The last flag must be set on the final call and on no earlier one, because a receiver
        // may finish its output on seeing it.
        EXPECT_EQ(calls[i].last, i + 1 == calls.size() ? 1 : 0);
        // Buffers before the final one may fall at most 20 bytes short of full, that is 2028 bytes
        // or more. This catches an encoder that flushes too early; the final call carries whatever
        // remains.
        if (i + 1 < calls.size()) {
            EXPECT_GE(calls[i].length, 2048u - 20) << "call " << i;
        }
    }
    EXPECT_EQ(total, 12u + 5000u);
    // Words are swapped whole even where a buffer boundary falls.
    Bytes b = encode(&o, DCM_BIG_EXPLICIT);
    // The value starts after the 12-byte header, high byte first. Word 300 is 0x012C, so bytes 612
    // and 613 must be 01 and 2C.
    for (size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(b[12 + 2 * i], uint8_t(words[i] >> 8)) << i;
        ASSERT_EQ(b[13 + 2 * i], uint8_t(words[i])) << i;
    }
}

// The size is counted without writing anything, so it can drift from the writer. Three routes are
// held against each other: the computed size, the file on disk and the stream export.
TEST_F(Encode, ComputedSizeEqualsTheBytesWritten) {
    std::string dir = ldtest::makeTempDir("encode");
    Object o;
    // This UID names explicit big endian, so the part-10 pass below writes its data set that way
    // although its options also carry the implicit code.
    add(o, text(DCM_MAKETAG(0x0002, 0x0010), DCM_UI, "1.2.840.10008.1.2.2"));
    add(o, text(PATIENT_NAME, DCM_PN, "DOE^JOHN"));
    std::vector<uint8_t> pixels(3001 * 2, 7);
    add(o, spec(DCM_PIXEL_DATA, DCM_OW, pixels.data(), uint32_t(pixels.size())));
    DCM_ElementSpec sq = spec(DCM_MAKETAG(0x0008, 0x1110), DCM_SQ, itemList({"1.2.3"}), 0);
    ASSERT_EQ(DCM_AddSequenceElement(&o, &sq), DCM_NORMAL);
    for (uint32_t options : {uint32_t(DCM_LITTLE_IMPLICIT), uint32_t(DCM_BIG_EXPLICIT),
                             uint32_t(DCM_PART10_FILE | DCM_LITTLE_IMPLICIT)}) {
        std::string path = dir + "/out.dcm";
        uint32_t size = 0;
        ASSERT_EQ(DCM_ComputeExportSize(&o, options, &size), DCM_NORMAL);
        ASSERT_EQ(DCM_WriteFile(&o, options, path.c_str()), DCM_NORMAL);
        Bytes file = readAll(path);
        EXPECT_EQ(size, file.size());
        EXPECT_EQ(file, encode(&o, options));
    }
    // The directory does not exist, so the failure comes from creating the file and not from
    // encoding.
    EXPECT_EQ(DCM_WriteFile(&o, DCM_LITTLE_IMPLICIT, (dir + "/missing/out.dcm").c_str()),
              DCM_FILE_CREATE_FAILED);
}

// The short explicit header holds a 16-bit length, at most 65535. A 70000-byte LT doesn't fit, so
// the element is written as UN, whose long header has a 32-bit length. Cutting the length to 16
// bits would make a reader lose its place.
TEST_F(Encode, ShortFormValueTooLongForItsLengthGoesOutAsUN) {
    Object o;
    std::string big(70000, 'x');
    add(o, spec(DCM_MAKETAG(0x0010, 0x4000), DCM_LT, big.data(), uint32_t(big.size())));
    Bytes b = encode(&o, DCM_LITTLE_EXPLICIT);
    // 12 header bytes and then the whole text, neither cut nor padded, since 70000 is even.
    ASSERT_EQ(b.size(), 12u + big.size());
    Writer w;
    w.tag(0x0010, 0x4000).text("UN").u16(0).u32(70000);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), w.bytes);
}

} // namespace

namespace {

// A double is reversed across its eight bytes: 1.5 is 3FF8000000000000, so big endian starts with
// 3F F8. The bytes of an unknown element have no known word size and must go out in the order
// given.
TEST_F(Encode, DoublesAndUnknownCodesInExplicitVR) {
    Object o;
    double value = 1.5;
    uint8_t blob[4] = {1, 2, 3, 4};
    add(o, spec(DCM_MAKETAG(0x0009, 0x1010), DCM_UK, blob, 4));
    add(o, spec(DCM_MAKETAG(0x0018, 0x6028), DCM_FD, &value, 8));
    Writer big;
    big.big = true;
    // Unknown elements go out as UN, which readers know to skip.
    big.tag(0x0009, 0x1010).text("UN").u16(0).u32(4).raw({1, 2, 3, 4});
    big.tag(0x0018, 0x6028).text("FD").u16(8).raw({0x3F, 0xF8, 0, 0, 0, 0, 0, 0});
    Bytes b = encode(&o, DCM_BIG_EXPLICIT);
    EXPECT_EQ(b, big.bytes);
    // And the double reads back as the same number.
    DCM_Object back = nullptr;
    ASSERT_EQ(DCM_ImportStream(b.data(), uint32_t(b.size()), DCM_BIG_EXPLICIT, &back), DCM_NORMAL);
    double got = 0;
    std::memcpy(&got, find(back, DCM_MAKETAG(0x0018, 0x6028))->element.value, 8);
    EXPECT_EQ(got, 1.5);
    // The blob was read back as UN this time, and it must still give the same bytes on a second
    // export.
    EXPECT_EQ(encode(&back, DCM_BIG_EXPLICIT), b);
    DCM_CloseObject(&back);
}

// The length is no multiple of the 4-byte tag size. The two bytes left over must be neither
// dropped nor swapped differently on the way in and out, so the export has to match the input
// exactly.
TEST_F(Encode, MalformedBinaryValuesSurviveARoundTrip) {
    // An AT value of 6 bytes: one tag and half of another.
    Writer w;
    w.big = true;
    w.tag(0x0009, 0x1001).text("AT").u16(6).u16(0x0010).u16(0x0020).u16(0x0030);
    DCM_Object o = nullptr;
    ASSERT_EQ(DCM_ImportStream(w.bytes.data(), uint32_t(w.bytes.size()), DCM_BIG_EXPLICIT, &o),
              DCM_NORMAL);
    EXPECT_EQ(encode(&o, DCM_BIG_EXPLICIT), w.bytes);
    DCM_CloseObject(&o);
}

} // namespace
