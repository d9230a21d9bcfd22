// Getting values out: piecewise, at offsets, by descriptor arrays, by scan,
// and from values left in a file or a caller's stream.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dcm/dcmprivate.h"
#include "dcm_test_util.h"

using namespace dcmtest;

namespace {

// Covers the ways a value leaves an object: in pieces, from an offset, through arrays of
// descriptors, as allocated text, and during a scan with a callback. ValuesTest starts from two
// text elements held in memory. StoredValueTest builds a Pixel Data element without a value in
// memory, just a length, a byte order and a file offset, and each of its tests then attaches a
// source: a descriptor, stream functions or a caller's buffer. Errors are checked twice, by the
// returned condition and by what is left on the shared condition stack, which is why the fixtures
// clear that stack before and after each test.
constexpr DCM_Tag PATIENT_NAME = DCM_MAKETAG(0x0010, 0x0010);
constexpr DCM_Tag PATIENT_ID = DCM_MAKETAG(0x0010, 0x0020);
constexpr DCM_Tag BIRTH_DATE = DCM_MAKETAG(0x0010, 0x0030);

// The name has an odd length of 5 and the ID an even length of 10, so both a padded and an
// unpadded value are at hand.
class ValuesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clearConditions();
        add(text(PATIENT_NAME, DCM_PN, "Smith"));
        add(text(PATIENT_ID, DCM_LO, "0123456789"));
    }
    void TearDown() override { clearConditions(); }
    // Takes the descriptor by value so that temporaries can be passed, although DCM_AddElement
    // wants an address.
    void add(DCM_ElementSpec e) { ASSERT_EQ(DCM_AddElement(&obj, &e), DCM_NORMAL); }
    Object obj;
};

