// Message dump of the N-service kinds.
#include "msg/dump_private.h"
#include "msg/msg_private.h"

namespace msgdump {
namespace {

// The data set, under its caption when there is one, when the data set type
// says one travels with the message.
void dataSetIfPresent(uint16_t dataSetType, DCM_Object dataSet, FILE* f,
                      const char* caption = nullptr) {
    if (dataSetType == MSG_DATASET_NONE) return;
    if (caption != nullptr) fputs(caption, f);
    dumpObject(dataSet, f);
}

// Class and instance UID lines and the flags of an N-service response.
template <class Response> void responseUIDs(const Response* m, FILE* f) {
    fprintf(f, "Class UID:               %.*s\n", MSG_TEXT(m->classUID));
    fprintf(f, "Instance UID:            %.*s\n", MSG_TEXT(m->instanceUID));
    fprintf(f, "ConditionalFields:\t %04x\n", m->conditionalFields);
}

// Status information, then the flagged fields when there are any.
void responseTail(const void* m, uint16_t status, MSG_Type type, uint32_t flags, FILE* f) {
    statusInfo(status, type, f);
    if (flags != 0) conditionalFields(m, f);
}

void eventRq(const MSG_NEventReportRq* m, FILE* f) {
    fprintf(f, "N EventReport Request\n");
    fprintf(f, "Message ID:          %d\n", m->messageID);
    fprintf(f, "Data Set Type:       %04x\n", hex(m->dataSetType));
    fprintf(f, "Event Type ID:       %04x\n", hex(m->eventTypeID));
    fprintf(f, "Class UID:           %.*s\n", MSG_TEXT(m->classUID));
    fprintf(f, "Instance UID:        %.*s\n", MSG_TEXT(m->instanceUID));
    dataSetIfPresent(m->dataSetType, m->dataSet, f, "Event Information:\n");
}

void eventRsp(const MSG_NEventReportRsp* m, FILE* f) {
    responseHead("N EventReport Response\n", m->messageIDRespondedTo, m->dataSetType, f);
    fprintf(f, "Status:                  %04x\n", hex(m->status));
    fprintf(f, "Event Type ID:           %04x\n", hex(m->eventTypeID));
    responseUIDs(m, f);
    dataSetIfPresent(m->dataSetType, m->dataSet, f, "Event Reply:\n");
    responseTail(m, m->status, m->type, m->conditionalFields, f);
}

void getRq(const MSG_NGetRq* m, FILE* f) {
    fprintf(f, "N Get Request\n");
    fprintf(f, "Message ID: %d\n", m->messageID);
    fprintf(f, "Class UID:           %.*s\n", MSG_TEXT(m->requestedClassUID));
    fprintf(f, "Instance UID:        %.*s\n", MSG_TEXT(m->requestedInstanceUID));
    if (m->attributeList == nullptr) return;
    for (uint32_t i = 0; i < m->attributeCount; i++)
        fprintf(f, "Attribute:   %04x %04x\n", unsigned(DCM_TAG_GROUP(m->attributeList[i])),
                unsigned(DCM_TAG_ELEMENT(m->attributeList[i])));
}

// N-GET and N-SET responses share a record; only the status line differs.
void getSetRsp(const MSG_NGetRsp* m, FILE* f) {
    bool get = m->type == MSG_TYPE_N_GET_RSP;
    responseHead(get ? "N Get Response\n" : "N Set Response\n", m->messageIDRespondedTo,
                 m->dataSetType, f);
    // No line end: the class UID line continues it.
    if (get) fprintf(f, "Status:                  %04x  ", hex(m->status));
    responseUIDs(m, f);
    dataSetIfPresent(m->dataSetType, m->dataSet, f);
    responseTail(m, m->status, m->type, m->conditionalFields, f);
}

// The request lines N-SET, N-ACTION, N-CREATE and N-DELETE have in common.
void requestHead(const char* title, uint16_t messageID, const char* classUID, size_t classSize,
                 const char* instanceUID, size_t instanceSize, FILE* f) {
    fprintf(f, "%s", title);
    fprintf(f, "Message ID: %d\n", messageID);
    fprintf(f, "Class UID:           %.*s\n", int(strnlen(classUID, classSize)), classUID);
    fprintf(f, "Instance UID:        %.*s\n", int(strnlen(instanceUID, instanceSize)), instanceUID);
}

void setRq(const MSG_NSetRq* m, FILE* f) {
    requestHead("N Set Request\n", m->messageID, m->requestedClassUID, sizeof m->requestedClassUID,
                m->requestedInstanceUID, sizeof m->requestedInstanceUID, f);
    fprintf(f, "Data Set Type:           %04x\n", hex(m->dataSetType));
    dataSetIfPresent(m->dataSetType, m->dataSet, f);
}

void actionRq(const MSG_NActionRq* m, FILE* f) {
    requestHead("N Action Request\n", m->messageID, m->requestedClassUID,
                sizeof m->requestedClassUID, m->requestedInstanceUID,
                sizeof m->requestedInstanceUID, f);
    fprintf(f, "Action Type ID:           %04x\n", hex(m->actionTypeID));
    fprintf(f, "Data Set Type:           %04x\n", hex(m->dataSetType));
    dataSetIfPresent(m->dataSetType, m->dataSet, f, "Action Information\n");
}

void actionRsp(const MSG_NActionRsp* m, FILE* f) {
    responseHead("N Action Response\n", m->messageIDRespondedTo, m->dataSetType, f);
    responseUIDs(m, f);
    dataSetIfPresent(m->dataSetType, m->dataSet, f);
    responseTail(m, m->status, m->type, m->conditionalFields, f);
}

void createRq(const MSG_NCreateRq* m, FILE* f) {
    requestHead("N Create Request\n", m->messageID, m->classUID, sizeof m->classUID, m->instanceUID,
                sizeof m->instanceUID, f);
    fprintf(f, "Data Set Type:           %04x\n", hex(m->dataSetType));
    dataSetIfPresent(m->dataSetType, m->dataSet, f);
}

void createRsp(const MSG_NCreateRsp* m, FILE* f) {
    fprintf(f, "N Create Response\n");
    fprintf(f, "Message ID Responded To: %d\n", m->messageIDRespondedTo);
    fprintf(f, "Class UID:               %.*s\n", MSG_TEXT(m->classUID));
    fprintf(f, "Instance UID:            %.*s\n", MSG_TEXT(m->instanceUID));
    fprintf(f, "Data Set Type:           %04x\n", hex(m->dataSetType));
    fprintf(f, "ConditionalFields:\t %04x\n", m->conditionalFields);
    dataSetIfPresent(m->dataSetType, m->dataSet, f);
    responseTail(m, m->status, m->type, m->conditionalFields, f);
}

void deleteRq(const MSG_NDeleteRq* m, FILE* f) {
    requestHead("N Delete Request\n", m->messageID, m->requestedClassUID,
                sizeof m->requestedClassUID, m->requestedInstanceUID,
                sizeof m->requestedInstanceUID, f);
    fprintf(f, "Data Set Type:           %04x\n", hex(m->dataSetType));
}

void deleteRsp(const MSG_NDeleteRsp* m, FILE* f) {
    responseHead("N Delete Response\n", m->messageIDRespondedTo, m->dataSetType, f);
    responseUIDs(m, f);
    responseTail(m, m->status, m->type, m->conditionalFields, f);
}

} // namespace

void dumpNService(const void* message, FILE* f) {
    switch (msgprv::recordType(message)) {
    case MSG_TYPE_N_EVENT_REPORT_RQ:
        eventRq(static_cast<const MSG_NEventReportRq*>(message), f);
        break;
    case MSG_TYPE_N_EVENT_REPORT_RSP:
        eventRsp(static_cast<const MSG_NEventReportRsp*>(message), f);
        break;
    case MSG_TYPE_N_GET_RQ:
        getRq(static_cast<const MSG_NGetRq*>(message), f);
        break;
    case MSG_TYPE_N_GET_RSP:
    case MSG_TYPE_N_SET_RSP:
        getSetRsp(static_cast<const MSG_NGetRsp*>(message), f);
        break;
    case MSG_TYPE_N_SET_RQ:
        setRq(static_cast<const MSG_NSetRq*>(message), f);
        break;
    case MSG_TYPE_N_ACTION_RQ:
        actionRq(static_cast<const MSG_NActionRq*>(message), f);
        break;
    case MSG_TYPE_N_ACTION_RSP:
        actionRsp(static_cast<const MSG_NActionRsp*>(message), f);
        break;
    case MSG_TYPE_N_CREATE_RQ:
        createRq(static_cast<const MSG_NCreateRq*>(message), f);
        break;
    case MSG_TYPE_N_CREATE_RSP:
        createRsp(static_cast<const MSG_NCreateRsp*>(message), f);
        break;
    case MSG_TYPE_N_DELETE_RQ:
        deleteRq(static_cast<const MSG_NDeleteRq*>(message), f);
        break;
    case MSG_TYPE_N_DELETE_RSP:
        deleteRsp(static_cast<const MSG_NDeleteRsp*>(message), f);
        break;
    default:
        break;
    }
}

} // namespace msgdump
