// Message dumps, compared line by line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/messages.h"
#include "msg/msg_test_util.h"

using namespace msgtest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Cuts text at each '\n' and marks a last piece that has none: "a\n\nb" gives "a", "", "b<no line
// end>". Empty text gives an empty vector, which is how the tests see that nothing was printed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Stepping start past the newline keeps empty lines as empty strings, so blank lines in a dump
    // are compared too.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    // True only when the text does not end in '\n'; a dump that loses its final newline then fails
    // the comparison instead of passing unnoticed.
    if (start < text.size()) out.push_back(text.substr(start) + "<no line end>");
    return out;
}

// The dump on standard output, where object dumps also go.
std::vector<std::string> dumpLines(const void* message) {
    // Text still waiting in the stdio buffer would otherwise be flushed into the capture and show
    // up as the first lines of the dump.
    fflush(stdout);
    CaptureStdout();
    MSG_DumpMessage(message, stdout);
    fflush(stdout);
    return lines(GetCapturedStdout());
}

using Lines = std::vector<std::string>;

class MsgDump : public msgtest::ObjectTest {};

// Compares the fixed lines exactly, then checks that the object's dump follows and runs to its
// closing line. The object is created in the fixture's member, so TearDown closes it even if an
// assertion ends the test early.
TEST_F(MsgDump, FindResponseThenItsIdentifier) {
    ASSERT_EQ(DCM_CreateObject(&object, 0), DCM_NORMAL);
    addText(&object, 0x00100020, DCM_LO, "PID1");
    // The braces zero the record, so text fields start out terminated and no conditional bit is
    // set until the test sets it. The other tests rely on the same start.
    MSG_CFindRsp rsp{};
    rsp.type = MSG_TYPE_C_FIND_RSP;
    rsp.conditionalFields = MSG_K_C_FINDRSP_CLASSUID | MSG_K_C_FINDRSP_ERRORCOMMENT;
    rsp.messageIDRespondedTo = 7;
    rsp.dataSetType = MSG_DATASET_PRESENT;
    rsp.status = MSG_DIMSE_PENDING;
    // The record shares the fixture's handle. It is not closed through the record, or TearDown
    // would close it a second time.
    rsp.identifier = object;
    strcpy(rsp.classUID, "1.2.840.10008.5.1.4.1.2.1.1");
    strcpy(rsp.errorComment, "none");
    Lines out = dumpLines(&rsp);
    const Lines head = {
        "CFind Response",
        "Message ID Responded To: 7",
        "Data Set Type:           0102",
        "Status:                  ff00  Status Information:- ",
        "\tMatch continuing; all keys supported",
        "Class UID:               1.2.840.10008.5.1.4.1.2.1.1",
        "Error Comment:           none",
        "",
        "DCM Dump Elements",
    };
    // Has to stop the test when it fails: the next line builds a range of head.size() lines, which
    // would run past the end of a shorter dump.
    ASSERT_GE(out.size(), head.size());
    // Only the leading lines are pinned here. The lines after them list the object's elements, and
    // their layout is left open.
    EXPECT_EQ(Lines(out.begin(), out.begin() + head.size()), head);
    EXPECT_NE(std::find(out.begin(), out.end(), "DCM Dump Elements Complete"), out.end());
}

// The final response carries no identifier: nothing is dumped for it, and
// nothing is left on the stack, however many responses a client dumps.
TEST_F(MsgDump, FindResponseWithoutIdentifierLeavesTheStackAlone) {
    // No conditional bit is set, yet the class UID line is still expected: for this message it
    // does not depend on MSG_K_C_FINDRSP_CLASSUID. The store response below behaves differently.
    MSG_CFindRsp rsp{};
    rsp.type = MSG_TYPE_C_FIND_RSP;
    rsp.dataSetType = MSG_DATASET_NONE;
    strcpy(rsp.classUID, "1.2.840.10008.5.1.4.1.2.1.1");
    Lines out = dumpLines(&rsp);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Class UID:               1.2.840.10008.5.1.4.1.2.1.1");
    // SetUp emptied the stack, so COND_NORMAL on top means that the dump left no condition behind.
    EXPECT_EQ(topCondition(), COND_NORMAL);
}

