// The direct parse of command bytes against the command object's parse:
// what the direct one takes it must read exactly as the other does, and
// what it leaves it must leave untouched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "msg/messages.h"
#include "msg/msg_private.h"
#include "msg/msg_test_util.h"

using namespace msgtest;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr char FIND[] = "1.2.840.10008.5.1.4.1.2.1.1"; // 27 characters: padded with a NUL

// Low byte first: 0x0120 is stored as 20 01.
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
    // Low half first, so the four bytes also run from lowest to highest: 40 becomes 28 00 00 00.
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}

// One implicit little endian element; group 0000 unless told.
Bytes raw(uint16_t element, const Bytes& value, uint16_t group = 0,
          std::optional<uint32_t> length = std::nullopt) {
    Bytes b;
    put16(b, group);
    put16(b, element);
    // The length can be set apart from the value, which lets a case write a header that does not
    // match its bytes, such as 40 with two bytes following.
    put32(b, length.value_or(uint32_t(value.size())));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// us(0x0120, 7) gives ten bytes: 00 00 20 01 for the tag, 02 00 00 00 for the length, 07 00 for
// the value.
Bytes us(uint16_t element, uint16_t value) {
    Bytes v;
    put16(v, value);
    return raw(element, v);
}

// A text padded to even length with pad.
Bytes text(uint16_t element, const std::string& s, char pad = ' ') {
    Bytes v(s.begin(), s.end());
    // "MOVER" has 5 characters and becomes 6 with a blank. The UIDs in the cases pass '\0'
    // instead.
    if (v.size() % 2) v.push_back(uint8_t(pad));
    return raw(element, v);
}

// Joins the parts in the order given and does not sort or check them, so a case can put tags out
// of order or repeat one.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes groupLength() {
    Bytes v;
    put32(v, 0); // never read; any value decodes
    return raw(0x0000, v);
}

Bytes findResponse(std::initializer_list<Bytes> extra = {}, uint16_t status = 0xFF00) {
    // The extra elements go after the status, 0x0900, so they must have higher tags unless the
    // case is meant to break the order.
    Bytes b = cat({groupLength(), text(0x0002, FIND, '\0'), us(0x0100, MSG_CMD_C_FIND_RSP),
                   us(0x0120, 7), us(0x0800, MSG_DATASET_PRESENT), us(0x0900, status)});
    for (const Bytes& e : extra)
        b.insert(b.end(), e.begin(), e.end());
    return b;
}

struct Case {
    const char* name;
    Bytes bytes;
    // False means just that the direct parse declines the bytes; the object's parse may still
    // accept them.
    bool usual; // taken by the direct parse
};

