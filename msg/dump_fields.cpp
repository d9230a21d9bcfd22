// Message dump: status information, and the conditional fields of the
// N-service responses with one printer per field.
#include "msg/dump_private.h"
#include "msg/msg_private.h"

namespace msgdump {
namespace {

using Printer = void (*)(const void* message, Out& o);

// The printers get an untyped pointer and must ask for the type before they cast.
MSG_Type kind(const void* m) {
    return msgprv::recordType(m);
}

// Converts without any check, so the caller must have tested kind first or have been chosen by it.
template <class R> const R* as(const void* m) {
    return static_cast<const R*>(m);
}

// A printer repeats the type check although its table is already chosen by type, so that a wrong
// table entry gives an INVALID line and not a read through the wrong structure.
void eventTypeID(const void* m, Out& o) {
    if (kind(m) != MSG_TYPE_N_EVENT_REPORT_RSP) {
        o.text("INVALID Message sent for dumping event ID\n");
        return;
    }
    hexLine(o, "\tEvent Type ID:\t", as<MSG_NEventReportRsp>(m)->eventTypeID);
}

void eventReply(const void* m, Out& o) {
    if (kind(m) != MSG_TYPE_N_EVENT_REPORT_RSP) {
        o.text("INVALID Message sent for dumping Event reply\n");
        return;
    }
    o.text("\tEvent Reply:\n");
    // The caption above is printed even when the handle is null and dumpObject adds nothing.
    dumpObject(as<MSG_NEventReportRsp>(m)->dataSet, o);
}

void actionTypeID(const void* m, Out& o) {
    if (kind(m) != MSG_TYPE_N_ACTION_RSP) {
        o.text("INVALID Message sent for dumping Action Type ID\n");
        return;
    }
    hexLine(o, "\tAction Type ID:\t", as<MSG_NActionRsp>(m)->actionTypeID);
}

// Goes by the flag and the handle alone; the data set type, which decides in dataSetIfPresent, is
// not looked at here.
void actionReply(const void* m, Out& o) {
    if (kind(m) != MSG_TYPE_N_ACTION_RSP) {
        o.text("INVALID Message sent for dumping Action Reply\n");
        return;
    }
    o.text("\tAction Reply:\n");
    dumpObject(as<MSG_NActionRsp>(m)->dataSet, o);
}

// The requested UIDs of the N-EVENT-REPORT, N-GET and N-SET responses.
const char* requestedClass(const void* m) {
    // N-SET responses are read through MSG_NGetRsp because both kinds share that record. Null
    // means that the kind has no such field here, and printText turns it into the INVALID line.
    switch (kind(m)) {
    case MSG_TYPE_N_EVENT_REPORT_RSP:
        return as<MSG_NEventReportRsp>(m)->requestedClassUID;
    case MSG_TYPE_N_GET_RSP:
    case MSG_TYPE_N_SET_RSP:
        return as<MSG_NGetRsp>(m)->requestedClassUID;
    default:
        return nullptr;
    }
}

// Must accept the same kinds as requestedClass, since the tables for those kinds list both
// printers.
const char* requestedInstance(const void* m) {
    switch (kind(m)) {
    case MSG_TYPE_N_EVENT_REPORT_RSP:
        return as<MSG_NEventReportRsp>(m)->requestedInstanceUID;
    case MSG_TYPE_N_GET_RSP:
    case MSG_TYPE_N_SET_RSP:
        return as<MSG_NGetRsp>(m)->requestedInstanceUID;
    default:
        return nullptr;
    }
}

// The caller has already printed the label, so the INVALID text completes that line and has to end
// it itself. The size limits how far the text is read.
void printText(const char* text, size_t size, std::string_view invalid, Out& o) {
    if (text == nullptr) {
        o.text(invalid);
        return;
    }
    o.field(text, size);
    o.put('\n');
}

void requestedClassUID(const void* m, Out& o) {
    o.text("\tRequested Class UID:\t");
    // All kinds accepted by requestedClass need a UID array of at least MSG_UID_SIZE bytes,
    // because the size is lost in the plain pointer.
    printText(requestedClass(m), MSG_UID_SIZE,
              "INVALID Message sent for dumping requested class UID\n", o);
}

void requestedInstanceUID(const void* m, Out& o) {
    o.text("\tRequested Instance UID:\t");
    printText(requestedInstance(m), MSG_UID_SIZE,
              "INVALID Message sent for dumping requested instance UID\n", o);
}

// Error comment and error ID exist in all six N-service responses.
template <class R> void errorFields(const void* m, const char** comment, const uint16_t** id) {
    *comment = as<R>(m)->errorComment;
    *id = &as<R>(m)->errorID;
}

// Gives pointers into the record, valid as long as the message is. On false both outputs keep what
// the caller put there, so callers start them at null.
bool errorFieldsOf(const void* m, const char** comment, const uint16_t** id) {
    switch (kind(m)) {
    case MSG_TYPE_N_EVENT_REPORT_RSP:
        errorFields<MSG_NEventReportRsp>(m, comment, id);
        return true;
    case MSG_TYPE_N_GET_RSP:
    case MSG_TYPE_N_SET_RSP:
        errorFields<MSG_NGetRsp>(m, comment, id);
        return true;
    case MSG_TYPE_N_ACTION_RSP:
        errorFields<MSG_NActionRsp>(m, comment, id);
        return true;
    case MSG_TYPE_N_CREATE_RSP:
        errorFields<MSG_NCreateRsp>(m, comment, id);
        return true;
    case MSG_TYPE_N_DELETE_RSP:
        errorFields<MSG_NDeleteRsp>(m, comment, id);
        return true;
    default:
        return false;
    }
}

void errorComment(const void* m, Out& o) {
    const char* comment = nullptr;
    const uint16_t* id = nullptr;
    o.text("\tError Comment:\t\t");
    // The result can be ignored: for an unsupported kind comment stays null, and printText reports
    // that.
    errorFieldsOf(m, &comment, &id);
    printText(comment, MSG_COMMENT_SIZE, "INVALID Message sent for dumping error comment UID\n", o);
}

void errorID(const void* m, Out& o) {
    const char* comment = nullptr;
    const uint16_t* id = nullptr;
    // Here the result must be tested, since id is dereferenced and would still be null for an
    // unsupported kind.
    if (errorFieldsOf(m, &comment, &id))
        hexLine(o, "\tError ID:\t", *id);
    else
        o.text("\tError ID:\tINVALID Message sent for dumping error ID UID\n");
}

// Prints one line for a known tag and also for an unknown one, so a tag missing from the
// dictionary does not stop the loop in attributeList.
void attributeDescription(DCM_Tag tag, Out& o) {
    DCM_ElementSpec spec{};
    spec.tag = tag;
    if (DCM_LookupElement(&spec) == DCM_NORMAL) {
        textLine(o, "\t\tDescription: ", spec.description);
        return;
    }
    // The conditions go to standard error: our lines first.
    o.flush();
    COND_DumpConditions();
    o.text("\t\tDescription: Unknown Attribute\n");
}

// The switch settles list and count before anything is printed, so the loop below is the same for
// the three kinds.
void attributeList(const void* m, Out& o) {
    const DCM_Tag* list = nullptr;
    uint32_t count = 0;
    switch (kind(m)) {
    case MSG_TYPE_N_GET_RSP:
    case MSG_TYPE_N_SET_RSP:
        list = as<MSG_NGetRsp>(m)->attributeList;
        count = as<MSG_NGetRsp>(m)->attributeCount;
        break;
    case MSG_TYPE_N_CREATE_RSP:
        list = as<MSG_NCreateRsp>(m)->attributeList;
        count = as<MSG_NCreateRsp>(m)->attributeCount;
        break;
    default:
        o.text("Attribute List:\n");
        o.text("INVALID Message sent for dumping attribute list UID\n");
        return;
    }
    o.text("Attribute List:\n");
    // A null list leaves just the heading, whatever the count says.
    if (list == nullptr) return;
    for (uint32_t i = 0; i < count; i++) {
        o.text("\tAttribute:   ");
        o.hex(DCM_TAG_GROUP(list[i]), 4, true);
        // The element number ends the line that the group began, and the description goes on a
        // line of its own.
        hexLine(o, " ", DCM_TAG_ELEMENT(list[i]));
        attributeDescription(list[i], o);
    }
}

// Ties one flag bit to the printer of its field. The bit has a meaning only within the table of
// its message kind.
struct Entry {
    uint32_t bit;
    Printer print;
};

// Fields are printed in table order. Flags 0x12 are 0x10 and 0x02, so eventReply runs first and
// errorComment second.
constexpr Entry EVENT_REPORT[] = {{0x01, eventTypeID},       {0x02, eventReply},
                                  {0x04, requestedClassUID}, {0x08, requestedInstanceUID},
                                  {0x10, errorComment},      {0x20, errorID}};
// Bits differ between kinds: 0x08 is the error comment here but the requested instance UID in the
// event report table. Flags 0x09 give the attribute list and then the error comment.
constexpr Entry GET_SET[] = {{0x01, attributeList},
                             {0x02, requestedClassUID},
                             {0x04, requestedInstanceUID},
                             {0x08, errorComment},
                             {0x10, errorID}};
// The order is not that of the bits: with 0x28 set the action type ID (0x20) comes before the
// error comment (0x08).
constexpr Entry ACTION[] = {
    {0x01, actionReply}, {0x20, actionTypeID}, {0x08, errorComment}, {0x10, errorID}};
constexpr Entry CREATE[] = {{0x01, attributeList}, {0x08, errorComment}, {0x10, errorID}};
// The bits sit lower than in the other tables: 0x08 selects the error ID here, not the comment.
constexpr Entry DELETE[] = {{0x04, errorComment}, {0x08, errorID}};

// The spans refer to constant tables that last for the whole program, so returning them is sound.
// An empty span marks a kind without conditional fields here.
std::span<const Entry> entriesFor(MSG_Type type) {
    switch (type) {
    case MSG_TYPE_N_EVENT_REPORT_RSP:
        return EVENT_REPORT;
    case MSG_TYPE_N_GET_RSP:
    case MSG_TYPE_N_SET_RSP:
        return GET_SET;
    case MSG_TYPE_N_ACTION_RSP:
        return ACTION;
    case MSG_TYPE_N_CREATE_RSP:
        return CREATE;
    case MSG_TYPE_N_DELETE_RSP:
        return DELETE;
    default:
        return {};
    }
}

} // namespace

void statusInfo(uint16_t status, MSG_Type type, Out& o) {
    o.text("Status Information:- \n");
    MSG_StatusDescription description;
    // The lookup fills description only on success, so it is read only inside this branch.
    if (MSG_StatusLookup(status, type, &description) == MSG_NORMAL) {
        o.put('\t');
        textLine(o, "", description.description);
        return;
    }
    o.text("\tDescription of status code not found\n");
    // The miss has been reported in the dump, so its condition is taken off the stack and does not
    // pile up from message to message.
    COND_PopCondition(0);
}

void conditionalFields(const void* m, Out& o) {
    o.text("Conditional fields :-\n");
    std::span<const Entry> entries = entriesFor(kind(m));
    // This separates a kind that has no table from a known kind with no bits set, which prints
    // just the heading.
    if (entries.empty()) {
        o.text("INVALID Message sent for dumping error status information\n");
        return;
    }
    // Read by offset because the record's type is not known here; the flags have to lie where
    // MSG_Header puts them in each kind.
    uint32_t flags = msgprv::loadWord(m, offsetof(MSG_Header, conditionalFields));
    // A set bit without an entry in the table is passed over silently.
    for (const Entry& e : entries)
        if (flags & e.bit) e.print(m, o);
}

} // namespace msgdump