// Dumps one record twice. Both counts are filled in from the start, but their lines appear only
// after the bits are set, so the bits decide and not the values.
TEST_F(MsgDump, MoveResponseSubOperationsByBit) {
    MSG_CMoveRsp rsp{};
    rsp.type = MSG_TYPE_C_MOVE_RSP;
    rsp.messageIDRespondedTo = 3;
    rsp.status = MSG_DIMSE_MOVE_DESTINATION_UNKNOWN;
    rsp.remainingSubOperations = 5;
    // Chosen above 32767: read as a signed 16-bit number, 50000 would print as -15536.
    rsp.failedSubOperations = 50000;
    strcpy(rsp.classUID, "1.2.840.10008.5.1.4.1.2.2.2");
    const Lines head = {
        "Move Response",
        "Message ID Responded To: 3",
        "Move Status:             a801  Status Information:- ",
        "\tMove Destination unknown",
        "Move classUID:           1.2.840.10008.5.1.4.1.2.2.2",
    };
    EXPECT_EQ(dumpLines(&rsp), head);

    // Just these two bits are set, and the whole dump is compared, so a line for any other count
    // would fail the test.
    rsp.conditionalFields = MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_FAILED;
    Lines flagged = head;
    flagged.push_back("Remaining Suboperations: 5");
    flagged.push_back("Failed Suboperations:    50000"); // counts are unsigned
    EXPECT_EQ(dumpLines(&rsp), flagged);
}

// The line comes only with its bit, after the error comment, and lists the
// tags the record holds.
TEST_F(MsgDump, OffendingElementsFollowTheErrorComment) {
    // The find record is dumped without and then with the bit; the second dump must equal the
    // first plus one line. A move and a store response then cover a count that is too large and a
    // count of zero.
    MSG_CFindRsp find{};
    find.type = MSG_TYPE_C_FIND_RSP;
    find.conditionalFields = MSG_K_C_FINDRSP_ERRORCOMMENT;
    find.dataSetType = MSG_DATASET_NONE;
    find.status = MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH;
    strcpy(find.classUID, "1.2.840.10008.5.1.4.1.2.1.1");
    strcpy(find.errorComment, "bad key");
    // A tag prints as its high and low 16 bits: 0x00100020 becomes (0010,0020).
    find.offendingElements[0] = 0x00100020;
    find.offendingElements[1] = 0x00080052;
    find.offendingElementCount = 2;
    Lines plain = dumpLines(&find);
    // The two tags and their count are already in the record here, so a last line that is still
    // the error comment shows that the count alone prints nothing.
    ASSERT_EQ(plain.back(), "Error Comment:           bad key");
    find.conditionalFields |= MSG_K_C_FINDRSP_OFFENDINGELEMENT;
    Lines flagged = plain;
    flagged.push_back("Offending Element:       (0010,0020) (0008,0052)");
    EXPECT_EQ(dumpLines(&find), flagged);

    MSG_CMoveRsp move{};
    move.type = MSG_TYPE_C_MOVE_RSP;
    move.conditionalFields = MSG_K_C_MOVE_ERRORCOMMENT | MSG_K_C_MOVE_FAILED;
    move.status = MSG_DIMSE_UNABLE_TO_PROCESS;
    strcpy(move.errorComment, "no level");
    move.offendingElements[0] = 0x00080052;
    // The dump must stop at the array's 8 entries: the one tag set above, then seven (0000,0000)
    // that come from the zeroed record.
    move.offendingElementCount = 99; // never read past the array
    plain = dumpLines(&move);
    move.conditionalFields |= MSG_K_C_MOVE_OFFENDINGELEMENT;
    flagged = dumpLines(&move);
    // The bit may add one line and no more. The size is checked apart from the position, which is
    // looked up next to the error comment and not assumed to be last.
    ASSERT_EQ(flagged.size(), plain.size() + 1);
    const auto comment = std::find(flagged.begin(), flagged.end(), "ErrorComment:   no level");
    ASSERT_NE(comment, flagged.end());
    EXPECT_EQ(*(comment + 1), "Offending Element: (0008,0052) (0000,0000) (0000,0000) (0000,0000) "
                              "(0000,0000) (0000,0000) (0000,0000) (0000,0000)");

    MSG_CStoreRsp store{};
    store.type = MSG_TYPE_C_STORE_RSP;
    store.conditionalFields = MSG_K_C_STORERSP_OFFENDINGELEMENT;
    store.status = MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH;
    // With the bit set and a count of 0 the label still prints, with its trailing blank and no
    // tags after it.
    EXPECT_EQ(dumpLines(&store).back(), "Offending Element: ");
}

