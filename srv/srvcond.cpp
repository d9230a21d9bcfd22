// The SRV message table and its lookup.
#include "srv/srvprivate.h"

namespace {

// Each text is a format whose arguments must agree in number, order and type with what is pushed
// for that condition. SRV_UNSUPPORTED_COMMAND, for example, takes an unsigned and then the routine
// name, so command 1 shows as (0001). Changing a text's placeholders means changing every push of
// that condition. The table is handed over without a length, so the entry with the null text must
// stay last.
constexpr COND_MessageEntry messageTable[] = {
    {SRV_NORMAL, "Normal return from SRV routine"},
    {SRV_UNSUPPORTED_SERVICE, "SRV Request for unsupported SOP Class (%s) in %s"},
    {SRV_NO_TRANSFER_SYNTAX, "SRV No transfer syntaxes supported for SOP class (%s) in %s"},
    {SRV_PEER_REQUESTED_RELEASE, "SRV Peer requested release in %s"},
    {SRV_PEER_ABORTED_ASSOCIATION, "SRV Peer Aborted Association in %s"},
    {SRV_RECEIVE_FAILED, "SRV Failed to receive fragment in %s"},
    {SRV_ILLEGAL_ASSOCIATION, "SRV Illegal Association in routine: %s"},
    {SRV_SEND_FAILED, "SRV Send (%s) failed in %s"},
    {SRV_OBJECT_TOO_LARGE, "SRV Object received too large in %s"},
    {SRV_UNEXPECTED_PC_ID, "SRV Unexpected presentation context ID: %x in %s"},
    {SRV_READ_PDV_FAILED, "SRV Read PDV Failed in %s"},
    {SRV_UNEXPECTED_PDV_TYPE, "SRV Unexpected PDV type (%d) in %s"},
    {SRV_FILE_CREATE_FAILED, "SRV Failed to create file %s in %s"},
    {SRV_NO_SERVICE_IN_ASSOCIATION, "SRV Service not supported in Association: %s"},
    {SRV_LIST_FAILURE, "SRV List Failure in %s"},
    {SRV_MALLOC_FAILED, "SRV Failed to malloc %d bytes in %s"},
    {SRV_PRESENTATION_CTX_ERROR, "SRV Presentation context error in %s"},
    {SRV_PARSE_FAILED, "SRV Command Parse failed in %s"},
    {SRV_UNSUPPORTED_COMMAND, "SRV Received unsupported DICOM Command (%04x) in %s"},
    {SRV_UNSUPPORTED_TRANSFER_SYNTAX,
     "SRV Transfer Syntax (%s) is not supported for abstract syntax (%s) in %s"},
    {SRV_NO_CALLBACK, "SRV No callback function defined in routine %s"},
    {SRV_ILLEGAL_PARAMETER, "SRV Illegal %s parameter in %s structure in %s"},
    {SRV_OBJECT_BUILD_FAILED, "SRV Failed to build object of type %s in %s"},
    {SRV_REQUEST_FAILED, "SRV Request failed in %s"},
    {SRV_UNEXPECTED_COMMAND, "SRV Unexpected DICOM Command (%04x) received in %s"},
    {SRV_CALLBACK_ABORTED_SERVICE, "SRV User callback function aborted service in %s"},
    {SRV_RESPONSE_FAILED, "SRV Response failed in %s"},
    {SRV_OBJECT_ACCESS_FAILED, "SRV Failed to access object of type %s in %s"},
    {SRV_QUERY_LEVEL_MISSING, "SRV Failed to find Query Level Attribute in %s"},
    {SRV_ILLEGAL_QUERY_LEVEL, "SRV Illegal Query Level Attribute (%s) in %s"},
    {SRV_SYSTEM_ERROR, "SRV System error (%s) occurred in %s"},
    {SRV_LIST_CREATE_FAILED, "SRV Failed to create a list in %s"},
    {SRV_SUSPICIOUS_RESPONSE,
     "SRV In %s response, suspicious combination of status (%s) and data set type (%s) in %s"},
    {SRV_OPERATION_CANCELLED, "SRV Callback or peer cancelled operation"},
    {SRV_PDV_OUT_OF_SEQUENCE,
     "SRV PDV Received out of sequence.  Expected (%s), Received (%s %d) in %s"},
    {SRV_RECEIVE_DATASET_FAILED, "SRV Receive Data Set failed in %s"},
    {SRV_RESPONSE_TIMEOUT, "SRV Peer sent no %s within %d seconds; association aborted in %s"},
    {SRV_UNEXPECTED_RESPONSE,
     "SRV Response (%04x) to message ID %d on presentation context %d does not answer request %d "
     "on context %d; association aborted in %s"},
    {SRV_FILE_READ_FAILED, "SRV Failed to read file %s (%s) in %s"},
    {0, nullptr},
};

} // namespace

// Atomic because threads may read it while SRV_Debug sets it. Zero is off. When it is on, received
// objects are dumped, and commands are decoded through a command object instead of straight from
// their bytes.
std::atomic<int> SRVPRV_debug{0};

// Gives the raw format with its placeholders unfilled, since only the condition code is known
// here.
const char* SRV_Message(CONDITION cond) {
    return COND_LookupMessage(messageTable, cond);
}

// Applies to the whole process, not to one association. The flag is tested afresh at each point of
// use, so a receive already under way can begin or stop tracing part way through.
void SRV_Debug(int flag) {
    SRVPRV_debug = flag;
}
