// Encapsulated Pixel Data delivered item by item.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "dcm/dcmprivate.h"
#include "support/command.h"
#include "support/process.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds encapsulated Pixel Data byte by byte and checks the exact sequence of calls that
// DCM_GetCompressedValue makes for it. The put functions and encapsulated make the value; open
// wraps it in a file and decodes that, while build plants it in a hand-made object that reads from
// memory or from a stream. deliver then runs the call under test with record as the callback,
// which fills calls_ for comparison with the expected list. The object may point into the
// fixture's stream_, so it has to be closed before those bytes change.
void put16(Bytes& b, uint16_t v, bool big) {
    if (big)
        b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    else
        b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
}

// Both the order of the halves and the order inside each half follow the flag: 12 becomes 00 00 00
// 0C in big endian and 0C 00 00 00 in little endian.
void put32(Bytes& b, uint32_t v, bool big) {
    if (big) {
        put16(b, uint16_t(v >> 16), true);
        put16(b, uint16_t(v), true);
    } else {
        put16(b, uint16_t(v), false);
        put16(b, uint16_t(v >> 16), false);
    }
}

// An item is an 8-byte header (tag FFFE,element and a 32-bit length) followed by the value. The
// value is copied as it stands, so numbers inside it must already be in the target byte order.
void putItem(Bytes& b, uint16_t element, const Bytes& value, bool big) {
    put16(b, 0xFFFE, big);
    put16(b, element, big);
    put32(b, static_cast<uint32_t>(value.size()), big);
    b.insert(b.end(), value.begin(), value.end());
}

// Offset table item, one item per fragment, sequence delimiter.
Bytes encapsulated(const std::vector<uint32_t>& table, const std::vector<Bytes>& fragments,
                   bool big) {
    Bytes entries, out;
    // Table entries count from the first byte after the table item to the header of a frame's
    // first fragment. They are the caller's figures and are not checked here, so a case can hold
    // any table.
    for (uint32_t v : table)
        put32(entries, v, big);
    putItem(out, 0xE000, entries, big);
    for (const Bytes& f : fragments)
        putItem(out, 0xE000, f, big);
    putItem(out, 0xE0DD, {}, big);
    return out;
}

// The offset table is expected as native 32-bit integers whatever the byte order of the source:
// the big endian file must give the same calls as the little endian one.
Bytes hostOrder(const std::vector<uint32_t>& values) {
    Bytes b(values.size() * 4);
    if (!values.empty()) std::memcpy(b.data(), values.data(), b.size());
    return b;
}

struct Call {
    Bytes data;
    int index, newFrame, last;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "{" << c.data.size() << " bytes, index " << c.index << ", new " << c.newFrame
              << ", last " << c.last << "}";
}

// Copies the bytes, because the buffer that deliver passes in can be filled again for the next
// piece. A length of 0 gives an empty vector.
void record(void* data, uint32_t length, int index, int newFrame, int last, void* ctx) {
    const auto* p = static_cast<const unsigned char*>(data);
    static_cast<std::vector<Call>*>(ctx)->push_back({Bytes(p, p + length), index, newFrame, last});
}

// The 4 bytes of this frame and its 8-byte item header put the second frame at offset 12, hence
// the table {0, 12} used with these two.
const Bytes kFrame1 = {'a', 'b', 'c', 'd'};
const Bytes kFrame2 = {'e', 'f', 'g', 'h', 'i', 'j'};

// Two frames, one fragment each: the table, both fragments, the delimiter
// item and the closing call.
const std::vector<Call> kTwoFrames = {
    {hostOrder({0, 12}), 0, 1, 0},
    {kFrame1, 1, 0, 0},
    {kFrame2, 2, 0, 0},
    {{}, 3, 0, 0},
    {{}, 4, 0, 1},
};

std::string writeTemp(const Bytes& bytes) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/dcm_compressed_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return name;
}

// An explicit VR file holding Bits Allocated and encapsulated Pixel Data.
Bytes explicitFile(const Bytes& pixels, bool big) {
    Bytes f;
    put16(f, 0x0028, big);
    put16(f, 0x0100, big);
    f.insert(f.end(), {'U', 'S'});
    put16(f, 2, big);
    put16(f, 8, big);
    put16(f, 0x7FE0, big);
    put16(f, 0x0010, big);
    // OB has two reserved bytes after the VR and then a 32-bit length, unlike US above with its
    // 16-bit length. 0xFFFFFFFF means undefined length: the sequence delimiter ends the value.
    f.insert(f.end(), {'O', 'B', 0, 0});
    put32(f, 0xFFFFFFFF, big);
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
}