// Looking up the text for status 0x1234 fails, and the dump has to clean up after that without
// touching what its caller had on the stack. Only conditions pushed during the dump may go.
TEST_F(MsgDump, StoreResponseWithUnknownStatusLeavesTheStack) {
    COND_PushCondition(DCM_NORMAL, "marker");
    MSG_CStoreRsp rsp{};
    rsp.type = MSG_TYPE_C_STORE_RSP;
    rsp.conditionalFields = MSG_K_C_STORERSP_ERRORCOMMENT;
    rsp.messageIDRespondedTo = 9;
    rsp.dataSetType = MSG_DATASET_NONE;
    rsp.status = 0x1234;
    // The bit for this field is not set, so the text must not appear: the expected lines go from
    // the status description straight to the error comment.
    strcpy(rsp.classUID, "not flagged");
    strcpy(rsp.errorComment, "disk full");
    EXPECT_EQ(dumpLines(&rsp), (Lines{
                                   "Store Response",
                                   "Message ID Resp:9",
                                   "Data Set Type:  0101",
                                   "Status:         1234  Status Information:- ",
                                   "\tDescription of status code not found",
                                   "ErrorComment:   disk full",
                               }));
    // Marker on top, then an empty stack after a single pop: together these show that the dump
    // neither removed the caller's condition nor left one above or below it.
    EXPECT_EQ(topText(), "marker");
    COND_PopCondition(0);
    EXPECT_EQ(topCondition(), COND_NORMAL);
}

// Pins a layout in which the status has no line end of its own: "0000  " is followed on the same
// line by the class UID, and the status text comes further down.
TEST_F(MsgDump, GetResponseStatusLineRunsIntoClassUid) {
    DCM_Tag tags[] = {0x00100010};
    MSG_NGetRsp rsp{};
    rsp.type = MSG_TYPE_N_GET_RSP;
    // The dump shows these two bits as 0009, and the set response test shows attribute list with
    // error ID as 0011. The shared bit is 0001, so the error comment is 0008 and the error ID
    // 0010.
    rsp.conditionalFields = MSG_K_N_GETRSP_ATTRIBUTELIST | MSG_K_N_GETRSP_ERRORCOMMENT;
    rsp.messageIDRespondedTo = 4;
    rsp.dataSetType = MSG_DATASET_NONE;
    rsp.status = MSG_DIMSE_SUCCESS;
    strcpy(rsp.classUID, "1.2.3");
    strcpy(rsp.instanceUID, "1.2.3.4");
    strcpy(rsp.errorComment, "partial");
    rsp.errorID = 0xBEEF; // not flagged
    // The record points at the local array, which has to outlive the dump. It was not allocated by
    // the library, so the record must not go to MSG_FreeAttributeList.
    rsp.attributeList = tags;
    rsp.attributeCount = 1;
    EXPECT_EQ(dumpLines(&rsp), (Lines{
                                   "N Get Response",
                                   "Message ID Responded To: 4",
                                   "Data Set Type:           0101",
                                   "Status:                  0000  Class UID:               1.2.3",
                                   "Instance UID:            1.2.3.4",
                                   "ConditionalFields:\t 0009",
                                   "Status Information:- ",
                                   "\tSuccessful operation",
                                   "Conditional fields :-",
                                   "Attribute List:",
                                   "\tAttribute:   0010 0010",
                                   "\t\tDescription: PAT Patient Name",
                                   "\tError Comment:\t\tpartial",
                               }));
}

// Unlike the store response, this dump empties the whole stack when a lookup fails, the caller's
// own conditions included, and writes them to standard error.
TEST_F(MsgDump, SetResponseUnknownAttributeEmptiesTheStackOntoStderr) {
    // The first tag has a description and the second has none. The expected lines show that the
    // dump prints "Unknown Attribute" for the second and still goes on to the error ID.
    DCM_Tag tags[] = {0x00100010, 0x00090010};
    MSG_NSetRsp rsp{};
    rsp.type = MSG_TYPE_N_SET_RSP;
    rsp.conditionalFields = MSG_K_N_GETRSP_ATTRIBUTELIST | MSG_K_N_GETRSP_ERRORID;
    rsp.messageIDRespondedTo = 5;
    rsp.dataSetType = MSG_DATASET_NONE;
    // No status number is expected in this dump; the value shows only through its text, "Invalid
    // Attribute Value".
    rsp.status = 0x0106;
    strcpy(rsp.classUID, "1.2.3");
    strcpy(rsp.instanceUID, "1.2.3.5");
    rsp.errorID = 0x00AB;
    rsp.attributeList = tags;
    rsp.attributeCount = 2;
    // Stands for a condition the caller had before the dump. It must turn up on standard error and
    // be gone from the stack afterwards.
    COND_PushCondition(DCM_NORMAL, "earlier");
    // Starts before dumpLines, which captures standard output by itself. The two streams are
    // captured separately, so the condition text cannot mix with the dumped lines.
    CaptureStderr();
    Lines out = dumpLines(&rsp);
    std::string errors = GetCapturedStderr();
    EXPECT_EQ(out, (Lines{
                       "N Set Response",
                       "Message ID Responded To: 5",
                       "Data Set Type:           0101",
                       "Class UID:               1.2.3",
                       "Instance UID:            1.2.3.5",
                       "ConditionalFields:\t 0011",
                       "Status Information:- ",
                       "\tInvalid Attribute Value",
                       "Conditional fields :-",
                       "Attribute List:",
                       "\tAttribute:   0010 0010",
                       "\t\tDescription: PAT Patient Name",
                       "\tAttribute:   0009 0010",
                       "\t\tDescription: Unknown Attribute",
                       "\tError ID:\t00ab",
                   }));
    EXPECT_NE(errors.find("earlier"), std::string::npos);
    EXPECT_NE(errors.find("DCM unrecognized group: 0009 in DCM_LookupElement"), std::string::npos);
    EXPECT_EQ(topCondition(), COND_NORMAL);
}

