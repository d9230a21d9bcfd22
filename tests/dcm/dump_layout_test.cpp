// The buffered dump against the printf-per-field dump it replaced, kept here
// as the reference: the same object must give the same bytes, for every
// representation, cut and listed values, nesting, prefixes and levels.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dcm/dcmprivate.h"
#include "dcm/dumptext.h"
#include "dcm_test_util.h"

using namespace dcmtest;

namespace {

// ---- the reference: one printf per field, into a string
struct Ref {
    std::string out;
    // vsnprintf returns the length it wanted, not the length it stored, so one call must produce
    // fewer than 512 characters for the append to stay inside text. The values and prefixes passed
    // in are cut to 127 first. The attribute counts the hidden this as argument 1, hence 2 and 3.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        out.append(text, size_t(n));
    }
};

void refBinaryValues(Ref& r, const void* value, DCM_Vr vr, uint32_t count, long level) {
    // The smaller of count and level wins, so 18 values at level 9 list 9, and at level 1000 list
    // 18. Zero, negative and one all return without output, since the caller has already printed
    // the first value.
    long n = std::min<long>(count, level);
    if (n <= 1) return;
    // A code can share a numeric dump form without being one of these four. It then gets its first
    // value printed but no list.
    if (vr != DCM_SL && vr != DCM_UL && vr != DCM_SS && vr != DCM_US) return;
    const auto* p = static_cast<const unsigned char*>(value);
    for (long i = 0; i < n; i++) {
        int v = 0;
        if (vr == DCM_SL || vr == DCM_UL) {
            int32_t x;
            std::memcpy(&x, p + 4 * i, 4);
            // UL goes through the same signed read as SL, so 0xFFFFFFFF is listed as -1.
            v = x;
        } else if (vr == DCM_SS) {
            int16_t x;
            std::memcpy(&x, p + 2 * i, 2);
            v = x;
        } else {
            uint16_t x;
            std::memcpy(&x, p + 2 * i, 2);
            v = x;
        }
        r.printf("%7d ", v);
        // The row break and the closing newline are independent. Nine values give a row of eight
        // and a row of one, while exactly eight give one row followed by a blank line.
        if ((i + 1) % 8 == 0) r.printf("\n");
    }
    r.printf("\n");
}

// Declared ahead because refValue and refObject call each other, once per level of sequence
// nesting.
void refObject(Ref& r, DCM_ObjectRecord* obj, long level, const std::string& prefix, bool indented);

void refValue(Ref& r, const DCM_ElementSpec& e, long level, const std::string& prefix,
              bool indented) {
    const PRV_VrProperties* row = PRV_Vr(e.representation);
    // A representation without a table row is dumped in the "other" form.
    const PRV_VrDump form = row != nullptr ? row->dump : PRV_VrDump::other;
    // Sequences are handled before the null check below, so one without items still prints its
    // opening and closing lines instead of "Data on disk".
    if (form == PRV_VrDump::sequence) {
        r.printf("SEQUENCE\n");
        r.printf("%sDCM Dump Sequence\n", prefix.c_str());
        // Each nesting level adds one space until the prefix reaches 127 characters. The
        // 126-character test prefix becomes 127 for the first level of items and stays at 127
        // below that.
        std::string inner = (prefix + " ").substr(0, 127);
        if (auto* items = static_cast<LST_List*>(e.value))
            for (auto* s = static_cast<DCM_SequenceItem*>(LST_Head(&items)); s != nullptr;
                 s = PRV_Next(s))
                refObject(r, s->object, level, indented ? inner : "", indented);
        r.printf("%sDCM Dump Sequence Complete\n", prefix.c_str());
        return;
    }
    if (e.value == nullptr) {
        r.printf("Data on disk\n");
        return;
    }
    switch (form) {
    case PRV_VrDump::text: {
        char text[128];
        // At most 127 bytes are copied, which leaves room for the terminator: the 128-byte test
        // value loses its last character. %s also ends the text at the first zero byte.
        uint32_t n = std::min<uint32_t>(e.length, 127);
        std::memcpy(text, e.value, n);
        text[n] = '\0';
        r.printf("%s\n", text);
        return;
    }
    case PRV_VrDump::u32: {
        // Starting from zero gives defined output when the value is shorter than four bytes. The
        // same bits are then shown twice: 0x80000000 prints as "80000000 -2147483648".
        uint32_t v = 0;
        std::memcpy(&v, e.value, std::min<uint32_t>(e.length, 4));
        r.printf("%8x %d\n", v, static_cast<int32_t>(v));
        if (level > 1) refBinaryValues(r, e.value, e.representation, e.length / 4, level);
        return;
    }
    case PRV_VrDump::s16:
    case PRV_VrDump::u16: {
        uint16_t raw = 0;
        std::memcpy(&raw, e.value, std::min<uint32_t>(e.length, 2));
        // The signed form is widened before the hex column is printed. Raw 0x8020 gives "ffff8020
        // -32736" as s16 but "8020 32800" as u16.
        int v = form == PRV_VrDump::s16 ? static_cast<int16_t>(raw) : raw;
        r.printf("%4x %d\n", static_cast<unsigned>(v), v);
        if (level > 1) refBinaryValues(r, e.value, e.representation, e.length / 2, level);
        return;
    }
    case PRV_VrDump::unimplemented:
        r.printf("Unimplemented\n");
        return;
    default:
        r.printf("Some unimplemented logic if here\n");
        return;
    }
}

