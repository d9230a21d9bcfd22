// DIMSE status codes: description and category per code, per response kind.
#include <cstring>
#include <string_view>

#include "msg/messages.h"

namespace {

// Turns a DIMSE status code into a category and a text, by a scan of one constant table. A row
// matches when the status, cut down by the row's mask, equals its code and the row belongs to the
// caller's response kind or to every kind. The first match wins, so the order of rows is part of
// the result. The text lengths are checked while compiling, which lets the lookup copy a
// description without a truncation case. The table is constant, so lookups share no changing
// state.
struct StatusRow {
    // Must have no bits outside mask; a row with such a bit could never equal a masked status.
    uint16_t code;
    // Bits of the status that count. With 0xF000 the row for 0xC000 takes 0xC000 to 0xCFFF: 0xC123
    // & 0xF000 is 0xC000. With 0xFFFF only the exact code matches.
    uint16_t mask;
    // The one response kind the row serves, or MSG_TYPE_ANY for a row that serves them all.
    MSG_Type type;
    int32_t category;
    const char* description;
};

// Short names that keep each table row on one line.
constexpr MSG_Type STORE = MSG_TYPE_C_STORE_RSP;
constexpr MSG_Type FIND = MSG_TYPE_C_FIND_RSP;
constexpr MSG_Type MOVE = MSG_TYPE_C_MOVE_RSP;
constexpr MSG_Type GET = MSG_TYPE_C_GET_RSP;
constexpr MSG_Type ANY = MSG_TYPE_ANY;

// Searched in order: kind-specific rows come before the general ones, so
// FE00 of a C-FIND response is the cancelled match, not "Operation canceled".
constexpr StatusRow STATUSES[] = {
    {0xA700, 0xFF00, STORE, MSG_STATUS_REFUSED, "Out of Resources"},
    {0xA800, 0xFF00, STORE, MSG_STATUS_REFUSED, "SOP Class Not Supported"},
    {0xA900, 0xFF00, STORE, MSG_STATUS_FAILURE, "Data Set does not match SOP Class (Failure)"},
    {0xC000, 0xF000, STORE, MSG_STATUS_FAILURE, "Cannot Understand"},
    {0xB000, 0xFFFF, STORE, MSG_STATUS_WARNING, "Coercion of Data Elements"},
    {0xB007, 0xFFFF, STORE, MSG_STATUS_WARNING, "Data Set does not match SOP Class (Warning)"},
    {0xB006, 0xFFFF, STORE, MSG_STATUS_WARNING, "Elements Discarded"},
    {0xA700, 0xFFFF, FIND, MSG_STATUS_REFUSED, "Out of Resources"},
    {0xA800, 0xFFFF, FIND, MSG_STATUS_REFUSED, "SOP Class Not Supported"},
    {0xA900, 0xFFFF, FIND, MSG_STATUS_FAILURE, "Identifier Does Not Match SOP Class"},
    {0xC000, 0xF000, FIND, MSG_STATUS_FAILURE, "Unable to process"},
    {0xFE00, 0xFFFF, FIND, MSG_STATUS_CANCEL, "Matching terminated due to Cancel Request"},
    {0xFF00, 0xFFFF, FIND, MSG_STATUS_PENDING, "Match continuing; all keys supported"},
    {0xFF01, 0xFFFF, FIND, MSG_STATUS_PENDING, "Match continuing; some optional keys unsupported"},
    {0xA701, 0xFFFF, MOVE, MSG_STATUS_REFUSED, "Out of resources; cannot calculate match count"},
    {0xA702, 0xFFFF, MOVE, MSG_STATUS_REFUSED, "Out of resources; cannot perform sub-operations"},
    {0xA800, 0xFFFF, MOVE, MSG_STATUS_REFUSED, "SOP Class not supported"},
    {0xA801, 0xFFFF, MOVE, MSG_STATUS_REFUSED, "Move Destination unknown"},
    {0xA900, 0xFFFF, MOVE, MSG_STATUS_FAILURE, "Identifier does not match SOP Class"},
    {0xC000, 0xF000, MOVE, MSG_STATUS_FAILURE, "Unable to process"},
    {0xFE00, 0xFFFF, MOVE, MSG_STATUS_CANCEL, "Sub-operations terminated by cancel request"},
    {0xB000, 0xFFFF, MOVE, MSG_STATUS_WARNING, "Sub-operations complete; one or more failures"},
    {0xFF00, 0xFFFF, MOVE, MSG_STATUS_PENDING, "Sub-operations continuing"},
    {0xA701, 0xFFFF, GET, MSG_STATUS_REFUSED, "Out of resources; cannot calculate match count"},
    {0xA702, 0xFFFF, GET, MSG_STATUS_REFUSED, "Out of resources; cannot perform sub-operations"},
    {0xA800, 0xFFFF, GET, MSG_STATUS_REFUSED, "SOP Class not supported"},
    {0xA900, 0xFFFF, GET, MSG_STATUS_FAILURE, "Identifier does not match SOP Class"},
    {0xC000, 0xF000, GET, MSG_STATUS_FAILURE, "Unable to process"},
    {0xFE00, 0xFFFF, GET, MSG_STATUS_CANCEL, "Sub-operations terminated by cancel request"},
    {0xB000, 0xFFFF, GET, MSG_STATUS_WARNING, "Sub-operations complete; one or more failures"},
    {0xFF00, 0xFFFF, GET, MSG_STATUS_PENDING, "Sub-operations continuing"},
    {0x0000, 0xFFFF, ANY, MSG_STATUS_SUCCESS, "Successful operation"},
    {0xFE00, 0xFFFF, ANY, MSG_STATUS_CANCEL, "Operation canceled"},
    {0x0107, 0xFFFF, ANY, MSG_STATUS_WARNING, "Attribute List Error"},
    {0x0119, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Class-Instance Conflict"},
    {0x0111, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Duplicate SOP Instance"},
    {0x0210, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Duplicate Invocation"},
    {0x0115, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Invalid Argument Value"},
    {0x0106, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Invalid Attribute Value"},
    {0x0117, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Invalid Object Instance"},
    {0x0120, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Missing Attribute"},
    {0x0121, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Missing Attribute Value"},
    {0x0212, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Mistyped Argument"},
    {0x0114, 0xFFFF, ANY, MSG_STATUS_FAILURE, "No Such Argument"},
    {0x0105, 0xFFFF, ANY, MSG_STATUS_FAILURE, "No Such Attribute"},
    {0x0113, 0xFFFF, ANY, MSG_STATUS_FAILURE, "No Such Event Type"},
    {0x0112, 0xFFFF, ANY, MSG_STATUS_FAILURE, "No Such Object Instance"},
    {0x0118, 0xFFFF, ANY, MSG_STATUS_FAILURE, "No Such SOP Class"},
    {0x0110, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Processing Failure"},
    {0x0213, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Resource Limitation"},
    {0x0211, 0xFFFF, ANY, MSG_STATUS_FAILURE, "Unrecognized Operation"},
};

// Requires every text to be shorter than the buffer, not just equal to it, because one byte is
// needed for the terminating NUL.
constexpr bool descriptionsFit() {
    for (const StatusRow& r : STATUSES)
        if (std::string_view(r.description).size() >= MSG_STATUS_DESCRIPTION_SIZE) return false;
    return true;
}
// A description that is too long stops the build here instead of being cut at run time.
static_assert(descriptionsFit());

} // namespace

// Description may be null when the caller only wants to know whether the status is known. When
// nothing matches, the caller's structure is left untouched.
CONDITION MSG_StatusLookup(uint16_t status, MSG_Type type, MSG_StatusDescription* description) {
    for (const StatusRow& r : STATUSES) {
        // A caller that passes MSG_TYPE_ANY reaches only the general rows, since no kind-specific
        // row has that type.
        if ((status & r.mask) != r.code || (r.type != type && r.type != MSG_TYPE_ANY)) continue;
        // The result holds the row's code and mask, not the status passed in: 0xA712 for a C-STORE
        // response gives code 0xA700 and mask 0xFF00. The type is the caller's, even when a
        // general row matched.
        if (description != nullptr) {
            *description = MSG_StatusDescription{r.code, r.mask, type, r.category, {}};
            // The empty braces above zeroed the text buffer, so copying at most size - 1
            // characters leaves a NUL at the end.
            std::strncpy(description->description, r.description, MSG_STATUS_DESCRIPTION_SIZE - 1);
        }
        return MSG_NORMAL;
    }
    return COND_PushCondition(MSG_STATUS_NOT_FOUND, MSG_Message(MSG_STATUS_NOT_FOUND),
                              static_cast<unsigned>(status), "MSG_StatusLookup");
}
