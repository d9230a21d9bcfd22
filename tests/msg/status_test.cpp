// DIMSE status descriptions.
#include <gtest/gtest.h>

#include <cstring>

#include "msg/messages.h"
#include "msg/msg_test_util.h"

using namespace msgtest;

namespace {

// A row pairs one status and message type with the entry the lookup should give back. A null
// description means no entry is expected, and code, mask and category are then not read.
struct Lookup {
    uint16_t status;
    MSG_Type type;
    uint16_t code;
    uint16_t mask;
    int32_t category;
    const char* description;
};

TEST(MsgStatus, KindRowsComeBeforeGeneralOnes) {
    // A masked row stands for a range: 0xA7FF & 0xFF00 is 0xA700 and 0xC123 & 0xF000 is 0xC000, so
    // both match. The same status is asked under different types, since the type decides which
    // text, if any, is found.
    const Lookup cases[] = {
        {0xA7FF, MSG_TYPE_C_STORE_RSP, 0xA700, 0xFF00, MSG_STATUS_REFUSED, "Out of Resources"},
        {0xA7FF, MSG_TYPE_C_FIND_RSP, 0, 0, -1, nullptr}, // C-FIND's A700 row has no mask
        {0xFE00, MSG_TYPE_C_FIND_RSP, 0xFE00, 0xFFFF, MSG_STATUS_CANCEL,
         "Matching terminated due to Cancel Request"},
        {0xFE00, MSG_TYPE_N_GET_RSP, 0xFE00, 0xFFFF, MSG_STATUS_CANCEL, "Operation canceled"},
        {0xFF01, MSG_TYPE_C_FIND_RSP, 0xFF01, 0xFFFF, MSG_STATUS_PENDING,
         "Match continuing; some optional keys unsupported"},
        {0xC123, MSG_TYPE_C_MOVE_RSP, 0xC000, 0xF000, MSG_STATUS_FAILURE, "Unable to process"},
        {0xCFFF, MSG_TYPE_C_STORE_RSP, 0xC000, 0xF000, MSG_STATUS_FAILURE, "Cannot Understand"},
        {0xB000, MSG_TYPE_C_GET_RSP, 0xB000, 0xFFFF, MSG_STATUS_WARNING,
         "Sub-operations complete; one or more failures"},
        {0x0000, MSG_TYPE_C_ECHO_RSP, 0x0000, 0xFFFF, MSG_STATUS_SUCCESS, "Successful operation"},
        {0x0211, MSG_TYPE_N_ACTION_RSP, 0x0211, 0xFFFF, MSG_STATUS_FAILURE,
         "Unrecognized Operation"},
        {0xB000, MSG_TYPE_C_FIND_RSP, 0, 0, -1, nullptr},
    };
    for (const Lookup& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status << " type " << std::dec << c.type);
        // A lookup that finds nothing pushes a condition. Left in place, it would still be on top
        // when a later row expects COND_NORMAL.
        COND_PopCondition(1);
        MSG_StatusDescription out;
        // The fill pattern makes a write visible: a failed lookup must leave the caller's record
        // exactly as it was.
        memset(&out, 0x5A, sizeof out);
        MSG_StatusDescription before = out;
        CONDITION cond = MSG_StatusLookup(c.status, c.type, &out);
        if (c.description == nullptr) {
            EXPECT_EQ(cond, MSG_STATUS_NOT_FOUND);
            EXPECT_EQ(memcmp(&out, &before, sizeof out), 0);
            continue;
        }
        // Fatal, because without a hit the description pointer still holds the fill pattern and
        // must not be read as a string.
        ASSERT_EQ(cond, MSG_NORMAL);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.mask, c.mask);
        EXPECT_EQ(out.type, c.type); // the asked type, also for a general row
        EXPECT_EQ(out.category, c.category);
        EXPECT_STREQ(out.description, c.description);
        EXPECT_EQ(topCondition(), COND_NORMAL);
    }
}

TEST(MsgStatus, UnknownStatusPushesItsCode) {
    COND_PopCondition(1);
    MSG_StatusDescription out;
    // The last pair of the table above, asked again for what it leaves on the condition stack.
    EXPECT_EQ(MSG_StatusLookup(0xB000, MSG_TYPE_C_FIND_RSP, &out), MSG_STATUS_NOT_FOUND);
    EXPECT_EQ(topCondition(), MSG_STATUS_NOT_FOUND);
    EXPECT_EQ(topText(), "MSG Status Code (b000) not found in MSG_StatusLookup");
    COND_PopCondition(1);
}

} // namespace