void refObject(Ref& r, DCM_ObjectRecord* obj, long level, const std::string& prefix,
               bool indented) {
    static const char* const kTypes[] = {"UNKNOWN", "COMMAND", "IMAGE", "ELEMENT LIST"};
    const char* p = prefix.c_str();
    r.printf("\n%sDCM Dump Elements\n", p);
    // The bound keeps the index inside the four names. The fixture that sets the type to 77 takes
    // the other branch.
    r.printf("%sObject type: %s\n", p,
             obj->objectType < 4 ? kTypes[obj->objectType] : "Unknown (error)");
    r.printf("%sObject size: %ld\n", p, static_cast<long>(obj->objectSize));
    for (auto* g = static_cast<DCM_GroupItem*>(LST_Head(&obj->groups)); g != nullptr;
         g = PRV_Next(g)) {
        r.printf("%sGroup: %04x, Length: %8d\n", p, g->group, static_cast<int>(g->groupLength));
        for (auto* item = static_cast<DCM_ElementItem*>(LST_Head(&g->elements)); item != nullptr;
             item = PRV_Next(item)) {
            const DCM_ElementSpec& e = item->element;
            // The length is printed as signed, so 0x80000000 comes out as -2147483648, which is
            // wider than its eight-character column.
            r.printf("%s%04x %04x %8d ", p, DCM_TAG_GROUP(e.tag), DCM_TAG_ELEMENT(e.tag),
                     static_cast<int>(e.length));
            // 31 is a minimum width, not a limit. Shorter descriptions are padded on the left, and
            // one of 47 characters is printed whole and pushes the value to the right.
            r.printf("//%31s//", e.description);
            refValue(r, e, level, prefix, indented);
        }
    }
    r.printf("%sDCM Dump Elements Complete\n\n", p);
}

// A null prefix and an empty one differ once sequences nest. With null, items are printed without
// indentation at any depth, while with "" the first level of items gets one space.
std::string reference(DCM_Object object, long level, const char* prefix) {
    Ref r;
    std::string p = prefix != nullptr ? std::string(prefix).substr(0, 127) : "";
    refObject(r, object, level, p, prefix != nullptr);
    return r.out;
}

