// Every message kind's whole dump, every field and conditional field set,
// against the text the printf-per-field dump gave for the same records: the
// buffered dump must not change a byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "msg/messages.h"
#include "msg/msg_test_util.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Pins the text of MSG_DumpMessage for the message kinds byte by byte. A table pairs a function
// that fills and dumps one record with the expected lines; the test captures standard output
// around each call and compares the whole string. Where a record carries a data set, an \"@\" in
// the expected text is replaced by a dump of the same object taken beforehand, so the position of
// the object dump is checked as well as the lines around it. A second test dumps to another stream
// and checks that the lines and the object dump go to different places.
template <size_t N> void put(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

// Filled to the last byte, no terminator.
template <size_t N> void brim(char (&field)[N], char c) {
    // Overwrites the terminator too, so a dump that looked for the end of the string would run
    // into the next field. The printed text has to stop at the field's size.
    std::memset(field, c, N);
}

// Not in ascending order, so the expected texts also show that a list is printed as given. Cases
// use the first two or all three by setting the count.
DCM_Tag kTags[] = {0x00100010, 0x00080018, 0x00100020};

struct KindCase {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and receive the shared object as an
    // argument. Kinds without a data set leave the parameter unnamed.
    void (*dump)(DCM_Object identifier);
    const char* expected; // the message's lines; "@" marks where the object dump goes
};

const KindCase kCases[] = {
    {"echo rq",
     [](DCM_Object) {
         MSG_CEchoRq m{};
         m.type = MSG_TYPE_C_ECHO_RQ;
         // Must print as 65535; read as a signed 16-bit number it would come out as -1.
         m.messageID = 65535;
         m.dataSetType = MSG_DATASET_NONE;
         brim(m.classUID, '7');
         MSG_DumpMessage(&m, stdout);
     },
     "Echo Request\n"
     "Message ID:     65535\n"
     "Data Set Type:  0101\n"
     "Class UID:      77777777777777777777777777777777777777777777777777777777777777777\n"},
    {"echo rsp",
     [](DCM_Object) {
         MSG_CEchoRsp m{};
         m.type = MSG_TYPE_C_ECHO_RSP;
         m.messageIDRespondedTo = 1;
         m.dataSetType = MSG_DATASET_NONE;
         // The status is printed as four hex digits, followed by a line of text looked up for the
         // code.
         m.status = MSG_DIMSE_SUCCESS;
         put(m.classUID, "1.2.840.10008.1.1");
         MSG_DumpMessage(&m, stdout);
     },
     "Echo Response\n"
     "Message ID Responded To: 1\n"
     "Data Set Type:           0101\n"
     "Status:                  0000  Status Information:- \n"
     "\tSuccessful operation\n"
     "Class UID:               1.2.840.10008.1.1\n"},
    {"store rq",
     [](DCM_Object) {
         MSG_CStoreRq m{};
         m.type = MSG_TYPE_C_STORE_RQ;
         // Each of the two bits adds its line at the end of the dump; the lines before them do not
         // depend on a bit.
         m.conditionalFields = MSG_K_C_STORE_MOVEMESSAGEID | MSG_K_C_STORE_MOVEAETITLE;
         // The first value with the top bit of 16 set, which a signed conversion would print as
         // -32768.
         m.messageID = 32768;
         m.dataSetType = MSG_DATASET_PRESENT;
         m.priority = 2;
         m.moveMessageID = 65535;
         put(m.classUID, "1.2.840.10008.5.1.4.1.1.7");
         put(m.instanceUID, "1.2.3.4.5.6.7.8.9");
         brim(m.moveAETitle, 'A');
         MSG_DumpMessage(&m, stdout);
     },
     "Store Request\n"
     "Message ID:     32768\n"
     "Priority:       0002\n"
     "Data Set Type:  0102\n"
     "Class UID:      1.2.840.10008.5.1.4.1.1.7\n"
     "Instance UID:   1.2.3.4.5.6.7.8.9\n"
     "Move Message ID:            65535\n"
     "Move AE Title:              AAAAAAAAAAAAAAAAAAAA\n"},
    {"store rsp",
     [](DCM_Object) {
         MSG_CStoreRsp m{};
         m.type = MSG_TYPE_C_STORE_RSP;
         m.conditionalFields = MSG_K_C_STORERSP_CLASSUID | MSG_K_C_STORERSP_INSTANCEUID |
                               MSG_K_C_STORERSP_ERRORCOMMENT | MSG_K_C_STORERSP_OFFENDINGELEMENT;
         m.messageIDRespondedTo = 0;
         m.dataSetType = MSG_DATASET_NONE;
         // The text depends on the kind as well as the code: b000 reads \"Coercion of Data
         // Elements\" here, but the move response below has the same code with a text about
         // sub-operations.
         m.status = 0xB000;
         put(m.classUID, "1.2.840.10008.5.1.4.1.1.7");
         // Flagged but empty. The bit decides, so the label is still printed, with its trailing
         // spaces and no value.
         put(m.instanceUID, "");
         brim(m.errorComment, 'c');
         // Printed as group and element in lower-case hex, (fffe,e000). The next tag, (0000,0001),
         // shows that leading zeros are kept.
         m.offendingElements[0] = 0xFFFEE000;
         m.offendingElements[1] = 0x00000001;
         m.offendingElementCount = 2;
         MSG_DumpMessage(&m, stdout);
     },
     "Store Response\n"
     "Message ID Resp:0\n"
     "Data Set Type:  0101\n"
     "Status:         b000  Status Information:- \n"
     "\tCoercion of Data Elements\n"
     "Class UID:      1.2.840.10008.5.1.4.1.1.7\n"
     "Instance UID:   \n"
     "ErrorComment:   ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\n"
     "Offending Element: (fffe,e000) (0000,0001)\n"},
    {"find rq",
     [](DCM_Object identifier) {
         MSG_CFindRq m{};
         m.type = MSG_TYPE_C_FIND_RQ;
         m.messageID = 9;
         m.dataSetType = MSG_DATASET_PRESENT;
         // Priority is printed in hex without a check of its range, so ffff appears as it stands.
         m.priority = 0xFFFF;
         // The object dump follows the last line of the message, where the \"@\" stands.
         m.identifier = identifier;
         put(m.classUID, "1.2.840.10008.5.1.4.1.2.1.1");
         MSG_DumpMessage(&m, stdout);
     },
     "CFind Request\n"
     "Message ID:              9\n"
     "Data Set Type:           0102\n"
     "Priority:                ffff\n"
     "Class UID:               1.2.840.10008.5.1.4.1.2.1.1\n"
     "@"},
    {"find rsp, pending, every field",
     [](DCM_Object identifier) {
         MSG_CFindRsp m{};
         m.type = MSG_TYPE_C_FIND_RSP;
         m.conditionalFields = MSG_K_C_FINDRSP_CLASSUID | MSG_K_C_FINDRSP_ERRORCOMMENT |
                               MSG_K_C_FINDRSP_OFFENDINGELEMENT;
         m.messageIDRespondedTo = 12345;
         m.dataSetType = MSG_DATASET_PRESENT;
         // The other pending code, ff01, which has its own text about unsupported optional keys.
         m.status = MSG_DIMSE_PENDING_OPTIONAL_KEYS;
         m.identifier = identifier;
         put(m.classUID, "1.2.840.10008.5.1.4.1.2.2.1");
         // Multi-byte text, control characters and a lone 0xff byte, which must come out
         // unchanged, neither escaped nor replaced.
         put(m.errorComment, "caf\xc3\xa9 \x01\x7f\xff");
         m.offendingElements[0] = 0x00100010;
         m.offendingElementCount = 1;
         MSG_DumpMessage(&m, stdout);
     },
     "CFind Response\n"
     "Message ID Responded To: 12345\n"
     "Data Set Type:           0102\n"
     "Status:                  ff01  Status Information:- \n"
     "\tMatch continuing; some optional keys unsupported\n"
     "Class UID:               1.2.840.10008.5.1.4.1.2.2.1\n"
     "Error Comment:           caf\xc3\xa9 \x01\x7f\xff\n"
     "Offending Element:       (0010,0010)\n"
     "@"},
    {"find rsp, final",
     [](DCM_Object) {
         // No conditional bit is set and there is no identifier: the class UID is printed all the
         // same, but no error comment, offending element or object dump.
         MSG_CFindRsp m{};
         m.type = MSG_TYPE_C_FIND_RSP;
         m.messageIDRespondedTo = 1;
         m.dataSetType = MSG_DATASET_NONE;
         m.status = MSG_DIMSE_SUCCESS;
         put(m.classUID, "1.2.840.10008.5.1.4.1.2.1.1");
         MSG_DumpMessage(&m, stdout);
     },
     "CFind Response\n"
     "Message ID Responded To: 1\n"
     "Data Set Type:           0101\n"
     "Status:                  0000  Status Information:- \n"
     "\tSuccessful operation\n"
     "Class UID:               1.2.840.10008.5.1.4.1.2.1.1\n"},
    {"move rq",
     [](DCM_Object identifier) {
         MSG_CMoveRq m{};
         m.type = MSG_TYPE_C_MOVE_RQ;
         m.messageID = 3;
         m.dataSetType = MSG_DATASET_PRESENT;
         // The labels of this kind begin with \"Move\" for the data set type and priority, where
         // the find request has none; the expected text fixes such wording too.
         m.priority = 1;
         brim(m.moveDestination, 'D');
         m.identifier = identifier;
         put(m.classUID, "1.2.840.10008.5.1.4.1.2.2.2");
         MSG_DumpMessage(&m, stdout);
     },
     "Move Request\n"
     "Message ID:              3\n"
     "Move Data Set Type:      0102\n"
     "Move Priority:           0001\n"
     "Move Destination Title:  DDDDDDDDDDDDDDDDDDDD\n"
     "Move classUID:           1.2.840.10008.5.1.4.1.2.2.2\n"
     "@"},
    {"move rsp, every field",
     [](DCM_Object identifier) {
         MSG_CMoveRsp m{};
         m.type = MSG_TYPE_C_MOVE_RSP;
         // Sets seven bits at once, 4 to 10. The expected text has the class UID, the error
         // comment, the offending elements and the four counts.
         m.conditionalFields = 0x07F0;
         m.messageIDRespondedTo = 65535;
         m.dataSetType = MSG_DATASET_PRESENT;
         m.status = MSG_DIMSE_SUBOPERATIONS_FAILED;
         // A count of zero is still printed, because its bit is set; the value does not decide.
         m.remainingSubOperations = 0;
         m.completedSubOperations = 65535;
         m.failedSubOperations = 32768;
         m.warningSubOperations = 1;
         // The object dump falls in the middle, before the counts. Lines buffered so far must
         // reach standard output before the object is dumped, or the order would change.
         m.dataSet = identifier;
         put(m.classUID, "1.2.840.10008.5.1.4.1.2.2.2");
         put(m.errorComment, "some failed");
         m.offendingElements[0] = 0x00080052;
         // The count exceeds the one tag filled in. The dump goes by the count, so the two zeroed
         // entries appear as (0000,0000).
         m.offendingElementCount = 3;
         MSG_DumpMessage(&m, stdout);
     },
     "Move Response\n"
     "Message ID Responded To: 65535\n"
     "Move Status:             b000  Status Information:- \n"
     "\tSub-operations complete; one or more failures\n"
     "Move classUID:           1.2.840.10008.5.1.4.1.2.2.2\n"
     "ErrorComment:   some failed\n"
     "Offending Element: (0008,0052) (0000,0000) (0000,0000)\n"
     "@Remaining Suboperations: 0\n"
     "Completed Suboperations: 65535\n"
     "Failed Suboperations:    32768\n"
     "Warning Suboperations:   1\n"},
    {"get rq",
     [](DCM_Object identifier) {
         MSG_CGetRq m{};
         m.type = MSG_TYPE_C_GET_RQ;
         m.messageID = 4;
         m.dataSetType = MSG_DATASET_PRESENT;
         // The column after the labels is one space narrower than in the first line. Spacing
         // counts as much as words, since whole strings are compared.
         m.priority = 2;
         m.identifier = identifier;
         put(m.classUID, "1.2.840.10008.5.1.4.1.2.2.3");
         MSG_DumpMessage(&m, stdout);
     },
     "Get Request\n"
     "Message ID:              4\n"
     "Get Data Set Type:      0102\n"
     "Get Priority:           0002\n"
     "Get classUID:           1.2.840.10008.5.1.4.1.2.2.3\n"
     "@"},
    {"get rsp, every field",
     [](DCM_Object identifier) {
         MSG_CGetRsp m{};
         m.type = MSG_TYPE_C_GET_RSP;
         m.conditionalFields = 0x07F0;
         m.messageIDRespondedTo = 4;
         m.dataSetType = MSG_DATASET_PRESENT;
         // Looked up among the texts for this kind and printed as a702, in lower case.
         m.status = 0xA702;
         m.remainingSubOperations = 2;
         m.completedSubOperations = 0;
         m.failedSubOperations = 7;
         m.warningSubOperations = 0;
         m.dataSet = identifier;
         put(m.classUID, "1.2.840.10008.5.1.4.1.2.2.3");
         // The comment is empty and no offending element is given, yet both are flagged: each
         // label appears with nothing after it.
         put(m.errorComment, "");
         MSG_DumpMessage(&m, stdout);
     },
     "Get Response\n"
     "Message ID Responded To: 4\n"
     "Get Status:             a702  Status Information:- \n"
     "\tOut of resources; cannot perform sub-operations\n"
     "Get classUID:           1.2.840.10008.5.1.4.1.2.2.3\n"
     "ErrorComment:   \n"
     "Offending Element: \n"
     "@Remaining Suboperations: 2\n"
     "Completed Suboperations: 0\n"
     "Failed Suboperations:    7\n"
     "Warning Suboperations:   0\n"},
    {"event report rq",
     [](DCM_Object identifier) {
         MSG_NEventReportRq m{};
         m.type = MSG_TYPE_N_EVENT_REPORT_RQ;
         m.messageID = 11;
         m.dataSetType = MSG_DATASET_PRESENT;
         // Event type IDs are printed as four lower-case hex digits, abcd here, not in decimal
         // like the message ID.
         m.eventTypeID = 0xABCD;
         put(m.classUID, "1.2.840.10008.1.20.1");
         // The unterminated field is directly followed in the expected text by a newline and the
         // event heading, so a single extra byte would show.
         brim(m.instanceUID, '9');
         m.dataSet = identifier;
         MSG_DumpMessage(&m, stdout);
     },
     "N EventReport Request\n"
     "Message ID:          11\n"
     "Data Set Type:       0102\n"
     "Event Type ID:       abcd\n"
     "Class UID:           1.2.840.10008.1.20.1\n"
     "Instance UID:        99999999999999999999999999999999999999999999999999999999999999999\n"
     "Event Information:\n"
     "@"},
    {"event report rsp, every field",
     [](DCM_Object identifier) {
         MSG_NEventReportRsp m{};
         m.type = MSG_TYPE_N_EVENT_REPORT_RSP;
         // Also printed itself, as 003f, before the conditional section that it controls.
         m.conditionalFields = 0x3F;
         m.messageIDRespondedTo = 11;
         m.dataSetType = MSG_DATASET_PRESENT;
         m.status = 0x0119;
         m.eventTypeID = 1;
         // Dumped twice: once at the \"@\" and again under the second \"Event Reply:\". The second
         // dump is spelled out in the expected text, because the test replaces only the first
         // \"@\".
         m.dataSet = identifier;
         put(m.classUID, "1.2.840.10008.1.20.1");
         put(m.instanceUID, "1.2.840.10008.1.20.1.1");
         put(m.requestedClassUID, "1.2.3");
         brim(m.requestedInstanceUID, '4');
         // The tab inside the comment goes through as a tab and is not expanded or escaped.
         put(m.errorComment, "event\tcomment");
         // Padded to four digits, 000f.
         m.errorID = 0x0F;
         MSG_DumpMessage(&m, stdout);
     },
     "N EventReport Response\n"
     "Message ID Responded To: 11\n"
     "Data Set Type:           0102\n"
     "Status:                  0119\n"
     "Event Type ID:           0001\n"
     "Class UID:               1.2.840.10008.1.20.1\n"
     "Instance UID:            1.2.840.10008.1.20.1.1\n"
     "ConditionalFields:\t 003f\n"
     "Event Reply:\n"
     "@Status Information:- \n"
     "\tClass-Instance Conflict\n"
     "Conditional fields :-\n"
     "\tEvent Type ID:\t0001\n"
     "\tEvent Reply:\n"
     "\n"
     "DCM Dump Elements\n"
     "Object type: ELEMENT LIST\n"
     "Object size: 24\n"
     "Group: 0010, Length:       12\n"
     "0010 0000        4 //                               //       c 12\n"
     "0010 0020        4 //                 PAT Patient ID//PID1\n"
     "DCM Dump Elements Complete\n"
     "\n"
     "\tRequested Class UID:\t1.2.3\n"
     "\tRequested Instance "
     "UID:\t44444444444444444444444444444444444444444444444444444444444444444\n"
     "\tError Comment:\t\tevent\tcomment\n"
     "\tError ID:\t000f\n"},
    {"get rq, n",
     [](DCM_Object) {
         MSG_NGetRq m{};
         m.type = MSG_TYPE_N_GET_RQ;
         m.messageID = 15;
         m.dataSetType = MSG_DATASET_NONE;
         put(m.requestedClassUID, "1.2.840.10008.5.1.1.1");
         put(m.requestedInstanceUID, "1.2.840.10008.5.1.1.1.1");
         m.attributeList = kTags;
         // The whole list, one line for each tag, without the descriptions that the response adds.
         m.attributeCount = 3;
         MSG_DumpMessage(&m, stdout);
     },
     "N Get Request\n"
     "Message ID: 15\n"
     "Class UID:           1.2.840.10008.5.1.1.1\n"
     "Instance UID:        1.2.840.10008.5.1.1.1.1\n"
     "Attribute:   0010 0010\n"
     "Attribute:   0008 0018\n"
     "Attribute:   0010 0020\n"},
    {"get rsp, n, every field",
     [](DCM_Object identifier) {
         MSG_NGetRsp m{};
         m.type = MSG_TYPE_N_GET_RSP;
         m.conditionalFields = 0x1F;
         m.messageIDRespondedTo = 15;
         m.dataSetType = MSG_DATASET_PRESENT;
         m.status = 0x0107;
         put(m.classUID, "1.2.840.10008.5.1.1.1");
         put(m.instanceUID, "1.2.840.10008.5.1.1.1.1");
         // Dumped straight after the conditional field mask and before the status text, not at the
         // end as in the requests.
         m.dataSet = identifier;
         m.attributeList = kTags;
         // Two of the three tags in the array, so a third line would mean that the count was
         // ignored. Each tag is followed by its group and name from the data dictionary.
         m.attributeCount = 2;
         put(m.requestedClassUID, "1.2");
         put(m.requestedInstanceUID, "1.2.3");
         put(m.errorComment, "get comment");
         m.errorID = 0xFFFF;
         MSG_DumpMessage(&m, stdout);
     },
     "N Get Response\n"
     "Message ID Responded To: 15\n"
     "Data Set Type:           0102\n"
     "Status:                  0107  Class UID:               1.2.840.10008.5.1.1.1\n"
     "Instance UID:            1.2.840.10008.5.1.1.1.1\n"
     "ConditionalFields:\t 001f\n"
     "@Status Information:- \n"
     "\tAttribute List Error\n"
     "Conditional fields :-\n"
     "Attribute List:\n"
     "\tAttribute:   0010 0010\n"
     "\t\tDescription: PAT Patient Name\n"
     "\tAttribute:   0008 0018\n"
     "\t\tDescription: ID SOP Instance UID\n"
     "\tRequested Class UID:\t1.2\n"
     "\tRequested Instance UID:\t1.2.3\n"
     "\tError Comment:\t\tget comment\n"
     "\tError ID:\tffff\n"},
    {"set rq",
     [](DCM_Object identifier) {
         MSG_NSetRq m{};
         m.type = MSG_TYPE_N_SET_RQ;
         m.messageID = 17;
         m.dataSetType = MSG_DATASET_PRESENT;
         // The data set type line is the last one before the object dump.
         m.dataSet = identifier;
         put(m.requestedClassUID, "1.2.840.10008.5.1.1.2");
         put(m.requestedInstanceUID, "1.2.840.10008.5.1.1.2.1");
         MSG_DumpMessage(&m, stdout);
     },
     "N Set Request\n"
     "Message ID: 17\n"
     "Class UID:           1.2.840.10008.5.1.1.2\n"
     "Instance UID:        1.2.840.10008.5.1.1.2.1\n"
     "Data Set Type:           0102\n"
     "@"},
    {"set rsp, every field",
     [](DCM_Object) {
         MSG_NSetRsp m{};
         m.type = MSG_TYPE_N_SET_RSP;
         // One bit less than the get response's 0x1F, the lowest, and the expected text
         // accordingly has no attribute list.
         m.conditionalFields = 0x1E;
         m.messageIDRespondedTo = 17;
         m.dataSetType = MSG_DATASET_NONE;
         // A code without an entry in the status table, which must give the fallback text and not
         // an empty line.
         m.status = 0xFFFF;
         put(m.classUID, "1.2.840.10008.5.1.1.2");
         put(m.instanceUID, "1.2.840.10008.5.1.1.2.1");
         put(m.requestedClassUID, "5.6");
         put(m.requestedInstanceUID, "5.6.7");
         brim(m.errorComment, 'e');
         // Zero is printed as 0000, since the error ID is flagged; absence is told by the bit and
         // not by the value.
         m.errorID = 0;
         MSG_DumpMessage(&m, stdout);
     },
     "N Set Response\n"
     "Message ID Responded To: 17\n"
     "Data Set Type:           0101\n"
     "Class UID:               1.2.840.10008.5.1.1.2\n"
     "Instance UID:            1.2.840.10008.5.1.1.2.1\n"
     "ConditionalFields:\t 001e\n"
     "Status Information:- \n"
     "\tDescription of status code not found\n"
     "Conditional fields :-\n"
     "\tRequested Class UID:\t5.6\n"
     "\tRequested Instance UID:\t5.6.7\n"
     "\tError Comment:\t\teeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n"
     "\tError ID:\t0000\n"},
    {"action rq",
     [](DCM_Object identifier) {
         MSG_NActionRq m{};
         m.type = MSG_TYPE_N_ACTION_RQ;
         m.messageID = 19;
         m.dataSetType = MSG_DATASET_PRESENT;
         // Shown as 0002: like the event type ID, it is printed in hex.
         m.actionTypeID = 2;
         m.dataSet = identifier;
         put(m.requestedClassUID, "1.2.840.10008.1.20.1");
         put(m.requestedInstanceUID, "1.2.840.10008.1.20.1.1");
         MSG_DumpMessage(&m, stdout);
     },
     "N Action Request\n"
     "Message ID: 19\n"
     "Class UID:           1.2.840.10008.1.20.1\n"
     "Instance UID:        1.2.840.10008.1.20.1.1\n"
     "Action Type ID:           0002\n"
     "Data Set Type:           0102\n"
     "Action Information\n"
     "@"},
    {"action rsp, every field",
     [](DCM_Object identifier) {
         MSG_NActionRsp m{};
         m.type = MSG_TYPE_N_ACTION_RSP;
         m.conditionalFields = 0xFF;
         m.messageIDRespondedTo = 19;
         m.dataSetType = MSG_DATASET_PRESENT;
         m.status = 0x0000;
         // Printed in the conditional section, after the second object dump, and not among the
         // opening lines as in the request.
         m.actionTypeID = 0x1234;
         // As in the event report response, the object appears at the \"@\" and again, spelled
         // out, under \"Action Reply:\".
         m.dataSet = identifier;
         put(m.classUID, "1.2.840.10008.1.20.1");
         put(m.instanceUID, "1.2.840.10008.1.20.1.1");
         put(m.errorComment, "action comment");
         m.errorID = 0x0A0B;
         MSG_DumpMessage(&m, stdout);
     },
     "N Action Response\n"
     "Message ID Responded To: 19\n"
     "Data Set Type:           0102\n"
     "Class UID:               1.2.840.10008.1.20.1\n"
     "Instance UID:            1.2.840.10008.1.20.1.1\n"
     "ConditionalFields:\t 00ff\n"
     "@Status Information:- \n"
     "\tSuccessful operation\n"
     "Conditional fields :-\n"
     "\tAction Reply:\n"
     "\n"
     "DCM Dump Elements\n"
     "Object type: ELEMENT LIST\n"
     "Object size: 24\n"
     "Group: 0010, Length:       12\n"
     "0010 0000        4 //                               //       c 12\n"
     "0010 0020        4 //                 PAT Patient ID//PID1\n"
     "DCM Dump Elements Complete\n"
     "\n"
     "\tAction Type ID:\t1234\n"
     "\tError Comment:\t\taction comment\n"
     "\tError ID:\t0a0b\n"},
    {"create rq",
     [](DCM_Object identifier) {
         MSG_NCreateRq m{};
         m.type = MSG_TYPE_N_CREATE_RQ;
         m.messageID = 21;
         m.dataSetType = MSG_DATASET_PRESENT;
         m.dataSet = identifier;
         put(m.classUID, "1.2.840.10008.5.1.1.1");
         // The instance UID line stays even without a value, so the label and its padding end the
         // line.
         put(m.instanceUID, "");
         MSG_DumpMessage(&m, stdout);
     },
     "N Create Request\n"
     "Message ID: 21\n"
     "Class UID:           1.2.840.10008.5.1.1.1\n"
     "Instance UID:        \n"
     "Data Set Type:           0102\n"
     "@"},
    {"create rsp, every field",
     [](DCM_Object identifier) {
         MSG_NCreateRsp m{};
         m.type = MSG_TYPE_N_CREATE_RSP;
         m.conditionalFields = 0xD9;
         m.messageIDRespondedTo = 21;
         m.dataSetType = MSG_DATASET_PRESENT;
         m.status = 0x0105;
         // Dumped once only, at the \"@\"; the conditional section of this kind does not repeat
         // it.
         m.dataSet = identifier;
         put(m.classUID, "1.2.840.10008.5.1.1.1");
         put(m.instanceUID, "1.2.840.10008.5.1.1.1.9");
         m.attributeList = kTags;
         // The full list, so the expected text has three pairs of tag and description, in the
         // order of the array.
         m.attributeCount = 3;
         put(m.errorComment, "create comment");
         m.errorID = 0x0100;
         MSG_DumpMessage(&m, stdout);
     },
     "N Create Response\n"
     "Message ID Responded To: 21\n"
     "Class UID:               1.2.840.10008.5.1.1.1\n"
     "Instance UID:            1.2.840.10008.5.1.1.1.9\n"
     "Data Set Type:           0102\n"
     "ConditionalFields:\t 00d9\n"
     "@Status Information:- \n"
     "\tNo Such Attribute\n"
     "Conditional fields :-\n"
     "Attribute List:\n"
     "\tAttribute:   0010 0010\n"
     "\t\tDescription: PAT Patient Name\n"
     "\tAttribute:   0008 0018\n"
     "\t\tDescription: ID SOP Instance UID\n"
     "\tAttribute:   0010 0020\n"
     "\t\tDescription: PAT Patient ID\n"
     "\tError Comment:\t\tcreate comment\n"
     "\tError ID:\t0100\n"},
    {"delete rq",
     [](DCM_Object) {
         MSG_NDeleteRq m{};
         m.type = MSG_TYPE_N_DELETE_RQ;
         m.messageID = 23;
         // No data set and no object dump, so this expected text has no \"@\" and is compared as
         // it stands.
         m.dataSetType = MSG_DATASET_NONE;
         put(m.requestedClassUID, "1.2.840.10008.5.1.1.1");
         put(m.requestedInstanceUID, "1.2.840.10008.5.1.1.1.9");
         MSG_DumpMessage(&m, stdout);
     },
     "N Delete Request\n"
     "Message ID: 23\n"
     "Class UID:           1.2.840.10008.5.1.1.1\n"
     "Instance UID:        1.2.840.10008.5.1.1.1.9\n"
     "Data Set Type:           0101\n"},
    {"delete rsp, every field",
     [](DCM_Object) {
         MSG_NDeleteRsp m{};
         m.type = MSG_TYPE_N_DELETE_RSP;
         // Shown as 003c in the mask line. The conditional section then holds just the error
         // comment and the error ID, as the class and instance UIDs are printed above it.
         m.conditionalFields = 0x3C;
         m.messageIDRespondedTo = 23;
         m.dataSetType = MSG_DATASET_NONE;
         m.status = 0x0112;
         put(m.classUID, "1.2.840.10008.5.1.1.1");
         put(m.instanceUID, "1.2.840.10008.5.1.1.1.9");
         put(m.errorComment, "delete comment");
         // All four hex digits are letters, which fixes the lower case of the output.
         m.errorID = 0xDEAD;
         MSG_DumpMessage(&m, stdout);
     },
     "N Delete Response\n"
     "Message ID Responded To: 23\n"
     "Data Set Type:           0101\n"
     "Class UID:               1.2.840.10008.5.1.1.1\n"
     "Instance UID:            1.2.840.10008.5.1.1.1.9\n"
     "ConditionalFields:\t 003c\n"
     "Status Information:- \n"
     "\tNo Such Object Instance\n"
     "Conditional fields :-\n"
     "\tError Comment:\t\tdelete comment\n"
     "\tError ID:\tdead\n"},
};

// Takes the object handle from ObjectTest and gives the dump tests their own suite name.
class MsgDumpEveryKind : public msgtest::ObjectTest {};

TEST_F(MsgDumpEveryKind, EveryFieldAsBefore) {
    ASSERT_EQ(DCM_CreateObject(&object, 0), DCM_NORMAL);
    // The two spelled-out dumps in the table depend on this element. Its four characters and an
    // 8-byte header make the group length 12; the group length element takes another 12, giving
    // the object size of 24. A different value here means changing those texts too.
    msgtest::addText(&object, 0x00100020, DCM_LO, "PID1");
    std::string objectDump;
    {
        // Empties stdio's buffer before the redirection, so that earlier output does not end up in
        // the capture.
        std::fflush(stdout);
        CaptureStdout();
        // The reference for the \"@\" comes from the library itself, so the comparison tests where
        // the object dump stands and not how it is formatted.
        DCM_DumpElements(&object, 0);
        std::fflush(stdout);
        objectDump = GetCapturedStdout();
    }
    for (const KindCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::fflush(stdout);
        CaptureStdout();
        // The same object serves the whole table, so a dump must leave it unchanged or the later
        // cases would differ from the reference.
        c.dump(object);
        // Brings what stdio still holds into the capture before it is read.
        std::fflush(stdout);
        std::string out = GetCapturedStdout();
        std::string expected = c.expected;
        // Only the first \"@\" is replaced, and a text without one is left alone. An expected text
        // must therefore not contain an \"@\" of its own.
        if (size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, objectDump);
        EXPECT_EQ(out, expected);
    }
}

// On another stream the message's lines go there, the object dump to
// standard output, each complete when the call returns.
TEST_F(MsgDumpEveryKind, LinesToTheStreamAndTheObjectToStandardOutput) {
    ASSERT_EQ(DCM_CreateObject(&object, 0), DCM_NORMAL);
    msgtest::addText(&object, 0x00100020, DCM_LO, "PID1");
    MSG_CFindRsp m{};
    m.type = MSG_TYPE_C_FIND_RSP;
    m.messageIDRespondedTo = 2;
    m.dataSetType = MSG_DATASET_PRESENT;
    // A pending response with an identifier gives both kinds of output in one call: lines of the
    // message and an object dump.
    m.status = MSG_DIMSE_PENDING;
    m.identifier = object;
    put(m.classUID, "1.2.840.10008.5.1.4.1.2.1.1");
    // A temporary file that disappears when closed; it stands for a stream other than standard
    // output.
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fflush(stdout);
    CaptureStdout();
    MSG_DumpMessage(&m, file);
    std::string out = GetCapturedStdout();
    // Returns to the start; a stream just written to must be repositioned before it is read.
    std::rewind(file);
    char text[1024] = {};
    // Reads one byte less than the buffer holds. The count n, not a terminator, gives the length
    // of the text compared below.
    size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // The comparison covers the whole file, so the object dump must not have gone there too.
    EXPECT_EQ(std::string(text, n), "CFind Response\n"
                                    "Message ID Responded To: 2\n"
                                    "Data Set Type:           0102\n"
                                    "Status:                  ff00  Status Information:- \n"
                                    "\tMatch continuing; all keys supported\n"
                                    "Class UID:               1.2.840.10008.5.1.4.1.2.1.1\n");
    // The newline, the 17 characters of the heading and the second newline make 19. Standard
    // output has to begin with the object dump, so no message line came before it.
    EXPECT_EQ(out.substr(0, 19), "\nDCM Dump Elements\n");
}

} // namespace