struct MemoryStream {
    Bytes bytes;
    uint32_t position = 0;

    // Near the end it hands over what is left and still returns DCM_NORMAL, so only the count in
    // got tells the reader that the data ran short.
    static CONDITION read(void* ctx, void* buffer, uint32_t count, uint32_t* got) {
        auto* s = static_cast<MemoryStream*>(ctx);
        uint32_t left = static_cast<uint32_t>(s->bytes.size()) - s->position;
        *got = count < left ? count : left;
        std::memcpy(buffer, s->bytes.data() + s->position, *got);
        s->position += *got;
        return DCM_NORMAL;
    }
    static CONDITION seek(void* ctx, uint32_t offset, int whence) {
        auto* s = static_cast<MemoryStream*>(ctx);
        // whence 0 sets the position from the start; other values move on from the current one.
        // Standing exactly at the end is allowed.
        s->position = whence == 0 ? offset : s->position + offset;
        return s->position <= s->bytes.size() ? DCM_NORMAL : DCM_FILE_ACCESS_FAILED;
    }
};

class CompressedTest : public ::testing::Test {
  protected:
    void SetUp() override { COND_PopCondition(1); }
    // Tests with several cases also call this by hand between cases, and the framework calls it
    // once more at the end. The null check covers the first round, when no object exists yet.
    // Closing comes before build replaces stream_.bytes, which the element may point into.
    void TearDown() override {
        if (object_ != nullptr) DCM_CloseObject(&object_);
        if (!file_.empty()) unlink(file_.c_str());
        COND_PopCondition(1);
    }

    void open(const Bytes& pixels, bool big) {
        file_ = writeTemp(explicitFile(pixels, big));
        ASSERT_EQ(
            DCM_OpenFile(file_.c_str(), big ? DCM_BIG_EXPLICIT : DCM_LITTLE_EXPLICIT, &object_),
            DCM_NORMAL);
    }

    // Pixel Data as a decoder leaves it, without a file: in memory (value
    // set) or in a caller stream (value null).
    void build(const Bytes& pixels, bool inMemory) {
        ASSERT_EQ(DCM_CreateObject(&object_, DCM_NO_GROUP_LENGTH), DCM_NORMAL);
        // The lead of 10 bytes makes the offset matter: the stream starts at position 0, so
        // delivery has to seek to fileOffset itself or it would read zeros as an item header.
        stream_.bytes = Bytes(10, 0); // the value starts at offset 10
        stream_.bytes.insert(stream_.bytes.end(), pixels.begin(), pixels.end());
        object_->streamContext = &stream_;
        object_->streamRead = MemoryStream::read;
        object_->streamSeek = MemoryStream::seek;
        ASSERT_EQ(PRV_FindCreateGroup(object_, 0x7FE0), DCM_NORMAL);
        // Relies on PRV_FindCreateGroup having just made the group the current node of the list,
        // so the two steps belong together.
        auto* group = static_cast<DCM_GroupItem*>(LST_Current(&object_->groups));
        DCM_ElementSpec spec{};
        spec.tag = DCM_PIXEL_DATA;
        spec.representation = DCM_OB;
        spec.length = 0xFFFFFFFF;
        PRV_Element owned;
        ASSERT_EQ(PRV_NewElementItem(&spec, false, &owned), DCM_NORMAL);
        // The list takes over the item here; without release, owned would free it at the end of
        // this function while the group still links to it.
        DCM_ElementItem* item = owned.release();
        item->fileOffset = 10;
        // The element's length says only "undefined", so the real extent of the value, delimiter
        // included, is given here.
        item->consumedLength = static_cast<uint32_t>(pixels.size());
        // Borrowed memory: the pointer goes stale if stream_.bytes is resized or reassigned while
        // the object is in use.
        if (inMemory) item->element.value = stream_.bytes.data() + 10;
        LST_Enqueue(&group->elements, item);
    }

    CONDITION deliver(uint32_t bufferLength) {
        calls_.clear();
        buffer_.assign(bufferLength, 0);
        return DCM_GetCompressedValue(&object_, DCM_PIXEL_DATA, buffer_.data(), bufferLength,
                                      record, &calls_);
    }

    DCM_Object object_ = nullptr;
    std::string file_;
    MemoryStream stream_;
    Bytes buffer_;
    std::vector<Call> calls_;
};