std::string dumped(DCM_Object* object, long level, const char* prefix) {
    // Text still waiting in stdout's buffer would otherwise land in the capture. The second flush
    // pushes the dump itself out before the capture is read.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    if (prefix != nullptr)
        DCM_DumpElementsIndented(object, level, prefix);
    else
        DCM_DumpElements(object, level);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// ---- objects with the values that have tripped dumps

std::vector<unsigned char> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

std::vector<unsigned char> counting(size_t n) {
    std::vector<unsigned char> v(n);
    // The bytes run 0x80, 0xA5, 0xCA, 0xEF, 0x14 and so on, wrapping at 256. The mix of set and
    // clear top bits yields both negative and positive numbers.
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(0x80 + 37 * i);
    return v;
}

void add(DCM_Object* obj, DCM_Tag tag, DCM_Vr vr, const std::vector<unsigned char>& value,
         const char* description = nullptr) {
    DCM_ElementSpec e = spec(tag, vr, value.data(), static_cast<uint32_t>(value.size()));
    if (description != nullptr)
        std::snprintf(e.description, sizeof e.description, "%s", description);
    EXPECT_EQ(DCM_AddElement(obj, &e), DCM_NORMAL) << std::hex << tag << " vr " << vr;
    COND_PopCondition(1);
}

// A private group with every code, each with the awkward values it takes
// (binary codes refuse lengths that are no multiple of their unit).
void everyRepresentation(DCM_Object* obj) {
    // Lengths 127 and 128 sit on either side of the text cut. Lengths 36, 68 and 72 hold 9, 17 and
    // 18 four-byte values, or twice as many two-byte ones, so lists end both inside and just past
    // a row of eight. Length 3 is a multiple of neither unit.
    const std::vector<std::vector<unsigned char>> values = {
        {},
        bytes("A"),
        bytes("AB\0CD"),
        bytes("caf\xc3\xa9\\\xff\x01"),
        std::vector<unsigned char>(127, 'x'),
        std::vector<unsigned char>(128, 'y'),
        std::vector<unsigned char>(300, 'z'),
        counting(3),
        counting(36),
        counting(68),
        counting(72),
    };
    uint16_t element = 0x1000;
    for (uint32_t vr = 0; vr <= 32; vr++) {
        // A sequence's value is a list of items, not raw bytes, so it cannot take these values.
        // The nested fixture covers it.
        if (vr == DCM_SQ) continue;
        int taken = 0;
        for (const auto& v : values) {
            // The element number advances even when the value is refused, so no tag is used twice.
            DCM_ElementSpec e = spec(DCM_MAKETAG(0x0029, element++), DCM_Vr(vr), v.data(),
                                     static_cast<uint32_t>(v.size()));
            taken += DCM_AddElement(obj, &e) == DCM_NORMAL;
            COND_PopCondition(1);
        }
        // Refusals are expected, but too many would quietly empty the fixture. With a unit of
        // eight bytes, only lengths 0, 128 and 72 of this list fit, which is just three.
        EXPECT_GE(taken, 3) << "vr " << vr;
    }
    // Code 40 lies beyond the range the loop covers.
    add(obj, DCM_MAKETAG(0x0029, element++), DCM_Vr(40), bytes("ab"));
}

// Items of a sequence, each holding a text and, down to depth, a sequence.
LST_List* items(int depth, int count) {
    // The inner lists always hold two items, so items(3, 2) builds 2 + 4 + 8 = 14 items in all. At
    // depth 1 the recursion stops and items carry no sequence.
    LST_List* list = LST_Create();
    for (int i = 0; i < count; i++) {
        DCM_Object item = nullptr;
        DCM_CreateObject(&item, 0);
        add(&item, DCM_MAKETAG(0x0008, 0x1150), DCM_UI, bytes("1.2.840.10008.5.1.4.1.1.7"));
        add(&item, DCM_MAKETAG(0x0008, 0x1155), DCM_UI, bytes(std::string(64, '9')));
        add(&item, DCM_MAKETAG(0x0028, 0x0010), DCM_US, {0x00, 0x02, 0xFF, 0xFF});
        if (depth > 1) {
            DCM_ElementSpec seq = spec(DCM_MAKETAG(0x0008, 0x1115), DCM_SQ, items(depth - 1, 2), 0);
            EXPECT_EQ(DCM_AddElement(&item, &seq), DCM_NORMAL);
        }
        auto* s = static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
        s->object = item;
        LST_Enqueue(&list, s);
    }
    return list;
}

void nested(DCM_Object* obj) {
    DCM_ElementSpec seq = spec(DCM_MAKETAG(0x0008, 0x1140), DCM_SQ, items(3, 2), 0);
    EXPECT_EQ(DCM_AddElement(obj, &seq), DCM_NORMAL);
    // An empty list, as opposed to items with content, must print the two frame lines with nothing
    // between them.
    DCM_ElementSpec none = spec(DCM_MAKETAG(0x0008, 0x1199), DCM_SQ, LST_Create(), 0);
    EXPECT_EQ(DCM_AddElement(obj, &none), DCM_NORMAL);
}

void commandLike(DCM_Object* obj) {
    // Each number has its top bit set, so a dump that treated US as signed would show up: 0xFF00
    // must read 65280, not -256. The bytes are stored low first, so 0x8020 becomes 20 80.
    uint16_t field = 0x8020, id = 65535, status = 0xFF00;
    add(obj, DCM_MAKETAG(0x0000, 0x0002), DCM_UI, bytes("1.2.840.10008.5.1.4.1.2.1.1\0"));
    add(obj, DCM_MAKETAG(0x0000, 0x0100), DCM_US,
        {static_cast<unsigned char>(field), static_cast<unsigned char>(field >> 8)});
    add(obj, DCM_MAKETAG(0x0000, 0x0120), DCM_US,
        {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8)});
    add(obj, DCM_MAKETAG(0x0000, 0x0900), DCM_US,
        {static_cast<unsigned char>(status), static_cast<unsigned char>(status >> 8)});
}

