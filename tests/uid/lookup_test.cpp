/*
 * Tests the UID dictionary: lookup of one UID, a walk over the rows, and the message text of each
 * condition. A successful lookup must leave the condition stack empty, while a failed one fills
 * the description with placeholders and pushes one message, which uidtest::takeStack() hands over
 * for checking. The walk feeds its rows back into the lookup, so the two have to agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uid/uid.h"
#include "uidtest_util.h"

namespace {

TEST(UidLookup, KnownUidsGiveTheirRow) {
    const struct {
        const char* uid;
        UID_Type type;
        const char* description;
        const char* originator;
    } cases[] = {
        {"1.2.840.10008.1.2.1", UID_TYPE_TRANSFER_SYNTAX, "Explicit Little-Endian Transfer Syntax",
         "NEMA"},
        {"1.2.999.7.2.3.1995.2.12.0", UID_TYPE_IMPLEMENTATION, "Implementation Class UID", "HOV"},
        {"1.2.840.10008.3.1.1.1", UID_TYPE_APPLICATION_CONTEXT, "Application Context Name", "NEMA"},
        {"1.2.840.10008.5.1.1.9", UID_TYPE_META_SOP_CLASS,
         "Basic Greyscale Print Management Meta SOP Class", "NEMA"},
        {"1.2.840.10008.5.1.4.1.2.1.1", UID_TYPE_SOP_CLASS,
         "Patient Root Query/Retrieve Information Model-FIND", "NEMA"},
        {"1.2.840.10008.5.1.4.31", UID_TYPE_SOP_CLASS, "Modality Worklist Information Model-FIND",
         "NEMA"},
    };
    for (const auto& tc : cases) {
        UID_Description d{};
        ASSERT_EQ(UID_Lookup(tc.uid, &d), UID_NORMAL) << tc.uid;
        EXPECT_EQ(d.type, tc.type) << tc.uid;
        EXPECT_STREQ(d.uid, tc.uid);
        EXPECT_STREQ(d.description, tc.description);
        EXPECT_STREQ(d.originator, tc.originator);
    }
    // Checked once after the loop, so a message pushed by any of the lookups would show.
    EXPECT_TRUE(uidtest::takeStack().empty());
}

TEST(UidLookup, UnknownUidsAreNamedNotFoundAndPushed) {
    const std::string longUid(80, '7');
    const struct {
        std::string uid;
        // What the description's uid field holds afterwards: the text asked for, cut to 64
        // characters. The 80 digits of longUid come back as 64.
        std::string kept;
    } cases[] = {
        {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.50"}, // JPEG baseline
        {"1.2.840.10008.1.2.1 ", "1.2.840.10008.1.2.1 "},     // whole-string match only
        {"1.2.840.10008.1.2.", "1.2.840.10008.1.2."},
        {"", ""},
        {longUid, longUid.substr(0, 64)},
    };
    for (const auto& tc : cases) {
        UID_Description d{};
        // Preset to a value other than the zero of an empty description, so that a lookup which
        // cleared the type would be noticed.
        d.type = UID_TYPE_SOP_INSTANCE;
        EXPECT_EQ(UID_Lookup(tc.uid.c_str(), &d), UID_NOT_FOUND) << tc.uid;
        EXPECT_EQ(d.type, UID_TYPE_SOP_INSTANCE) << "type must be left as it was";
        EXPECT_EQ(std::string(d.uid), tc.kept);
        EXPECT_STREQ(d.description, "UID Not Found");
        EXPECT_STREQ(d.originator, "NONE");
        auto stack = uidtest::takeStack();
        // One message per pass: takeStack() has to empty the stack, or the second case would
        // already find two.
        ASSERT_EQ(stack.size(), 1u);
        EXPECT_EQ(stack[0].first, UID_NOT_FOUND);
        // The message carries the UID uncut, unlike the uid field: for longUid it is 23 + 80 + 14
        // = 117 characters, well below the limit of 256.
        EXPECT_EQ(stack[0].second,
                  ("UID Could not find UID " + tc.uid + " in UID_Lookup").substr(0, 256));
    }
}

TEST(UidLookup, EnumerationWalksTheDictionaryInOrder) {
    std::vector<UID_Description> rows;
    // The callback is a plain function pointer, so the lambda cannot capture; the vector travels
    // through the context argument.
    UID_EnumerateDictionary(
        [](const UID_Description* row, void* ctx) {
            static_cast<std::vector<UID_Description>*>(ctx)->push_back(*row);
        },
        &rows);
    ASSERT_EQ(rows.size(), 81u);
    EXPECT_STREQ(rows[0].originator, "HOV");
    EXPECT_STREQ(rows[1].uid, "1.2.840.10008.1.1");
    EXPECT_STREQ(rows[80].uid, "1.2.840.10008.5.1.4.31");
    // Starts at 1 because row 0 is the one with originator HOV. Looking up each row again finds a
    // UID entered twice with different descriptions, since both rows would get the same answer.
    for (size_t i = 1; i < rows.size(); i++) {
        EXPECT_STREQ(rows[i].originator, "NEMA") << i;
        UID_Description d{};
        EXPECT_EQ(UID_Lookup(rows[i].uid, &d), UID_NORMAL);
        EXPECT_STREQ(d.description, rows[i].description) << "duplicate UID " << rows[i].uid;
    }
}

// The texts are compared as stored, with each %s still unfilled.
TEST(UidLookup, MessagesForEveryCondition) {
    const struct {
        CONDITION cond;
        const char* text;
    } cases[] = {
        {UID_NORMAL, "UID Normal return from UID routine"},
        {UID_NO_UIDFILE, "UID No environment variable (UIDFILE) defined"},
        {UID_GENERATION_FAILED, "UID Failed to generate a uniqe identifier"},
        {UID_FILE_OPEN_FAILED, "UID Failed to open file (%s) for read"},
        {UID_FILE_CREATE_FAILED, "UID Failed to create file (%s) for write"},
        {UID_ILLEGAL_ROOT, "UID Illegal root in line: %s"},
        {UID_ILLEGAL_NUMERIC, "UID Illegal numeric in line: %s"},
        {UID_NO_DEVICE, "UID No device type specified in file (%s)"},
        {UID_NO_ROOT, "UID No root value specified in file (%s)"},
        {UID_NOT_FOUND, "UID Could not find UID %s in %s"},
    };
    for (const auto& tc : cases)
        EXPECT_STREQ(UID_Message(tc.cond), tc.text);
    // A code without a text gives null, so a caller has to check before printing.
    EXPECT_EQ(UID_Message(0x00040122), nullptr);
    EXPECT_EQ(UID_Message(DCM_NORMAL), nullptr);
}

} // namespace
