// Message texts of the DUL conditions.
#include "dul/dulcond.h"
#include "dul/dulprotocol.h"

namespace {

// Pairs each DUL condition code with a printf-style text and pushes the commonest failures with
// their details filled in. A lookup by code yields the text with its placeholders still open, and
// most of the push helpers below hand that text to COND_PushCondition together with the arguments
// it needs. The placeholders here and the arguments at each push therefore form one contract:
// changing the number, order or type of placeholders in an entry means changing every push that
// uses it. Two helpers, for the PDU length and the timeout, bring their own format instead. The
// entry with code 0 and a null text closes the table and has to stay last.
constexpr COND_MessageEntry messageTable[] = {
    {DUL_NORMAL, "Normal return from DUL routine"},
    {DUL_NETWORK_ALREADY_INITIALIZED, "Network already initialized"},
    {DUL_KEY_CREATE_FAILED, "Failed to create key"},
    {DUL_UNSUPPORTED_NETWORK, "Unsupported network type: %s"},
    {DUL_UNKNOWN_AE_FUNCTION, "Unrecognized Application Entity: %s"},
    {DUL_TCP_INIT_ERROR, "TCP Initialization Error: %s"},
    {DUL_NULL_KEY, "NULL key passed to routine: %s"},
    {DUL_ILLEGAL_KEY, "Illegal key passed to routine: %s"},
    {DUL_ACCEPT_BY_REQUESTOR, "Attempt to accept by requestor"},
    {DUL_REQUEST_BY_ACCEPTOR, "Attempt to request by acceptor"},
    {DUL_UNEXPECTED_PDU, "Received unexpected PDU"},
    {DUL_UNKNOWN_REMOTE_NODE, "Connection attempt from unknown node: %s"},
    {DUL_UNKNOWN_HOST, "Attempt to connect to unknown host: %s"},
    {DUL_MALLOC_FAILED, "Routine %s failed to malloc %d bytes"},
    {DUL_TCP_IO_ERROR, "TCP I/O Error (%s) occurred in routine: %s"},
    {DUL_NO_ASSOCIATION_REQUEST, "No requests for associations for this server"},
    {DUL_UNRECOGNIZED_PDU_TYPE, "Unrecognized PDU type: %2x"},
    {DUL_PEER_ABORTED, "Peer aborted Association (or never connected)"},
    {DUL_PEER_DROPPED, "Peer dropped Association"},
    {DUL_WRONG_STATE, "Wrong Association state for operation"},
    {DUL_CODING_ERROR, "Coding Error in DUL routine: %s"},
    {DUL_ILLEGAL_SERVICE_PARAMETER, "Illegal service parameter: %s"},
    {DUL_ASSOCIATION_FAILED, "Failed to establish association"},
    {DUL_AP_ABORT, "DUL A-P-ABORT"},
    {DUL_ASSOCIATION_REJECTED, "DUL Association Rejected"},
    {DUL_ILLEGAL_REJECT_RESULT, "DUL Illegal result for rejecting Association: %x"},
    {DUL_ILLEGAL_REJECT_REASON, "DUL Illegal reason for rejecting Association: %x"},
    {DUL_RELEASE_CONFIRMED, "DUL Release Confirmed"},
    {DUL_PEER_REQUESTED_RELEASE, "DUL Peer Requested Release"},
    {DUL_PDATA_ARRIVED, "DUL P-Data PDU arrived"},
    {DUL_READ_TIMEOUT, "DUL network read timeout"},
    {DUL_NETWORK_CLOSED, "DUL network closed"},
    {DUL_ILL_FORMED_PDU, "DUL Illegal or ill-formed pdu of type: %02x"},
    {DUL_FSM_ERROR, "DUL Finite State Machine Error, State: %d Event %d"},
    {DUL_WRONG_DATA_TYPE, "DUL Wrong Data Type Specified for Request"},
    {DUL_INSUFFICIENT_BUFFER, "DUL Insufficient buffer space allocated for data"},
    {DUL_INCORRECT_BUFFER, "DUL Incorrect buffer space allocated for data"},
    {DUL_PARAMETER_NOT_RETRIEVED, "DUL Failed to retrieve parameter: %s"},
    {DUL_NO_PDVS, "DUL No PDVs available in current buffer"},
    {DUL_ILLEGAL_PARAMETER, "DUL Illegal parameter (%s) in function %s"},
    {DUL_LIST_ERROR, "DUL List error occurred in function %s"},
    {DUL_ILLEGAL_PDU_LENGTH, "DUL Illegal PDU Length %d.  Max expected %d in %s"},
    {DUL_LIST_CREATE_FAILED, "DUL Failed to create a new list in %s"},
    {DUL_UNSUPPORTED_PROTOCOL, "DUL Unsupported peer protocol %04x; expected %04x in %s"},
    {DUL_ILLEGAL_TS_COUNT, "DUL Peer supplied illegal number of transfer syntaxes (%d)"},
    {DUL_PC_TRANSLATION_FAILED, "DUL Presentation Context translation failure in %s"},
    {DUL_FILE_OPEN_ERROR, "DUL Error opening file %s in %s"},
    {DUL_CALLBACK_USE_ERROR, "DUL Error using callback %s in %s"},
    {DUL_CALLBACK_REGISTER_ERROR, "DUL Error registering callback %s in %s"},
    {DUL_SNP_INIT_FAILED, "DUL SNP_Init failure in %s"},
    {DUL_MORE_FILE_DATA_EXPECTED, "DUL Expecting more data from files in function %s"},
    {DUL_SNP_START_FAILED, "DUL Failure of SNP_Start function in %s"},
    {DUL_SNP_STOP_FAILED, "DUL Failure of SNP_Stop function in %s"},
    {DUL_SNP_TERMINATE_FAILED, "DUL Failure of SNP_Terminate function in %s"},
    {DUL_SNP_ERROR, "DUL SNP Error %s with %d associations to snoop on in %s"},
    {DUL_SNP_BAD_STATE, "DUL SNP facility in bad state %s in function %s"},
    {DUL_SNOOP_BAD_STATE, "DUL snooper transition into bad DUL association state"},
    {DUL_SNOOP_UNIMPLEMENTED, "DUL snoop function %s unimplemented"},
    {DUL_GENERAL_PERROR, "DUL General perror (%s) in %s"},
    {DUL_TLS_SETUP_FAILED, "TLS set-up failed: %s"},
    {DUL_TLS_HANDSHAKE_FAILED, "TLS handshake with %s failed: %s"},
    {DUL_TLS_IO_ERROR, "TLS connection with %s failed: %s"},
    {0, nullptr},
};

} // namespace