// Descriptions of every width around the field's, and a value left in a
// file whose length reads as negative.
void descriptionsAndDisk(DCM_Object* obj) {
    add(obj, DCM_MAKETAG(0x0011, 0x1001), DCM_LO, bytes("v"), "");
    add(obj, DCM_MAKETAG(0x0011, 0x1002), DCM_LO, bytes("v"), std::string(30, 'd').c_str());
    add(obj, DCM_MAKETAG(0x0011, 0x1003), DCM_LO, bytes("v"), std::string(31, 'd').c_str());
    add(obj, DCM_MAKETAG(0x0011, 0x1004), DCM_LO, bytes("v"), std::string(47, 'd').c_str());
    // A null value with a nonzero length stands for data left in the file. The item is built and
    // queued by hand below instead of going through DCM_AddElement.
    DCM_ElementSpec pixels = spec(DCM_MAKETAG(0x7FE0, 0x0010), DCM_OW, nullptr, 0x80000000u);
    PRV_Element owned;
    ASSERT_EQ(PRV_NewElementItem(&pixels, false, &owned), DCM_NORMAL);
    // The group has to exist before the next line, which dereferences the result of PRV_FindGroup.
    // There release() hands the item over to the group's list.
    ASSERT_EQ(PRV_FindCreateGroup(*obj, 0x7FE0), DCM_NORMAL);
    ASSERT_EQ(LST_Enqueue(&PRV_FindGroup(*obj, 0x7FE0)->elements, owned.release()), LST_NORMAL);
}

// fill is a plain function pointer, so a lambda used in the table must not capture anything.
struct Fixture {
    const char* name;
    uint32_t options;
    void (*fill)(DCM_Object*);
};

TEST(DumpLayout, SameBytesAsOnePrintfPerField) {
    const Fixture fixtures[] = {
        {"empty", 0, [](DCM_Object*) {}},
        {"every representation", DCM_NO_GROUP_LENGTH, everyRepresentation},
        {"every representation, group lengths", 0, everyRepresentation},
        {"nested sequences", 0, nested},
        {"command", 0, commandLike},
        {"descriptions and a value on disk", DCM_NO_GROUP_LENGTH, descriptionsAndDisk},
        {"unknown object type", 0,
         [](DCM_Object* obj) {
             commandLike(obj);
             (*obj)->objectType = 77;
         }},
    };
    const std::string longPrefix(126, '>');
    const char* prefixes[] = {nullptr, "", ">", "\t| ", longPrefix.c_str()};
    // Levels up to 1 print no lists, 8 and 9 fall on either side of a full row, 17 ends one past
    // the second row, and 1000 exceeds the number of values so that the count decides.
    const long levels[] = {LONG_MIN, -1, 0, 1, 2, 8, 9, 17, 1000};
    for (const Fixture& f : fixtures) {
        // One object serves all 45 prefix and level pairs of a fixture, so a dump that altered it
        // would upset the later comparisons.
        Object obj(f.options);
        f.fill(&obj);
        for (const char* prefix : prefixes)
            for (long level : levels) {
                SCOPED_TRACE(std::string(f.name) + ", prefix " +
                             (prefix ? "'" + std::string(prefix) + "'" : "none") + ", level " +
                             std::to_string(level));
                ASSERT_EQ(dumped(&obj, level, prefix), reference(obj.handle, level, prefix));
            }
    }
}

