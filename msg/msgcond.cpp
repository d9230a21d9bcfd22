// Texts of the MSG conditions.
#include "msg/messages.h"

namespace {

// Each text is a printf-style format, so the pushing call must pass arguments that match it in
// number, order and type: MSG_MALLOC_FAILED takes an int and then a routine name,
// MSG_COMMAND_MISSING the name alone. The row with the null text closes the table, so new rows go
// above it.
constexpr COND_MessageEntry MESSAGES[] = {
    {MSG_NORMAL, "MSG Normal return from MSG routine"},
    {MSG_ZERO_LENGTH_CLASS_UID, "MSG Zero Length Class UID in routine: %s"},
    {MSG_ZERO_LENGTH_INSTANCE_UID, "MSG Zero Length SOP Instance UID in routine: %s"},
    {MSG_ILLEGAL_MESSAGE_TYPE, "MSG Illegal message type (%d) in routine %s"},
    {MSG_COMMAND_MISSING, "MSG COMMAND element missing in Information Object in %s"},
    {MSG_UNSUPPORTED_COMMAND, "MSG DICOM command not supported by MSG facility (%04x) in %s"},
    {MSG_MALLOC_FAILED, "MSG Failed to malloc %d bytes in routine %s"},
    {MSG_PARSE_FAILED, "MSG Failed to parse object of type %d %s"},
    {MSG_OBJECT_ACCESS_FAILED, "MSG Failed to access DCM Information Object of type %d in %s"},
    {MSG_OBJECT_CREATE_FAILED, "MSG Failed to create DCM Information Object in %s"},
    {MSG_OBJECT_MODIFY_FAILED, "MSG Failed to modify DCM Information Object in %s"},
    {MSG_LIST_FAILURE, "MSG List failure in %s"},
    {MSG_STATUS_NOT_FOUND, "MSG Status Code (%04x) not found in %s"},
    {MSG_MUTEX_FAILED, "MSG Mutex operation failed in %s"},
    {MSG_UNUSUAL_COMMAND, "MSG Command bytes left to the command object parse in %s"},
    {0, nullptr},
};

} // namespace

// The codec passes the result straight to COND_PushCondition as its format, so a condition pushed
// that way needs a row in the table.
const char* MSG_Message(CONDITION cond) {
    return COND_LookupMessage(MESSAGES, cond);
}