// Gives back the format, not a finished message: for DUL_NULL_KEY the result still ends in %s. A
// caller that pushes it must supply matching arguments in the order of the placeholders.
const char* DUL_Message(CONDITION cond) {
    return COND_LookupMessage(messageTable, cond);
}

// The table text takes the routine first and the byte count second, so the arguments follow that
// order. The result of the push is returned, which lets a caller report and leave in one
// statement.
CONDITION DULPRV_pushMallocFailed(const char* routine, size_t bytes) {
    // The count is cast because the text prints it with %d, which expects an int, while size_t is
    // wider on 64-bit platforms.
    return COND_PushCondition(DUL_MALLOC_FAILED, DUL_Message(DUL_MALLOC_FAILED), routine,
                              static_cast<int>(bytes));
}

// For a list that could not be made at all; a failed operation on a list goes through
// DULPRV_pushListError, which has its own code.
CONDITION DULPRV_pushListCreateFailed(const char* routine) {
    return COND_PushCondition(DUL_LIST_CREATE_FAILED, DUL_Message(DUL_LIST_CREATE_FAILED), routine);
}

CONDITION DULPRV_pushListError(const char* routine) {
    return COND_PushCondition(DUL_LIST_ERROR, DUL_Message(DUL_LIST_ERROR), routine);
}

// The argument lands after the colon of the table text, so it should name the parameter concerned
// rather than the routine.
CONDITION DULPRV_pushIllegalServiceParameter(const char* what) {
    return COND_PushCondition(DUL_ILLEGAL_SERVICE_PARAMETER,
                              DUL_Message(DUL_ILLEGAL_SERVICE_PARAMETER), what);
}

// The argument completes "Coding Error in DUL routine:", so it should read as a place in the code.
CONDITION DULPRV_pushCodingError(const char* what) {
    return COND_PushCondition(DUL_CODING_ERROR, DUL_Message(DUL_CODING_ERROR), what);
}

// Both lengths are unsigned 32-bit values, and the format given here prints them with %u where the
// table entry has %d. A length of 4294967295 thus appears as such and not as -1. Callers pass the
// received length first, then the limit.
CONDITION DULPRV_pushIllegalPDULength(uint32_t length, uint32_t limit, const char* routine) {
    return COND_PushCondition(DUL_ILLEGAL_PDU_LENGTH,
                              "DUL Illegal PDU Length %u.  Max expected %u in %s", unsigned(length),
                              unsigned(limit), routine);
}

// The table text for this code has no placeholders, so the wording is built here from what was
// awaited and the time allowed. With 1 the message ends in "within 1 second", with 30 in "within
// 30 seconds"; 0 also takes the plural.
CONDITION DULPRV_pushTimeout(const char* what, int seconds) {
    return COND_PushCondition(DUL_READ_TIMEOUT, "%s within %d second%s", what, seconds,
                              seconds == 1 ? "" : "s");
}