TEST_F(CompressedTest, TwoFramesFromEverySource) {
    const Bytes little = encapsulated({0, 12}, {kFrame1, kFrame2}, false);
    const Bytes big = encapsulated({0, 12}, {kFrame1, kFrame2}, true);
    struct Case {
        const char* name;
        int source; // 0 decoded file, 1 caller stream, 2 memory
        bool big;
    };
    const Case cases[] = {{"file", 0, false},
                          {"big endian file", 0, true},
                          {"stream", 1, false},
                          {"memory", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.source == 0)
            open(c.big ? big : little, c.big);
        else
            build(little, c.source == 2);
        // An ASSERT inside open or build leaves only that helper, so the test has to stop here
        // itself before it uses a half-built object.
        if (HasFatalFailure()) return;
        EXPECT_EQ(deliver(64), DCM_NORMAL);
        EXPECT_EQ(calls_, kTwoFrames);
    }
}

// Items of the Pixel Data as dcmdump lists them with full values.
std::vector<Bytes> dcmdumpItems(const std::string& text) {
    std::vector<Bytes> items;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("(fffe,e000) pi ");
        if (at == std::string::npos) continue;
        // The 15 skipped characters are the search text itself. From there to the next blank stand
        // hex bytes split by backslashes, so 0a\0b gives the bytes 10 and 11. The delimiter has
        // tag (fffe,e0dd) and is not picked up.
        std::istringstream hex(line.substr(at + 15, line.find(' ', at + 15) - at - 15));
        Bytes item;
        for (std::string byte; std::getline(hex, byte, '\\');)
            item.push_back(static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
        items.push_back(item);
    }
    return items;
}

// A two-frame RLE image written by DCMTK: offset table, one fragment per frame.
TEST_F(CompressedTest, TwoFrameFileFromDcmtk) {
    for (const char* tool : {"dump2dcm", "dcmcrle", "dcmdump"})
        if (!ldtest::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = ldtest::makeTempDir("compressed");
    // Two frames of 4 by 4 one-byte pixels need 32 values: 01 to 10 hex for the first, sixteen
    // times 11 for the second, so the fragments differ. The temporary stream closes at the end of
    // this statement, before dump2dcm reads the file.
    std::ofstream(dir + "/two.dump") << "(0002,0010) UI [1.2.840.10008.1.2.1]\n"
                                        "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                                        "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.9.1]\n"
                                        "(0028,0002) US 1\n"
                                        "(0028,0004) CS [MONOCHROME2]\n"
                                        "(0028,0008) IS [2]\n"
                                        "(0028,0010) US 4\n"
                                        "(0028,0011) US 4\n"
                                        "(0028,0100) US 8\n"
                                        "(0028,0101) US 8\n"
                                        "(0028,0102) US 7\n"
                                        "(0028,0103) US 0\n"
                                        "(7fe0,0010) OB 01\\02\\03\\04\\05\\06\\07\\08\\09\\0a\\0b"
                                        "\\0c\\0d\\0e\\0f\\10\\11\\11\\11\\11\\11\\11\\11\\11\\11"
                                        "\\11\\11\\11\\11\\11\\11\\11\n";
    const std::string plain = dir + "/two.dcm", rle = dir + "/two_rle.dcm";
    auto made = ldtest::runCommand({"dump2dcm", "+te", dir + "/two.dump", plain});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    made = ldtest::runCommand({"dcmcrle", plain, rle});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // +L prints long values in full. An RLE fragment starts with a 64-byte header, so a shortened
    // listing could not be compared byte for byte.
    auto dumped = ldtest::runCommand({"dcmdump", "+L", "+P", "7fe0,0010", rle});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
    const std::vector<Bytes> items = dcmdumpItems(dumped.out);
    // The offset table and one fragment per frame. This must be an ASSERT, as items[0] to items[2]
    // are read below.
    ASSERT_EQ(items.size(), 3u) << dumped.out;

    ASSERT_EQ(DCM_OpenFile(rle.c_str(), DCM_PART10_FILE, &object_), DCM_NORMAL);
    EXPECT_EQ(deliver(4096), DCM_NORMAL);
    const std::vector<Call> expected = {
        {items[0], 0, 1, 0}, {items[1], 1, 0, 0}, {items[2], 2, 0, 0}, {{}, 3, 0, 0}, {{}, 4, 0, 1},
    };
    EXPECT_EQ(calls_, expected);
}