std::vector<Case> cases() {
    // The longest UID that is still taken. The cases for texts that are too long add two
    // characters to it, because 66 is even and so length parity cannot be the cause.
    const std::string uid64(64, '1');
    // Each case that is left departs from a usual form in one respect where possible. The header
    // cut short, for example, follows a complete find response and has 4 of the 8 header bytes.
    return {
        // Taken: the forms peers send.
        {"find response pending", findResponse(), true},
        {"find response with an error comment, trailing blanks dropped",
         findResponse({text(0x0902, "No such key   ")}, 0xA900), true},
        {"move response with counts",
         cat({groupLength(), us(0x0100, MSG_CMD_C_MOVE_RSP), us(0x0120, 3),
              us(0x0800, MSG_DATASET_NONE), us(0x0900, 0xFF00), us(0x1020, 5), us(0x1021, 2),
              us(0x1022, 0), us(0x1023, 1)}),
         true},
        {"store request from a move, a 64-character UID",
         cat({text(0x0002, "1.2.840.10008.5.1.4.1.1.7", '\0'), us(0x0100, MSG_CMD_C_STORE_RQ),
              us(0x0110, 9), us(0x0700, 0), us(0x0800, MSG_DATASET_PRESENT),
              text(0x1000, uid64, '\0'), text(0x1030, "MOVER"), us(0x1031, 4)}),
         true},
        {"echo request without a group length",
         cat({text(0x0002, "1.2.840.10008.1.1", '\0'), us(0x0100, MSG_CMD_C_ECHO_RQ), us(0x0110, 1),
              us(0x0800, MSG_DATASET_NONE)}),
         true},
        {"cancel", cat({us(0x0100, MSG_CMD_C_CANCEL_RQ), us(0x0120, 7), us(0x0800, 0x0101)}), true},
        {"event report, class UID listed before the command field",
         cat({text(0x0002, "1.2.840.10008.1.20.1", '\0'), us(0x0100, MSG_CMD_N_EVENT_REPORT_RQ),
              us(0x0110, 2), us(0x0800, MSG_DATASET_PRESENT), text(0x1000, "1.2.3", '\0'),
              us(0x1002, 1)}),
         true},
        {"an element of the group nobody reads", findResponse({raw(0x5000, Bytes{1, 2})}), true},
        {"a number of length 0", findResponse({raw(0x0903, {})}), true},
        {"an empty text", findResponse({raw(0x0902, {})}, 0xC000), true},

        // Left to the object's parse, which refuses some and takes others.
        {"no bytes", {}, false},
        {"no command field", cat({us(0x0120, 7), us(0x0800, 0x0101)}), false},
        {"command field of 4 bytes", cat({raw(0x0100, Bytes{0x30, 0, 0, 0})}), false},
        {"unknown command", cat({us(0x0100, 0x7777), us(0x0110, 1)}), false},
        {"command field 0, no command at all", cat({us(0x0100, 0), us(0x0110, 1)}), false},
        {"status missing",
         cat({text(0x0002, FIND, '\0'), us(0x0100, MSG_CMD_C_FIND_RSP), us(0x0120, 7),
              us(0x0800, MSG_DATASET_PRESENT)}),
         false},
        {"status of 4 bytes",
         cat({us(0x0100, MSG_CMD_C_FIND_RSP), us(0x0120, 7), us(0x0800, 0x0101),
              raw(0x0900, Bytes{0, 0, 0, 0})}),
         false},
        {"an error comment longer than its field", findResponse({text(0x0902, uid64 + "xy")}),
         false},
        {"a class UID longer than its field",
         cat({text(0x0002, uid64 + "12", '\0'), us(0x0100, MSG_CMD_C_ECHO_RQ), us(0x0110, 1),
              us(0x0800, 0x0101)}),
         false},
        {"odd length", findResponse({raw(0x0902, Bytes{'a', 'b', 'c'})}), false},
        {"length past the end", findResponse({raw(0x0902, Bytes{'a', 'b'}, 0, 40)}), false},
        {"undefined length", findResponse({raw(0x0902, {}, 0, 0xFFFFFFFF)}), false},
        {"a header cut short", findResponse({Bytes{0x00, 0x00, 0x02, 0x09}}), false},
        {"tags out of order", cat({us(0x0120, 7), us(0x0100, MSG_CMD_C_CANCEL_RQ)}), false},
        {"a tag twice",
         cat({us(0x0100, MSG_CMD_C_CANCEL_RQ), us(0x0120, 7), us(0x0120, 8), us(0x0800, 0x0101)}),
         false},
        {"another group after the command", findResponse({raw(0x0050, Bytes{'A', 'B'}, 0x0008)}),
         false},
        {"offending elements", findResponse({raw(0x0901, Bytes{0x10, 0, 0x10, 0})}, 0xA900), false},
        {"attribute identifier list",
         cat({text(0x0002, "1.2.3", '\0'), us(0x0100, MSG_CMD_N_GET_RSP), us(0x0120, 1),
              us(0x0800, 0x0101), us(0x0900, 0), text(0x1000, "1.2.4", '\0'),
              raw(0x1005, Bytes{0x10, 0, 0x10, 0})}),
         false},
    };
}

// Relies on every record starting with a header, and on its type being in the table, since the
// lookup result is used without a null check.
size_t recordSize(const void* record) {
    return msgprv::findByType(static_cast<const MSG_Header*>(record)->type)->recordSize;
}

void freeRecord(void*& record) {
    if (record == nullptr) return;
    // The list goes first, because it is reached through the record, which the next call frees.
    MSG_FreeAttributeList(record);
    MSG_Free(&record);
}

class ParseBytes : public ObjectTest {};

