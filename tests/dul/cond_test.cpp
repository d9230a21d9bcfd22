// DUL condition values and their message texts.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dul/dulprotocol.h"

namespace {

// The expected texts keep their printf placeholders, because DUL_Message returns the format itself
// and not a filled-in message. Code that pushes these conditions has to supply arguments matching
// the placeholders in number, order and type, so a changed text here means checking those callers
// too.
TEST(DulMessage, TextsByCondition) {
    struct Case {
        CONDITION cond;
        const char* text;
    } cases[] = {
        {DUL_NORMAL, "Normal return from DUL routine"},
        {DUL_NO_ASSOCIATION_REQUEST, "No requests for associations for this server"},
        {DUL_UNRECOGNIZED_PDU_TYPE, "Unrecognized PDU type: %2x"},
        {DUL_PEER_ABORTED, "Peer aborted Association (or never connected)"},
        {DUL_ILL_FORMED_PDU, "DUL Illegal or ill-formed pdu of type: %02x"},
        {DUL_FSM_ERROR, "DUL Finite State Machine Error, State: %d Event %d"},
        {DUL_ILLEGAL_PDU_LENGTH, "DUL Illegal PDU Length %d.  Max expected %d in %s"},
        {DUL_UNSUPPORTED_PROTOCOL, "DUL Unsupported peer protocol %04x; expected %04x in %s"},
        {DUL_FILE_OPEN_ERROR, "DUL Error opening file %s in %s"},
        {DUL_GENERAL_PERROR, "DUL General perror (%s) in %s"},
    };
    for (const Case& c : cases) {
        // Stops at the first condition without a text and prints its value in hexadecimal, the
        // notation in which number and severity can be read off.
        ASSERT_NE(DUL_Message(c.cond), nullptr) << std::hex << c.cond;
        EXPECT_STREQ(DUL_Message(c.cond), c.text);
    }
}

TEST(DulMessage, UnassignedNumbersHaveNoText) {
    // The upper 16 bits hold the message number, so 0x0012 is 18 and 0x0031 is 49. The low half
    // holds facility and severity, and the lookup has to compare the whole value: 0x00010012 has
    // an assigned number and still finds nothing.
    EXPECT_EQ(DUL_Message(0x00120012), nullptr); // message 18
    EXPECT_EQ(DUL_Message(0x00310012), nullptr); // message 49
    EXPECT_EQ(DUL_Message(0x00010012), nullptr); // right number, wrong severity
    // A valid condition of the list library must not be given a DUL text.
    EXPECT_EQ(DUL_Message(LST_NORMAL), nullptr);
}

TEST(DulMessage, EveryConditionHasItsOwnText) {
    // The list is kept by hand: a new condition is covered by this test once it is added here.
    const CONDITION all[] = {
        DUL_NORMAL,
        DUL_NETWORK_ALREADY_INITIALIZED,
        DUL_KEY_CREATE_FAILED,
        DUL_UNSUPPORTED_NETWORK,
        DUL_UNKNOWN_AE_FUNCTION,
        DUL_TCP_INIT_ERROR,
        DUL_NULL_KEY,
        DUL_ILLEGAL_KEY,
        DUL_ACCEPT_BY_REQUESTOR,
        DUL_REQUEST_BY_ACCEPTOR,
        DUL_UNEXPECTED_PDU,
        DUL_UNKNOWN_REMOTE_NODE,
        DUL_UNKNOWN_HOST,
        DUL_MALLOC_FAILED,
        DUL_TCP_IO_ERROR,
        DUL_NO_ASSOCIATION_REQUEST,
        DUL_UNRECOGNIZED_PDU_TYPE,
        DUL_PEER_ABORTED,
        DUL_PEER_DROPPED,
        DUL_WRONG_STATE,
        DUL_CODING_ERROR,
        DUL_ILLEGAL_SERVICE_PARAMETER,
        DUL_ASSOCIATION_FAILED,
        DUL_AP_ABORT,
        DUL_ASSOCIATION_REJECTED,
        DUL_ILLEGAL_REJECT_RESULT,
        DUL_ILLEGAL_REJECT_REASON,
        DUL_RELEASE_CONFIRMED,
        DUL_PEER_REQUESTED_RELEASE,
        DUL_PDATA_ARRIVED,
        DUL_READ_TIMEOUT,
        DUL_NETWORK_CLOSED,
        DUL_ILL_FORMED_PDU,
        DUL_FSM_ERROR,
        DUL_WRONG_DATA_TYPE,
        DUL_INSUFFICIENT_BUFFER,
        DUL_INCORRECT_BUFFER,
        DUL_PARAMETER_NOT_RETRIEVED,
        DUL_NO_PDVS,
        DUL_ILLEGAL_PARAMETER,
        DUL_LIST_ERROR,
        DUL_ILLEGAL_PDU_LENGTH,
        DUL_LIST_CREATE_FAILED,
        DUL_UNSUPPORTED_PROTOCOL,
        DUL_ILLEGAL_TS_COUNT,
        DUL_PC_TRANSLATION_FAILED,
        DUL_FILE_OPEN_ERROR,
        DUL_CALLBACK_USE_ERROR,
        DUL_CALLBACK_REGISTER_ERROR,
        DUL_SNP_INIT_FAILED,
        DUL_MORE_FILE_DATA_EXPECTED,
        DUL_SNP_START_FAILED,
        DUL_SNP_STOP_FAILED,
        DUL_SNP_TERMINATE_FAILED,
        DUL_SNP_ERROR,
        DUL_SNP_BAD_STATE,
        DUL_SNOOP_BAD_STATE,
        DUL_SNOOP_UNIMPLEMENTED,
        DUL_GENERAL_PERROR,
        DUL_TLS_SETUP_FAILED,
        DUL_TLS_HANDSHAKE_FAILED,
        DUL_TLS_IO_ERROR,
    };
    // Sets drop duplicates, so a size below that of the array reveals two conditions sharing a
    // value or a text. The texts are stored as std::string to compare characters; a set of
    // pointers would miss equal texts held at different addresses.
    std::set<CONDITION> values;
    std::set<std::string> texts;
    for (CONDITION c : all) {
        EXPECT_EQ(COND_Facility(c), 1u) << std::hex << c;
        // Has to be fatal and come before the insert below, since building a std::string from a
        // null pointer is undefined.
        ASSERT_NE(DUL_Message(c), nullptr) << std::hex << c;
        values.insert(c);
        texts.insert(DUL_Message(c));
    }
    // If two of the listed names stood for the same number, values would end up one element short.
    EXPECT_EQ(values.size(), std::size(all));
    EXPECT_EQ(texts.size(), std::size(all));
}

} // namespace