// In the first case a and b take 8 + 2 bytes each, so c starts at 20, the table's second entry.
// Counting items would give c index 3; the table makes it 2 and newFrame is set. With one fragment
// per frame both ways agree and newFrame stays 0. An empty table causes no call, yet fragments
// still start at index 1.
TEST_F(CompressedTest, FrameIndexFollowsTheOffsetTable) {
    const Bytes a = {1, 2}, b = {3, 4}, c = {5, 6, 7, 8, 9, 10};
    struct Case {
        const char* name;
        Bytes pixels;
        // Limits fragments, not the table: with 4 bytes, the 6 bytes of c come as 4 and 2 under
        // one index, while the 8-byte table still arrives in a single call.
        uint32_t buffer;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {"two fragments in the first frame",
         encapsulated({0, 20}, {a, b, c}, false),
         64,
         {{hostOrder({0, 20}), 0, 1, 0},
          {a, 1, 0, 0},
          {b, 2, 0, 0},
          {c, 2, 1, 0}, // back to frame 2 by the table: a new frame
          {{}, 3, 0, 0},
          {{}, 4, 0, 1}}},
        {"empty offset table",
         encapsulated({}, {a, c}, false),
         64,
         {{a, 1, 0, 0}, {c, 2, 0, 0}, {{}, 3, 0, 0}, {{}, 4, 0, 1}}},
        {"buffer smaller than a fragment",
         encapsulated({0, 10}, {a, c}, false),
         4,
         {{hostOrder({0, 10}), 0, 1, 0},
          {a, 1, 0, 0},
          {{5, 6, 7, 8}, 2, 0, 0},
          {{9, 10}, 2, 0, 0},
          {{}, 3, 0, 0},
          {{}, 4, 0, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        build(k.pixels, true);
        EXPECT_EQ(deliver(k.buffer), DCM_NORMAL);
        EXPECT_EQ(calls_, k.calls);
    }
}

TEST_F(CompressedTest, MalformedItemsStopWithACondition) {
    Bytes overlong = encapsulated({}, {kFrame1}, false);
    // The empty table item fills bytes 0 to 7 and the fragment's tag 8 to 11, so byte 12 is the
    // low byte of its length. Only 12 bytes follow the header, and none of them may be delivered.
    overlong[12] = 0x40; // first fragment claims 64 bytes
    Bytes cut = encapsulated({}, {kFrame1, kFrame2}, false);
    // Leaves 5 of the delimiter's 8 header bytes. Both fragments come before it, hence two calls.
    cut.erase(cut.end() - 3, cut.end()); // ends inside the delimiter item
    struct Case {
        const char* name;
        Bytes pixels;
        CONDITION expected;
        size_t delivered;
    };
    const Case cases[] = {
        {"item longer than the value", overlong, DCM_ELEMENT_TOO_LONG, 0},
        {"value ends inside an item header", cut, DCM_ILLEGAL_STREAM_LENGTH, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        build(c.pixels, true);
        EXPECT_EQ(deliver(64), c.expected);
        EXPECT_EQ(calls_.size(), c.delivered) << "items before the fault stay delivered";
        // The closing call marks a complete value, so a failed delivery must not end with last
        // set.
        EXPECT_FALSE(calls_.empty() ? false : calls_.back().last);
    }
}

// The file is shortened only after opening, so decoding succeeds and the failure comes from the
// read during delivery. The table and the first frame have been handed over by then.
TEST_F(CompressedTest, ShortReadFromTheFile) {
    open(encapsulated({0, 12}, {kFrame1, kFrame2}, false), false);
    ASSERT_EQ(truncate(file_.c_str(), 12 + 8 + 8 + 8 + 4 + 8 + 2), 0); // inside frame 2
    EXPECT_EQ(deliver(64), DCM_FILE_ACCESS_FAILED);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1], kTwoFrames[1]);
    CONDITION top = 0;
    char text[512];
    COND_TopCondition(&top, text, sizeof text);
    EXPECT_EQ(std::string(text),
              "DCM failed to access file: " + file_ + " in DCM_GetCompressedValue");
}

TEST_F(CompressedTest, RefusedArguments) {
    build(encapsulated({}, {kFrame1}, false), true);
    EXPECT_EQ(deliver(0), DCM_EXPORT_BUFFER_TOO_SHORT);
    EXPECT_EQ(DCM_GetCompressedValue(&object_, DCM_MAKETAG(0x0028, 0x0010), buffer_.data(), 4,
                                     record, &calls_),
              DCM_ELEMENT_NOT_FOUND);
    // deliver cleared the list on entry, so this covers both refusals above: neither reached the
    // callback.
    EXPECT_TRUE(calls_.empty());
    DCM_Object none = nullptr;
    EXPECT_EQ(DCM_GetCompressedValue(&none, DCM_PIXEL_DATA, buffer_.data(), 4, record, &calls_),
              DCM_NULL_OBJECT);
}

} // namespace