// Dumps the same request twice, changing just dataSetType. The object stays in the record both
// times, so its absence from the second dump is due to the type and not to a null handle.
TEST_F(MsgDump, EventReportRequestShowsInformationOnlyWithADataSet) {
    ASSERT_EQ(DCM_CreateObject(&object, 0), DCM_NORMAL);
    addText(&object, 0x00080018, DCM_UI, "1.2.3.6");
    MSG_NEventReportRq rq{};
    rq.type = MSG_TYPE_N_EVENT_REPORT_RQ;
    rq.messageID = 11;
    rq.dataSetType = MSG_DATASET_PRESENT;
    rq.eventTypeID = 2;
    strcpy(rq.classUID, "1.2.840.10008.1.20.1");
    strcpy(rq.instanceUID, "1.2.840.10008.1.20.1.1");
    rq.dataSet = object;
    const Lines head = {
        "N EventReport Request",
        "Message ID:          11",
        "Data Set Type:       0102",
        "Event Type ID:       0002",
        "Class UID:           1.2.840.10008.1.20.1",
        "Instance UID:        1.2.840.10008.1.20.1.1",
    };
    Lines out = dumpLines(&rq);
    Lines withData = head;
    // The empty string is the blank line before the object's dump, the same one the find response
    // shows after its error comment.
    withData.insert(withData.end(), {"Event Information:", "", "DCM Dump Elements"});
    ASSERT_GE(out.size(), withData.size());
    EXPECT_EQ(Lines(out.begin(), out.begin() + withData.size()), withData);

    rq.dataSetType = MSG_DATASET_NONE;
    Lines without = head;
    // Index 2 is the data set type line, the one line of the head that changes: 0102 becomes 0101.
    without[2] = "Data Set Type:       0101";
    EXPECT_EQ(dumpLines(&rq), without);
}

TEST_F(MsgDump, KindsWithoutAPrinterPrintNothing) {
    MSG_CCancelRq cancel{MSG_TYPE_C_CANCEL_RQ, 0, 1, MSG_DATASET_NONE};
    EXPECT_EQ(dumpLines(&cancel), Lines{});
    // Just a header is passed, so the dump has to decide by the type before it reads any field
    // that a full record would have after it.
    MSG_Header eight{static_cast<MSG_Type>(8), 0};
    EXPECT_EQ(dumpLines(&eight), Lines{});
    MSG_ReferencedSop sop{MSG_TYPE_REFERENCED_SOP, 0, "1.2", "1.2.3"};
    EXPECT_EQ(dumpLines(&sop), Lines{});
}

// A record filled to the brim by its caller is printed up to its field's end.
TEST_F(MsgDump, UnterminatedFieldsStayInsideTheRecord) {
    MSG_CEchoRq rq{};
    rq.type = MSG_TYPE_C_ECHO_RQ;
    // Fills the field to its last byte and leaves no terminator, so printing it as a plain C
    // string would run on into whatever follows it.
    memset(rq.classUID, '1', sizeof rq.classUID);
    Lines out = dumpLines(&rq);
    // Guards out[3] below. The expected text there is MSG_UID_SIZE ones, the whole field with no
    // byte held back for a terminator.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3], "Class UID:      " + std::string(MSG_UID_SIZE, '1'));
}

} // namespace