// Runs both parsers on each case. When the direct one accepts, the other must accept too and give
// the same bytes. When it declines, the outputs must keep their starting values, and the general
// result is not checked.
TEST_F(ParseBytes, TakesTheUsualFormAndReadsItAsTheObjectParseDoes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The object's parse may push conditions for bytes it refuses; without this they would
        // still be there at the next case's check for an empty stack.
        COND_PopCondition(1);
        // A marker value: if it is still there after a declined parse, the command was not
        // written.
        uint16_t command = 0xDEAD;
        void* direct = nullptr;
        CONDITION cond =
            MSG_ParseCommandBytes(c.bytes.data(), uint32_t(c.bytes.size()), &command, &direct);
        EXPECT_EQ(cond == MSG_NORMAL, c.usual);
        // Has to come before the import and general parse below, which may push conditions of
        // their own.
        EXPECT_EQ(topCondition(), COND_NORMAL) << "nothing pushed";

        // Hides the fixture's member of the same name. A new object is needed for each case, so
        // the loop closes it itself.
        DCM_Object object = nullptr;
        void* general = nullptr;
        CONDITION imported = DCM_ImportStream(c.bytes.data(), uint32_t(c.bytes.size()),
                                              DCM_LITTLE_IMPLICIT, &object);
        // An import that failed has no object to parse, so its own result stands in for the parse
        // result.
        CONDITION parsed = imported == DCM_NORMAL ? MSG_ParseCommand(&object, &general) : imported;
        if (cond == MSG_NORMAL) {
            ASSERT_EQ(parsed, MSG_NORMAL);
            // Stops the test on different sizes, because the comparison below reads the direct
            // record's size from both.
            ASSERT_EQ(recordSize(direct), recordSize(general));
            // Compares every byte, padding included. This works only for records without pointers
            // to memory of their own, and the case with an attribute list is among those the
            // direct parse leaves.
            EXPECT_EQ(std::memcmp(direct, general, recordSize(direct)), 0);
            MSG_Type type = static_cast<MSG_Header*>(direct)->type;
            EXPECT_EQ(msgprv::findByType(type)->command, command);
        } else {
            EXPECT_EQ(cond, MSG_UNUSUAL_COMMAND);
            EXPECT_EQ(direct, nullptr);
            EXPECT_EQ(command, 0xDEAD);
        }
        freeRecord(direct);
        freeRecord(general);
        if (object != nullptr) DCM_CloseObject(&object);
    }
}

// Into the caller's record, as MSG_ParseCommand writes one: every byte of it.
TEST_F(ParseBytes, FillsTheCallersRecordWhole) {
    const Bytes bytes = findResponse({text(0x0902, "gone")}, 0xC000);
    MSG_CFindRsp mine;
    // Any byte the parse fails to write stays 0xAA and spoils the comparison at the end, even in
    // padding or an unused field.
    std::memset(&mine, 0xAA, sizeof mine);
    // A pointer that is not null asks the parse to fill this record; the null pointers in the
    // other tests ask it to allocate one.
    void* record = &mine;
    uint16_t command = 0;
    ASSERT_EQ(MSG_ParseCommandBytes(bytes.data(), uint32_t(bytes.size()), &command, &record),
              MSG_NORMAL);
    EXPECT_EQ(record, &mine);
    MSG_CFindRsp expected;
    std::memset(&expected, 0, sizeof expected); // padding too
    expected.type = MSG_TYPE_C_FIND_RSP;
    // The parse sets these bits itself, because both elements are present in the bytes.
    expected.conditionalFields = MSG_K_C_FINDRSP_CLASSUID | MSG_K_C_FINDRSP_ERRORCOMMENT;
    expected.messageIDRespondedTo = 7;
    expected.dataSetType = MSG_DATASET_PRESENT;
    expected.status = 0xC000;
    std::strcpy(expected.classUID, FIND);
    std::strcpy(expected.errorComment, "gone");
    EXPECT_EQ(std::memcmp(&mine, &expected, sizeof mine), 0);
}

TEST_F(ParseBytes, ARecordThatCannotBeHadIsReportedAsTheObjectParseReportsIt) {
    const Bytes bytes = findResponse();
    // The hook is global, so this affects every allocation made through it until it is put back,
    // which happens right after the one call under test.
    MSGPRV_calloc = [](size_t, size_t) -> void* { return nullptr; };
    uint16_t command = 0;
    void* record = nullptr;
    CONDITION cond = MSG_ParseCommandBytes(bytes.data(), uint32_t(bytes.size()), &command, &record);
    MSGPRV_calloc = [](size_t count, size_t size) { return std::calloc(count, size); };
    EXPECT_EQ(cond, MSG_MALLOC_FAILED);
    EXPECT_EQ(record, nullptr);
    // The command is already reported when the allocation fails, unlike for a declined form, where
    // it stays untouched.
    EXPECT_EQ(command, MSG_CMD_C_FIND_RSP);
    // The message holds the size of the record asked for, so it also shows that the right record
    // kind was chosen before the allocation.
    EXPECT_EQ(topText(), "MSG Failed to malloc " + std::to_string(sizeof(MSG_CFindRsp)) +
                             " bytes in routine parseCommand");
}

} // namespace
