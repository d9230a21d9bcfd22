// Message dump of the N-service kinds.
#include "msg/dump_private.h"
#include "msg/msg_private.h"

namespace msgdump {
namespace {

// The data set, under its caption when there is one, when the data set type
// says one travels with the message.
void dataSetIfPresent(uint16_t dataSetType, DCM_Object dataSet, Out& o,
                      const char* caption = nullptr) {
    // The type decides, not the handle: with MSG_DATASET_NONE even a non-null data set stays out
    // of the dump.
    if (dataSetType == MSG_DATASET_NONE) return;
    // The caption appears even if the handle turns out to be null, as dumpObject tests that only
    // afterwards.
    if (caption != nullptr) o.text(caption);
    dumpObject(dataSet, o);
}

// Class and instance UID lines and the flags of an N-service response.
template <class Response> void responseUIDs(const Response* m, Out& o) {
    // Works on any record that has these three members under these names, so one body serves
    // responses of unrelated types.
    textLine(o, "Class UID:               ", m->classUID);
    textLine(o, "Instance UID:            ", m->instanceUID);
    // The raw word is shown even when it is zero, so the reader can tell that no conditional field
    // was sent.
    hexLine(o, "ConditionalFields:\t ", m->conditionalFields);
}

// Status information, then the flagged fields when there are any.
void responseTail(const void* m, uint16_t status, MSG_Type type, uint32_t flags, Out& o) {
    statusInfo(status, type, o);
    // Zero flags suppress the heading as well. Otherwise conditionalFields reads the flags again
    // from the record and picks its table by the record's type, so flags here serves only as the
    // test.
    if (flags != 0) conditionalFields(m, o);
}

void eventRq(const MSG_NEventReportRq* m, Out& o) {
    o.text("N EventReport Request\n");
    decLine(o, "Message ID:          ", m->messageID);
    hexLine(o, "Data Set Type:       ", m->dataSetType);
    hexLine(o, "Event Type ID:       ", m->eventTypeID);
    textLine(o, "Class UID:           ", m->classUID);
    textLine(o, "Instance UID:        ", m->instanceUID);
    // The caption differs from the reply's, so a dump shows which direction the data set belongs
    // to.
    dataSetIfPresent(m->dataSetType, m->dataSet, o, "Event Information:\n");
}

void eventRsp(const MSG_NEventReportRsp* m, Out& o) {
    responseHead("N EventReport Response\n", m->messageIDRespondedTo, m->dataSetType, o);
    hexLine(o, "Status:                  ", m->status);
    // Printed whatever the flags say, unlike the line from eventTypeID, which depends on its bit.
    hexLine(o, "Event Type ID:           ", m->eventTypeID);
    responseUIDs(m, o);
    dataSetIfPresent(m->dataSetType, m->dataSet, o, "Event Reply:\n");
    // The tail is last in each N-service response, so the conditional fields follow the data set.
    responseTail(m, m->status, m->type, m->conditionalFields, o);
}

// Has no data set part: the request names the attributes it wants instead.
void getRq(const MSG_NGetRq* m, Out& o) {
    o.text("N Get Request\n");
    decLine(o, "Message ID: ", m->messageID);
    textLine(o, "Class UID:           ", m->requestedClassUID);
    textLine(o, "Instance UID:        ", m->requestedInstanceUID);
    // No list is a valid request and simply ends the dump after the UIDs; the count is not
    // consulted then.
    if (m->attributeList == nullptr) return;
    for (uint32_t i = 0; i < m->attributeCount; i++) {
        o.text("Attribute:   ");
        // Group and element share a line: the group is written without a line end, and hexLine
        // adds the element and finishes it.
        o.hex(DCM_TAG_GROUP(m->attributeList[i]), 4, true);
        hexLine(o, " ", DCM_TAG_ELEMENT(m->attributeList[i]));
    }
}

// N-GET and N-SET responses share a record; only the status line differs.
void getSetRsp(const MSG_NGetRsp* m, Out& o) {
    // The record's own type tells the two apart, since the structure is the same for both.
    bool get = m->type == MSG_TYPE_N_GET_RSP;
    responseHead(get ? "N Get Response\n" : "N Set Response\n", m->messageIDRespondedTo,
                 m->dataSetType, o);
    // No line end: the class UID line continues it.
    if (get) hexLine(o, "Status:                  ", m->status, "  ");
    // For N-GET the first UID line completes the status line above, so nothing may be printed
    // between them.
    responseUIDs(m, o);
    // No caption is given, so the object dump follows the flags line directly.
    dataSetIfPresent(m->dataSetType, m->dataSet, o);
    // N-SET has no numeric status line, but its status is still described here.
    responseTail(m, m->status, m->type, m->conditionalFields, o);
}

// The request lines N-SET, N-ACTION, N-CREATE and N-DELETE have in common.
void requestHead(const char* title, uint16_t messageID, const char* classUID, size_t classSize,
                 const char* instanceUID, size_t instanceSize, Out& o) {
    // The records name their UID members differently, so the texts are passed one by one and not
    // as a record.
    o.text(title);
    decLine(o, "Message ID: ", messageID);
    o.text("Class UID:           ");
    // A bare pointer no longer carries the array's size, so it comes separately and limits the
    // read of a text without a terminator.
    o.field(classUID, classSize);
    o.text("\nInstance UID:        ");
    o.field(instanceUID, instanceSize);
    o.put('\n');
}

void setRq(const MSG_NSetRq* m, Out& o) {
    // The sizes are taken here, where the members are still arrays; inside requestHead sizeof
    // would give the size of a pointer.
    requestHead("N Set Request\n", m->messageID, m->requestedClassUID, sizeof m->requestedClassUID,
                m->requestedInstanceUID, sizeof m->requestedInstanceUID, o);
    hexLine(o, "Data Set Type:           ", m->dataSetType);
    dataSetIfPresent(m->dataSetType, m->dataSet, o);
}

// The two lines after the shared head are in this order because the action type belongs to the
// request and the data set type introduces what follows.
void actionRq(const MSG_NActionRq* m, Out& o) {
    requestHead("N Action Request\n", m->messageID, m->requestedClassUID,
                sizeof m->requestedClassUID, m->requestedInstanceUID,
                sizeof m->requestedInstanceUID, o);
    hexLine(o, "Action Type ID:           ", m->actionTypeID);
    hexLine(o, "Data Set Type:           ", m->dataSetType);
    // The caption is skipped together with the data set when the type says there is none.
    dataSetIfPresent(m->dataSetType, m->dataSet, o, "Action Information\n");
}

// Prints no numeric status or action type line of its own: the status is described in the tail,
// and the action type appears there only if its bit is set.
void actionRsp(const MSG_NActionRsp* m, Out& o) {
    responseHead("N Action Response\n", m->messageIDRespondedTo, m->dataSetType, o);
    responseUIDs(m, o);
    dataSetIfPresent(m->dataSetType, m->dataSet, o);
    responseTail(m, m->status, m->type, m->conditionalFields, o);
}

void createRq(const MSG_NCreateRq* m, Out& o) {
    // This record calls its members classUID and instanceUID, without the "requested" prefix that
    // the other callers of requestHead pass.
    requestHead("N Create Request\n", m->messageID, m->classUID, sizeof m->classUID, m->instanceUID,
                sizeof m->instanceUID, o);
    hexLine(o, "Data Set Type:           ", m->dataSetType);
    dataSetIfPresent(m->dataSetType, m->dataSet, o);
}

// Does not use responseHead or responseUIDs, because here the data set type comes after the UIDs
// and not before them.
void createRsp(const MSG_NCreateRsp* m, Out& o) {
    o.text("N Create Response\n");
    decLine(o, "Message ID Responded To: ", m->messageIDRespondedTo);
    textLine(o, "Class UID:               ", m->classUID);
    textLine(o, "Instance UID:            ", m->instanceUID);
    hexLine(o, "Data Set Type:           ", m->dataSetType);
    hexLine(o, "ConditionalFields:\t ", m->conditionalFields);
    // As in the other responses, the data set stands between the flags and the status information.
    dataSetIfPresent(m->dataSetType, m->dataSet, o);
    responseTail(m, m->status, m->type, m->conditionalFields, o);
}

void deleteRq(const MSG_NDeleteRq* m, Out& o) {
    requestHead("N Delete Request\n", m->messageID, m->requestedClassUID,
                sizeof m->requestedClassUID, m->requestedInstanceUID,
                sizeof m->requestedInstanceUID, o);
    // Only the type is shown; no data set is dumped for this kind, whatever value the type has.
    hexLine(o, "Data Set Type:           ", m->dataSetType);
}

void deleteRsp(const MSG_NDeleteRsp* m, Out& o) {
    responseHead("N Delete Response\n", m->messageIDRespondedTo, m->dataSetType, o);
    responseUIDs(m, o);
    // Follows the UIDs directly, as there is no data set step in between for this kind.
    responseTail(m, m->status, m->type, m->conditionalFields, o);
}

} // namespace

// Counterpart of dumpCService for the N-service kinds. The cast trusts the type in the record, so
// the caller must pass the structure that type names.
void dumpNService(const void* message, Out& o) {
    switch (msgprv::recordType(message)) {
    case MSG_TYPE_N_EVENT_REPORT_RQ:
        eventRq(static_cast<const MSG_NEventReportRq*>(message), o);
        break;
    case MSG_TYPE_N_EVENT_REPORT_RSP:
        eventRsp(static_cast<const MSG_NEventReportRsp*>(message), o);
        break;
    case MSG_TYPE_N_GET_RQ:
        getRq(static_cast<const MSG_NGetRq*>(message), o);
        break;
    case MSG_TYPE_N_GET_RSP:
    case MSG_TYPE_N_SET_RSP:
        // One case for two kinds, in line with the printers of the conditional fields, which also
        // read N-SET responses as MSG_NGetRsp. Giving N-SET its own structure would mean changing
        // both places.
        getSetRsp(static_cast<const MSG_NGetRsp*>(message), o);
        break;
    case MSG_TYPE_N_SET_RQ:
        setRq(static_cast<const MSG_NSetRq*>(message), o);
        break;
    case MSG_TYPE_N_ACTION_RQ:
        actionRq(static_cast<const MSG_NActionRq*>(message), o);
        break;
    case MSG_TYPE_N_ACTION_RSP:
        actionRsp(static_cast<const MSG_NActionRsp*>(message), o);
        break;
    case MSG_TYPE_N_CREATE_RQ:
        createRq(static_cast<const MSG_NCreateRq*>(message), o);
        break;
    case MSG_TYPE_N_CREATE_RSP:
        createRsp(static_cast<const MSG_NCreateRsp*>(message), o);
        break;
    case MSG_TYPE_N_DELETE_RQ:
        deleteRq(static_cast<const MSG_NDeleteRq*>(message), o);
        break;
    case MSG_TYPE_N_DELETE_RSP:
        deleteRsp(static_cast<const MSG_NDeleteRsp*>(message), o);
        break;
    // C-service messages arrive here too, after dumpCService has printed them, and must add
    // nothing.
    default:
        break;
    }
}

} // namespace msgdump