// Reason codes have a meaning just together with their source. Reject reason 2 is the protocol
// version for source 2 but a local limit for source 3, and reason 7 exists for source 1 and not
// for source 3. That is why the reason functions take both numbers, source first.
TEST(DulWords, RejectAndAbortValuesInPlainWords) {
    struct Case {
        // All calls are made while the table is being filled and compared afterwards, so each
        // returned pointer has to stay valid across the later calls. A text built in one shared
        // buffer would fail here.
        const char* got;
        const char* want; // null: a value the protocol does not define
    } cases[] = {
        {DUL_RejectResultText(1), "permanent"},
        {DUL_RejectResultText(2), "transient"},
        {DUL_RejectResultText(3), nullptr},
        {DUL_RejectSourceText(1), "service user"},
        {DUL_RejectSourceText(3), "service provider (presentation)"},
        {DUL_RejectReasonText(1, 7), "called AE title not recognised"},
        {DUL_RejectReasonText(1, 3), "calling AE title not recognised"},
        {DUL_RejectReasonText(2, 2), "protocol version not supported"},
        {DUL_RejectReasonText(3, 2), "local limit exceeded"},
        {DUL_RejectReasonText(1, 4), nullptr},
        {DUL_RejectReasonText(3, 7), nullptr}, // reasons belong to their source
        {DUL_AbortSourceText(2), "service provider"},
        {DUL_AbortSourceText(1), nullptr},
        {DUL_AbortReasonText(2, 6), "invalid PDU parameter value"},
        {DUL_AbortReasonText(0, 2), nullptr}, // a user's abort gives no reason
    };
    for (const Case& c : cases) {
        // A null result is how the functions report an undefined value, so callers have to test
        // for it before printing.
        if (c.want == nullptr) {
            EXPECT_EQ(c.got, nullptr);
        } else {
            EXPECT_STREQ(c.got, c.want);
        }
    }
}