// A sequence item whose handle is refused prints nothing and leaves its
// condition, as a dump of that handle would.
TEST(DumpLayout, RefusedItemPrintsNothing) {
    clearConditions();
    Object obj(DCM_NO_GROUP_LENGTH);
    LST_List* list = LST_Create();
    auto* s = static_cast<DCM_SequenceItem*>(std::calloc(1, sizeof(DCM_SequenceItem)));
    LST_Enqueue(&list, s); // object left null
    // Adding the sequence must succeed despite the null object in its item. The refusal belongs to
    // the dump, which still has to print both frame lines around the missing item.
    DCM_ElementSpec seq = spec(DCM_MAKETAG(0x0008, 0x1140), DCM_SQ, list, 0);
    ASSERT_EQ(DCM_AddElement(&obj, &seq), DCM_NORMAL);
    std::string out = dumped(&obj, 1, nullptr);
    EXPECT_NE(out.find("SEQUENCE\nDCM Dump Sequence\nDCM Dump Sequence Complete\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(topText(), "NULL object passed to routine DCM_DumpElements");
    clearConditions();
}

// ---- the buffer's pieces against the printf conversions they stand for

std::string pieces(void (*write)(DCM_DumpText&)) {
    FILE* f = std::tmpfile();
    {
        // The inner scope destroys the DCM_DumpText before the file is rewound, so text it still
        // holds must have been written by then.
        DCM_DumpText out(f);
        write(out);
    }
    std::string text;
    std::rewind(f);
    // c is an int so that a 0xFF byte stays distinct from EOF.
    for (int c; (c = std::fgetc(f)) != EOF;)
        text.push_back(char(c));
    std::fclose(f);
    return text;
}

TEST(DumpLayout, NumbersAsPrintfWritesThem) {
    const long long signedValues[] = {
        0,       1,       -1,        9,         10,    -10,    99999,    100000000, -9999999,
        INT_MAX, INT_MIN, LLONG_MAX, LLONG_MIN, 65535, -32768, 12345678, -12345678, 7};
    const int widths[] = {0, 1, 4, 7, 8, 31};
    for (long long v : signedValues)
        for (int w : widths) {
            // Width 31 fills this exactly: 31 + 1 + 31 characters and the terminator make 64. A
            // larger width in the table needs a larger array.
            char expected[64];
            std::snprintf(expected, sizeof expected, "%*lld|%*llu", w, v, w,
                          static_cast<unsigned long long>(v));
            // pieces() takes a plain function pointer, so the lambda cannot capture v and w.
            // Statics are reachable without a capture and are set again on each pass.
            static long long value;
            static int width;
            value = v;
            width = w;
            EXPECT_EQ(pieces([](DCM_DumpText& o) {
                          o.dec(value, width);
                          o.put('|');
                          o.udec(static_cast<unsigned long long>(value), width);
                      }),
                      expected)
                << v << " width " << w;
        }
    const uint32_t hexValues[] = {0, 1, 0xF, 0x10, 0xABC, 0xFFFF, 0x10000, 0xFFFFFFFE, 0x80000000};
    for (uint32_t v : hexValues)
        for (int w : widths) {
            char expected[64];
            // The pair checks space padding against zero padding: 0xABC at width 7 gives "
            // abc|0000abc". Values wider than the field must come out uncut.
            std::snprintf(expected, sizeof expected, "%*x|%0*x", w, v, w, v);
            static uint32_t value;
            static int width;
            value = v;
            width = w;
            EXPECT_EQ(pieces([](DCM_DumpText& o) {
                          o.hex(value, width);
                          o.put('|');
                          o.hex(value, width, true);
                      }),
                      expected)
                << v << " width " << w;
        }
}

// Texts of every size around the buffer's, padded and not, arrive whole and
// in order.
TEST(DumpLayout, PiecesOfAnySizeArriveInOrder) {
    std::string expected;
    static std::vector<std::string> texts;
    // A static outlives the test body, so a repeated run in the same process would otherwise start
    // with the old texts.
    texts.clear();
    for (size_t n : {0, 1, 31, 8191, 8192, 8193, 20000, 5}) {
        // The letter depends on the size, and neighbouring texts get different letters (8191, 8192
        // and 8193 give b, c and d), so a lost or swapped piece changes the result.
        texts.push_back(std::string(n, char('a' + n % 26)));
        char padded[64];
        // Heads of up to 40 characters cover both sides of the 31-wide field: five letters get 26
        // spaces in front, while 40 are written whole without padding.
        std::snprintf(padded, sizeof padded, "%31s", texts.back().substr(0, 40).c_str());
        expected += texts.back() + padded;
    }
    EXPECT_EQ(pieces([](DCM_DumpText& o) {
                  for (const std::string& t : texts) {
                      o.text(t);
                      std::string head = t.substr(0, 40);
                      o.right(head.data(), head.size(), 31);
                  }
              }),
              expected);
}

} // namespace
