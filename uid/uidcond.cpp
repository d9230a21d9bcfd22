/*
 * Maps this facility's condition codes to message templates by passing a constant table to
 * COND_LookupMessage.
 */
#include "uid/uid.h"

namespace {

// Each %s is filled from the arguments pushed with the code, so changing their number or order
// means changing the callers too.
constexpr COND_MessageEntry messages[] = {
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
    {0, nullptr},
};

} // namespace

const char* UID_Message(CONDITION cond) {
    return COND_LookupMessage(messages, cond);
}