TEST_F(ValuesTest, GetElementValueReadsPieceByPiece) {
    char buf[4] = {};
    DCM_ElementSpec e = spec(PATIENT_ID, DCM_LO, buf, sizeof buf);
    // The offset is the whole memory of the read: the call moves it forward, and the caller hands
    // it back unchanged for the next piece.
    uint32_t offset = 0, got = 0;
    const struct {
        CONDITION cond;
        uint32_t got, offset;
        // Ten bytes through a buffer of four come as 4, 4 and 2, and the offset runs 4, 8, 10. The
        // condition turns normal with the piece that reaches the end.
        const char* bytes;
    } steps[] = {
        {DCM_GET_INCOMPLETE, 4, 4, "0123"},
        {DCM_GET_INCOMPLETE, 4, 8, "4567"},
        {DCM_NORMAL, 2, 10, "89"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(DCM_GetElementValue(&obj, &e, &got, &offset), s.cond);
        EXPECT_EQ(got, s.got);
        EXPECT_EQ(offset, s.offset);
        // No NUL is counted on here, so got decides how much of buf is valid; after the last piece
        // that is two bytes.
        EXPECT_EQ(std::string(buf, got), s.bytes);
    }
    EXPECT_TRUE(conditionStack().empty()); // incomplete is never pushed

    // One past the end of the ten bytes is outside the value and is refused, not answered with an
    // empty piece.
    offset = 11;
    EXPECT_EQ(DCM_GetElementValue(&obj, &e, &got, &offset), DCM_ILLEGAL_CONTEXT);
    DCM_ElementSpec missing = spec(BIRTH_DATE, DCM_DA, buf, sizeof buf);
    // Back to a valid offset, so that the absent element is the only reason for the failure.
    offset = 0;
    EXPECT_EQ(DCM_GetElementValue(&obj, &missing, &got, &offset), DCM_ELEMENT_NOT_FOUND);
    EXPECT_EQ(topText(), "Requested element (10 30) not found in DCM_GetElementValue");
}

TEST_F(ValuesTest, GetElementValueOffsetCopiesExactlyOrRefuses) {
    char buf[16] = {};
    DCM_ElementSpec e = spec(PATIENT_ID, DCM_LO, buf, 4);
    // Unlike the piecewise read, a length shorter than the rest of the value is a complete success
    // here: bytes 2 to 5 of ten.
    EXPECT_EQ(DCM_GetElementValueOffset(&obj, &e, 2), DCM_NORMAL);
    EXPECT_EQ(std::string(buf, 4), "2345");
    e.length = 4;
    EXPECT_EQ(DCM_GetElementValueOffset(&obj, &e, 6), DCM_NORMAL);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // 4 + 8 is 12, more than the ten bytes stored, although the offset alone would be fine.
    e.length = 8;
    EXPECT_EQ(DCM_GetElementValueOffset(&obj, &e, 4), DCM_OFFSET_LENGTH_TOO_LARGE);
    EXPECT_EQ(topText(),
              "DCM Combination of offset, length (4 8) is longer than element length (10) in "
              "DCM_GetElementValueOffset");
    // Here the offset by itself is past the end, which has its own condition.
    EXPECT_EQ(DCM_GetElementValueOffset(&obj, &e, 12), DCM_OFFSET_TOO_LARGE);
    // In 32 bits 0xFFFFFFF8 + 9 comes to 1, which would look well inside ten bytes.
    e.length = 0xFFFFFFF8; // offset + length must not wrap around
    EXPECT_EQ(DCM_GetElementValueOffset(&obj, &e, 9), DCM_OFFSET_LENGTH_TOO_LARGE);
}

TEST_F(ValuesTest, ParseObjectTerminatesTrimsAndFlagsOptionals) {
    // Pushed beforehand to show that parsing leaves older conditions alone, even when an optional
    // element is absent.
    COND_PushCondition(DCM_GENERAL_WARNING, "earlier text");
    // Each buffer is one byte larger than the length in its descriptor, because text gets a NUL
    // behind the value.
    char name[65], date[9] = "unset", id[11] = {};
    // Filled with x so that the name can compare equal only if the call writes the terminator
    // itself.
    std::memset(name, 'x', sizeof name);
    uint32_t flags = 0;
    DCM_ElementSpec required = spec(PATIENT_NAME, DCM_PN, name, 64);
    // Each entry pairs a descriptor with a bit and the word to set it in; both entries share one
    // word.
    DCM_FlaggedElement optional[] = {
        {spec(BIRTH_DATE, DCM_DA, date, 8), 0x1, &flags},
        {spec(PATIENT_ID, DCM_LO, id, 10), 0x2, &flags},
    };
    int count = -1;
    ASSERT_EQ(DCM_ParseObject(&obj, &required, 1, optional, 2, &count), DCM_NORMAL);
    EXPECT_STREQ(name, "Smith");
    EXPECT_STREQ(id, "0123456789"); // a full buffer gets its NUL at length
    EXPECT_STREQ(date, "unset");
    // The birth date is absent, so its bit 0x1 stays clear and its buffer keeps the old text.
    EXPECT_EQ(flags, 0x2u);
    // One required and one optional element were found.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(conditionStack(), std::vector<CONDITION>{DCM_GENERAL_WARNING});

    // A value longer than an optional buffer counts as absent; as required it fails, unpushed.
    DCM_FlaggedElement small = {spec(PATIENT_ID, DCM_LO, id, 4), 0x4, &flags};
    ASSERT_EQ(DCM_ParseObject(&obj, nullptr, 0, &small, 1, &count), DCM_NORMAL);
    EXPECT_EQ(count, 0);
    // The bit from the earlier call is still there and 0x4 was not added: the call sets bits but
    // does not reset the word.
    EXPECT_EQ(flags, 0x2u);
    // The same descriptor, now required. The null count pointer shows that a caller may do without
    // the count.
    EXPECT_EQ(DCM_ParseObject(&obj, &small.e, 1, nullptr, 0, nullptr), DCM_GET_INCOMPLETE);
    EXPECT_EQ(conditionStack(), std::vector<CONDITION>{DCM_GENERAL_WARNING});

    DCM_ElementSpec absent = spec(BIRTH_DATE, DCM_DA, date, 8);
    EXPECT_EQ(DCM_ParseObject(&obj, &absent, 1, nullptr, 0, nullptr), DCM_ELEMENT_NOT_FOUND);
}

TEST_F(ValuesTest, ParseWritesTheTerminatorJustPastTheValue) {
    // Exactly length + 1 bytes: the sanitizer build catches a write beyond.
    char* exact = static_cast<char*>(std::calloc(6, 1));
    // The length given is 5 while 6 bytes are allocated: the descriptor states the room for the
    // value, and the caller must provide the extra byte for the NUL.
    DCM_ElementSpec e = spec(PATIENT_NAME, DCM_PN, exact, 5);
    EXPECT_EQ(DCM_ParseObject(&obj, &e, 1, nullptr, 0, nullptr), DCM_NORMAL);
    EXPECT_STREQ(exact, "Smith");
    std::free(exact);

    uint16_t rows = 512; // binary values get no terminator
    add(spec(DCM_MAKETAG(0x0028, 0x0010), DCM_US, &rows, 2));
    // The third byte lies outside the stated length and acts as a tripwire for a terminator.
    unsigned char us[3] = {0xAA, 0xAA, 0xAA};
    DCM_ElementSpec b = spec(DCM_MAKETAG(0x0028, 0x0010), DCM_US, us, 2);
    EXPECT_EQ(DCM_ParseObject(&obj, &b, 1, nullptr, 0, nullptr), DCM_NORMAL);
    // 512 is 0x0200, read here low byte first as 0x00 and 0x02, so the check assumes a
    // little-endian host.
    EXPECT_EQ(us[0] | us[1] << 8, 512);
    EXPECT_EQ(us[2], 0xAA);
}

TEST_F(ValuesTest, SizeVmAndValueText) {
    uint32_t length = 0;
    ASSERT_EQ(DCM_GetElementSize(&obj, PATIENT_NAME, &length), DCM_NORMAL);
    EXPECT_EQ(length, 5u); // not the padded 6
    DCM_ElementSpec vm;
    ASSERT_EQ(DCM_GetElementVM(&obj, PATIENT_NAME, &vm), DCM_NORMAL);
    // The call describes the element without giving out its data, so the value pointer comes back
    // null.
    EXPECT_EQ(vm.value, nullptr);
    EXPECT_EQ(vm.representation, DCM_PN);
    EXPECT_EQ(vm.multiplicity, 1u);
    EXPECT_STREQ(vm.description, "PAT Patient Name");

    char* t = DCM_GetValueText(&obj, PATIENT_NAME);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "Smith");
    // The text is a separate allocation that the caller frees.
    std::free(t);

    // Failing to find a text empties the whole stack, including conditions pushed earlier. That
    // differs from DCM_ParseObject, which keeps them.
    COND_PushCondition(DCM_GENERAL_WARNING, "pushed before");
    EXPECT_EQ(DCM_GetValueText(&obj, BIRTH_DATE), nullptr);
    EXPECT_TRUE(conditionStack().empty());
}

