// Which DIMSE commands each SOP class allows, and the check of a received
// command against the SOP class of its context.
#include <cstring>
#include <iterator>
#include <span>

#include "srv/srvprivate.h"

namespace {

// Decides whether a DIMSE command may be used on a presentation context, by table lookup. The
// context ID is first resolved to an abstract syntax through the accepted contexts, then that UID
// is searched for in a constant table whose rows each point to a shared list of commands. A class
// with a row is judged by that row alone; a class without one can still pass as a storage class,
// for the C-STORE request and response. The table is built at compile time and holds no changing
// state. A separate test tells whether a command value has a message type at all, whatever the
// context.
struct CommandRow {
    // Stored in the row itself with its terminating zero, so that it can be compared with strcmp;
    // DICOM limits a UID to 64 characters, which fits.
    char classUID[68];
    // Points to one of the static arrays below and is not owned. Many rows share an array, so a
    // change to one array changes what all of those classes allow.
    const uint32_t* commands;
    // The pointer carries no length, so the number of commands has to travel beside it.
    uint16_t count;
};

// Requests and responses stand in the same list, so one row serves a command whichever side sent
// it.
constexpr uint32_t echoCommands[] = {MSG_CMD_C_ECHO_RQ, MSG_CMD_C_ECHO_RSP};
constexpr uint32_t storeCommands[] = {MSG_CMD_C_STORE_RQ, MSG_CMD_C_STORE_RSP};
// A cancel comes on the context of the operation it ends, so it is listed with the find, and
// likewise with the move and the get below. DIMSE has no response to a cancel.
constexpr uint32_t findCommands[] = {MSG_CMD_C_FIND_RQ, MSG_CMD_C_FIND_RSP, MSG_CMD_C_CANCEL_RQ};
constexpr uint32_t moveCommands[] = {MSG_CMD_C_MOVE_RQ, MSG_CMD_C_MOVE_RSP, MSG_CMD_C_CANCEL_RQ};
// C-STORE is absent although a C-GET brings stores with it: those arrive on contexts of their own
// storage classes and are checked against the rows of those classes.
constexpr uint32_t getCommands[] = {MSG_CMD_C_GET_RQ, MSG_CMD_C_GET_RSP, MSG_CMD_C_CANCEL_RQ};
constexpr uint32_t reportGetCommands[] = {MSG_CMD_N_EVENT_REPORT_RQ, MSG_CMD_N_EVENT_REPORT_RSP,
                                          MSG_CMD_N_GET_RQ, MSG_CMD_N_GET_RSP};
constexpr uint32_t reportGetSetCommands[] = {MSG_CMD_N_EVENT_REPORT_RQ, MSG_CMD_N_EVENT_REPORT_RSP,
                                             MSG_CMD_N_GET_RQ,          MSG_CMD_N_GET_RSP,
                                             MSG_CMD_N_SET_RQ,          MSG_CMD_N_SET_RSP};
constexpr uint32_t createGetSetCommands[] = {MSG_CMD_N_CREATE_RQ, MSG_CMD_N_CREATE_RSP,
                                             MSG_CMD_N_GET_RQ,    MSG_CMD_N_GET_RSP,
                                             MSG_CMD_N_SET_RQ,    MSG_CMD_N_SET_RSP};
constexpr uint32_t reportCreateGetSetCommands[] = {
    MSG_CMD_N_EVENT_REPORT_RQ, MSG_CMD_N_EVENT_REPORT_RSP, MSG_CMD_N_CREATE_RQ,
    MSG_CMD_N_CREATE_RSP,      MSG_CMD_N_GET_RQ,           MSG_CMD_N_GET_RSP,
    MSG_CMD_N_SET_RQ,          MSG_CMD_N_SET_RSP};
// The order within a list has no effect, because the check scans it until a value matches.
constexpr uint32_t printManagementCommands[] = {
    MSG_CMD_N_CREATE_RQ,       MSG_CMD_N_CREATE_RSP,       MSG_CMD_N_GET_RQ,
    MSG_CMD_N_GET_RSP,         MSG_CMD_N_SET_RQ,           MSG_CMD_N_SET_RSP,
    MSG_CMD_N_EVENT_REPORT_RQ, MSG_CMD_N_EVENT_REPORT_RSP, MSG_CMD_N_ACTION_RQ,
    MSG_CMD_N_ACTION_RSP,      MSG_CMD_N_DELETE_RQ,        MSG_CMD_N_DELETE_RSP};
constexpr uint32_t sessionCommands[] = {
    MSG_CMD_N_CREATE_RQ, MSG_CMD_N_CREATE_RSP, MSG_CMD_N_SET_RQ,    MSG_CMD_N_SET_RSP,
    MSG_CMD_N_ACTION_RQ, MSG_CMD_N_ACTION_RSP, MSG_CMD_N_DELETE_RQ, MSG_CMD_N_DELETE_RSP};
constexpr uint32_t setCommands[] = {MSG_CMD_N_SET_RQ, MSG_CMD_N_SET_RSP};
constexpr uint32_t createSetDeleteCommands[] = {MSG_CMD_N_CREATE_RQ, MSG_CMD_N_CREATE_RSP,
                                                MSG_CMD_N_SET_RQ,    MSG_CMD_N_SET_RSP,
                                                MSG_CMD_N_DELETE_RQ, MSG_CMD_N_DELETE_RSP};
constexpr uint32_t reportActionCommands[] = {MSG_CMD_N_EVENT_REPORT_RQ, MSG_CMD_N_EVENT_REPORT_RSP,
                                             MSG_CMD_N_ACTION_RQ, MSG_CMD_N_ACTION_RSP};
constexpr uint32_t createSetCommands[] = {MSG_CMD_N_CREATE_RQ, MSG_CMD_N_CREATE_RSP,
                                          MSG_CMD_N_SET_RQ, MSG_CMD_N_SET_RSP};

// Builds one table row at compile time. N is deduced from the literal and includes the terminating
// zero: "1.2.840.10008.1.1" has 17 characters, so N is 18. The command array is taken with unknown
// bound so that lists of different lengths fit one signature, which is why count is a separate
// argument.
template <size_t N>
constexpr CommandRow row(const char (&uid)[N], const uint32_t (&commands)[], uint16_t count) {
    // Starts with zeros, so the bytes behind a short UID are defined.
    CommandRow r{};
    // Running to N copies the terminator too. In the constant table, a literal of more than 68
    // bytes would index past classUID and stop the build.
    for (size_t i = 0; i < N; i++)
        r.classUID[i] = uid[i];
    r.commands = commands;
    r.count = count;
    return r;
}

// Names the array once, so the pointer and the count cannot disagree. The size has to be taken
// here, where the full array type is still known: storeCommands gives 2, printManagementCommands
// 12.
#define ROW(uid, set) row(uid, set, uint16_t(std::size(set)))

// Searched from the top, and the first row with an equal UID decides, so a second row for the same
// UID would have no effect.
constexpr CommandRow commandsBySOPClass[] = {
    ROW("1.2.840.10008.1.1", echoCommands),
    ROW("1.2.840.10008.5.1.4.1.1.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.2", storeCommands),
    ROW("1.2.840.10008.5.1.1.30", storeCommands),
    ROW("1.2.840.10008.5.1.1.29", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.4", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.20", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.128", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.481.2", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.481.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.481.5", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.481.3", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.481.4", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.481.6", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.481.7", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.7", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.9", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.10", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.8", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.11", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.129", storeCommands),
    ROW("1.2.840.10008.5.1.1.27", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.6.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.3.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.12.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.12.2", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.1.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.1.1.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.1.2", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.1.2.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.1.3", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.1.3.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.77.1.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.77.1.2", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.77.1.3", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.77.1.4", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.3", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.5", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.6", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.9.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.9.1.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.12.3", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.11.1", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.88.11", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.88.22", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.1.88.33", storeCommands),
    ROW("1.2.840.10008.1.9", storeCommands),
    ROW("1.2.840.10008.5.1.4.1.2.1.1", findCommands),
    ROW("1.2.840.10008.5.1.4.1.2.2.1", findCommands),
    ROW("1.2.840.10008.5.1.4.1.2.3.1", findCommands),
    ROW("1.2.840.10008.5.1.4.31", findCommands),
    ROW("1.2.840.10008.5.1.4.1.2.1.2", moveCommands),
    ROW("1.2.840.10008.5.1.4.1.2.2.2", moveCommands),
    ROW("1.2.840.10008.5.1.4.1.2.3.2", moveCommands),
    ROW("1.2.840.10008.5.1.4.1.2.1.3", getCommands),
    ROW("1.2.840.10008.5.1.4.1.2.2.3", getCommands),
    ROW("1.2.840.10008.5.1.4.1.2.3.3", getCommands),
    ROW("1.2.840.10008.3.1.2.1.1", reportGetCommands),
    ROW("1.2.840.10008.3.1.2.5.1", reportGetCommands),
    ROW("1.2.840.10008.5.1.1.14", reportGetCommands),
    ROW("1.2.840.10008.5.1.1.16", reportGetCommands),
    ROW("1.2.840.10008.3.1.2.2.1", reportGetSetCommands),
    ROW("1.2.840.10008.3.1.2.1.4", reportGetSetCommands),
    ROW("1.2.840.10008.3.1.2.3.1", reportGetSetCommands),
    ROW("1.2.840.10008.3.1.2.6.1", reportGetSetCommands),
    ROW("1.2.840.10008.3.1.2.5.4", reportGetSetCommands),
    ROW("1.2.840.10008.3.1.2.3.2", createGetSetCommands),
    ROW("1.2.840.10008.3.1.2.5.5", reportCreateGetSetCommands),
    ROW("1.2.840.10008.5.1.1.9", printManagementCommands),
    ROW("1.2.840.10008.5.1.1.18", printManagementCommands),
    ROW("1.2.840.10008.5.1.1.9.1", printManagementCommands),
    ROW("1.2.840.10008.5.1.1.18.1", printManagementCommands),
    ROW("1.2.840.10008.5.1.1.1", sessionCommands),
    ROW("1.2.840.10008.5.1.1.2", sessionCommands),
    ROW("1.2.840.10008.5.1.1.4", setCommands),
    ROW("1.2.840.10008.5.1.1.4.1", setCommands),
    ROW("1.2.840.10008.5.1.1.4.2", setCommands),
    ROW("1.2.840.10008.5.1.1.15", setCommands),
    ROW("1.2.840.10008.5.1.1.22", createSetDeleteCommands),
    ROW("1.2.840.10008.5.1.1.24", createSetDeleteCommands),
    ROW("1.2.840.10008.1.20.1", reportActionCommands),
    ROW("1.2.840.10008.3.1.2.3.3", createSetCommands),
};
// A row added or removed must be matched by a change of this number, which catches one lost by
// accident.
static_assert(std::size(commandsBySOPClass) == 82);

#undef ROW

} // namespace

// Gives its verdict as the return value and pushes no condition itself, so a caller can use it as
// a plain test. params must not be null.
CONDITION SRV_ValidateCommand(const DUL_AssociationParameters* params, uint8_t contextID,
                              uint16_t command) {
    const DUL_PresentationContext* ctx = nullptr;
    // A missing list counts as empty. The second loop condition ends the walk at the first context
    // with this ID.
    for (LST_Node* n = params->acceptedContexts ? params->acceptedContexts->head : nullptr;
         n != nullptr && ctx == nullptr; n = n->next) {
        // The cast relies on the list node lying at the very start of the context record.
        auto* candidate = static_cast<DUL_PresentationContext*>(static_cast<void*>(n));
        if (candidate->contextID == contextID) ctx = candidate;
    }
    // An unknown context ID gives the same code as a command that is not allowed, so the caller
    // cannot tell the two apart.
    if (ctx == nullptr) return SRV_UNSUPPORTED_COMMAND;
    for (const CommandRow& r : commandsBySOPClass) {
        // The whole UID has to be equal; a prefix such as the 1.2.840.10008.5.1.4.1.1.1 of
        // 1.2.840.10008.5.1.4.1.1.1.1 is no match.
        if (std::strcmp(r.classUID, ctx->abstractSyntax) != 0) continue;
        for (uint32_t allowed : std::span(r.commands, r.count))
            if (allowed == command) return SRV_NORMAL;
        // Ends the check instead of falling through to the storage test, so a listed class cannot
        // gain commands that its row leaves out.
        return SRV_UNSUPPORTED_COMMAND;
    }
    // Storage classes beyond the table carry C-STORE only.
    if (SRV_IsStorageClass(ctx->abstractSyntax) &&
        (command == MSG_CMD_C_STORE_RQ || command == MSG_CMD_C_STORE_RSP))
        return SRV_NORMAL;
    return SRV_UNSUPPORTED_COMMAND;
}

// Says whether the value names a message, not whether a context allows it; SRV_ValidateCommand
// answers that.
bool SRVPRV_KnownCommand(uint16_t command) {
    // Every kind of the message table except the referenced SOP item.
    MSG_Type type = MSG_CommandType(command);
    // MSG_TYPE_ANY names no particular message, so a command mapped to it counts as unknown.
    return type != MSG_TYPE_ANY && type != MSG_TYPE_REFERENCED_SOP;
}