TEST_F(ValuesTest, SequenceValuesAreRefused) {
    // The value of a sequence is a list, not bytes, so copying it into a character buffer would
    // make no sense.
    DCM_ElementSpec seq = spec(DCM_MAKETAG(0x0008, 0x1115), DCM_SQ, LST_Create(), 0);
    add(seq);
    char buf[8] = {};
    DCM_ElementSpec e = spec(DCM_MAKETAG(0x0008, 0x1115), DCM_SQ, buf, sizeof buf);
    // got may stay uninitialised because the refused call's result is not read.
    uint32_t got, offset = 0;
    EXPECT_EQ(DCM_GetElementValue(&obj, &e, &got, &offset), DCM_SEQUENCE_VALUE_REFUSED);
    EXPECT_EQ(topText(),
              "DCM Cannot retrieve value of element with SQ representation (00081115) in "
              "(DCM_GetElementValue)");
    EXPECT_EQ(DCM_GetValueText(&obj, DCM_MAKETAG(0x0008, 0x1115)), nullptr);
}

// Context for scanCallback: it collects the tags handed on and holds the answer the callback
// gives, so a test can choose between going on and stopping.
struct ScanLog {
    std::vector<DCM_Tag> tags;
    CONDITION answer = DCM_NORMAL;
};

CONDITION scanCallback(const DCM_ElementSpec* e, void* ctx) {
    auto* log = static_cast<ScanLog*>(ctx);
    // Notes the tag before answering, so the element at which a scan is stopped is logged too.
    log->tags.push_back(e->tag);
    return log->answer;
}

TEST_F(ValuesTest, ScanParseFillsKnownAndHandsOnTheRest) {
    Object five(DCM_NO_GROUP_LENGTH);
    const DCM_Tag tags[] = {DCM_MAKETAG(0x0008, 0x0020), DCM_MAKETAG(0x0008, 0x0050), PATIENT_NAME,
                            PATIENT_ID, DCM_MAKETAG(0x0020, 0x000D)};
    for (DCM_Tag t : tags) {
        // Every element gets the same text with two trailing spaces, which the wanted fields must
        // lose.
        DCM_ElementSpec e = spec(t, DCM_UK, "AB  ", 4);
        ASSERT_EQ(DCM_AddElement(&five, &e), DCM_NORMAL);
    }
    char name[8] = {}, id[8] = {};
    uint32_t flags = 0;
    // Listed with the ID before the name, the reverse of their order in the object, so matching
    // has to go by tag.
    DCM_FlaggedElement wanted[] = {
        {spec(PATIENT_ID, DCM_LO, id, 7), 0x10, &flags},
        {spec(PATIENT_NAME, DCM_PN, name, 7), 0x20, &flags},
    };
    ScanLog log;
    EXPECT_EQ(DCM_ScanParseObject(&five, nullptr, 0, wanted, 2, scanCallback, &log), DCM_NORMAL);
    // Two elements before the wanted ones and one after them reach the callback, in tag order; the
    // filled ones do not.
    EXPECT_EQ(log.tags, (std::vector<DCM_Tag>{tags[0], tags[1], tags[4]}));
    EXPECT_EQ(flags, 0x30u);
    EXPECT_STREQ(name, "AB");
    EXPECT_STREQ(id, "AB");

    ScanLog stop;
    stop.answer = DCM_GENERAL_WARNING;
    EXPECT_EQ(DCM_ScanParseObject(&five, nullptr, 0, wanted, 2, scanCallback, &stop), DCM_NORMAL);
    // An answer other than normal ends the scan after the first element, yet the scan itself still
    // reports success.
    EXPECT_EQ(stop.tags, std::vector<DCM_Tag>{tags[0]});
}

// Pixel Data left in a file or stream, as the decoder leaves it, set up by hand.
class StoredValueTest : public ::testing::Test {
  protected:
    // Four 16-bit values, big endian, behind 6 bytes of something else.
    static constexpr unsigned char bytes[] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x01,
                                              0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

    void SetUp() override {
        clearConditions();
        uint16_t bits = 16;
        DCM_ElementSpec b = spec(DCM_MAKETAG(0x0028, 0x0100), DCM_US, &bits, 2);
        ASSERT_EQ(DCM_AddElement(&obj, &b), DCM_NORMAL);
        // The element has a length of 8 but no value pointer, the state that makes the getters
        // look for the bytes elsewhere.
        DCM_ElementSpec pixels = spec(DCM_PIXEL_DATA, DCM_OW, nullptr, 8);
        PRV_Element owned;
        ASSERT_EQ(PRV_NewElementItem(&pixels, false, &owned), DCM_NORMAL);
        // Ownership passes from the smart pointer to the raw one, and on to the group's list when
        // the item is enqueued below.
        DCM_ElementItem* item = owned.release();
        item->byteOrder = DCM_ORDER_BIG;
        // Skips the six 0xEE bytes, so any of them in a result shows a read from the wrong place.
        item->fileOffset = 6;
        // The group has to exist before it can be looked up; enqueuing directly bypasses
        // DCM_AddElement and keeps the prepared item as it is.
        ASSERT_EQ(PRV_FindCreateGroup(obj.handle, 0x7FE0), DCM_NORMAL);
        DCM_GroupItem* g = PRV_FindGroup(obj.handle, 0x7FE0);
        ASSERT_EQ(LST_Enqueue(&g->elements, item), LST_NORMAL);
    }
    void TearDown() override { clearConditions(); }

    std::vector<unsigned char> getAll(CONDITION expected = DCM_NORMAL) {
        std::vector<unsigned char> out(8);
        DCM_ElementSpec e = spec(DCM_PIXEL_DATA, DCM_OW, out.data(), 8);
        uint32_t got = 0, offset = 0;
        // A fatal assertion cannot be used in a function that returns a value, so a mismatch is
        // recorded and the bytes are still returned.
        EXPECT_EQ(DCM_GetElementValue(&obj, &e, &got, &offset), expected);
        // Cut to the number reported, so a short read cannot pass for a full one in a comparison.
        out.resize(got);
        return out;
    }
    Object obj;
};

// The stored values with each pair of bytes exchanged: 01 02 becomes 02 01. This is the order of a
// little-endian host.
const std::vector<unsigned char> hostOrder = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07};

// A chunk of 3 cuts through a 16-bit value: eight bytes arrive as 3, 3 and 2. The reader has to
// gather pieces, and may not swap each piece by itself.
struct MemoryStream {
    const unsigned char* data;
    uint32_t size;
    uint32_t position = 0;
    uint32_t chunk = 3; // hands bytes over a few at a time
};

CONDITION streamSeek(void* ctx, uint32_t offset, int whence) {
    auto* s = static_cast<MemoryStream*>(ctx);
    // Zero means from the start; any other whence counts from the current position.
    s->position = whence == 0 ? offset : s->position + offset;
    return DCM_NORMAL;
}

CONDITION streamRead(void* ctx, void* buffer, uint32_t count, uint32_t* got) {
    auto* s = static_cast<MemoryStream*>(ctx);
    // The test guards the unsigned subtraction, which would wrap to a huge number if the position
    // were beyond the end.
    uint32_t left = s->position < s->size ? s->size - s->position : 0;
    *got = std::min({count, left, s->chunk});
    std::memcpy(buffer, s->data + s->position, *got);
    s->position += *got;
    // The end of the data is reported as success with a count of zero, so the reader must take
    // that as the end and not ask forever.
    return DCM_NORMAL;
}

TEST_F(StoredValueTest, ReadThroughTheFileAndSwappedToHostOrder) {
    // A writable array, because mkstemp replaces the six X characters in place.
    char path[] = "/tmp/dcm_values_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    obj.handle->fd = fd; // closed by DCM_CloseObject
    // The name is set for the error text checked below; the reading goes through the descriptor.
    std::strcpy(obj.handle->fileName, path);
    EXPECT_EQ(getAll(), hostOrder);

    unsigned char piece[4];
    DCM_ElementSpec e = spec(DCM_PIXEL_DATA, DCM_OW, piece, 4);
    // Offset 4 in the value is byte 10 of the file, where 05 06 07 08 stand. The swap applies to a
    // partial read as well.
    ASSERT_EQ(DCM_GetElementValueOffset(&obj, &e, 4), DCM_NORMAL);
    EXPECT_EQ(std::vector<unsigned char>(piece, piece + 4),
              (std::vector<unsigned char>{0x06, 0x05, 0x08, 0x07}));

    // Ten bytes leave 6 to skip and 4 of the 8 value bytes.
    ASSERT_EQ(ftruncate(fd, 10), 0); // the file lost its tail
    getAll(DCM_FILE_ACCESS_FAILED);
    EXPECT_EQ(topText(),
              std::string("DCM failed to access file: ") + path + " in DCM_GetElementValue");
    unlink(path);
}

TEST_F(StoredValueTest, ReadThroughTheStreamFunctions) {
    MemoryStream stream{bytes, sizeof bytes};
    obj.handle->streamContext = &stream;
    obj.handle->streamRead = streamRead;
    obj.handle->streamSeek = streamSeek;
    EXPECT_EQ(getAll(), hostOrder);

    // The element in the object still says 16 bits; the field in the handle is what decides about
    // swapping.
    obj.handle->bitsAllocated = 8; // 8-bit Pixel Data keeps its bytes
    EXPECT_EQ(getAll(), std::vector<unsigned char>(bytes + 6, bytes + 14));

    // Six of the eight bytes remain, so two chunks succeed and the third read returns nothing.
    stream.size = 12;
    getAll(DCM_FILE_ACCESS_FAILED);
    // The double space is where the file name would be; a stream has none.
    EXPECT_EQ(topText(), "DCM failed to access file:  in DCM_GetElementValue");
}

// Pixel Data imported from a big-endian buffer points into it, in the buffer's order.
TEST_F(StoredValueTest, ValueInACallersBufferIsSwappedToo) {
    unsigned char imported[8];
    std::memcpy(imported, bytes + 6, 8);
    // With a value pointer set, the bytes come from memory and the file offset of 6 plays no part:
    // the buffer begins with the first value.
    PRV_FindElement(obj.handle, DCM_PIXEL_DATA)->element.value = imported;
    EXPECT_EQ(getAll(), hostOrder);
    EXPECT_EQ(imported[0], 0x01); // the buffer itself is left alone
}

} // namespace
