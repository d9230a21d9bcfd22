// Message dump: one labelled line per field. C-service kinds live here.
#include "msg/dump_private.h"
#include "msg/msg_private.h"

namespace msgdump {
namespace {

// "(gggg,eeee)" for each tag the record holds, on the label's line.
void offendingElements(const char* label, const DCM_Tag* tags, uint32_t count, FILE* f) {
    fputs(label, f);
    for (uint32_t i = 0; i < count && i < MSG_OFFENDING_ELEMENTS_MAX; i++)
        fprintf(f, "%s(%04x,%04x)", i == 0 ? "" : " ", unsigned(DCM_TAG_GROUP(tags[i])),
                unsigned(DCM_TAG_ELEMENT(tags[i])));
    fputc('\n', f);
}

void echoRq(const MSG_CEchoRq* m, FILE* f) {
    fprintf(f, "Echo Request\n");
    fprintf(f, "Message ID:     %d\n", m->messageID);
    fprintf(f, "Data Set Type:  %04x\n", hex(m->dataSetType));
    fprintf(f, "Class UID:      %.*s\n", MSG_TEXT(m->classUID));
}

void echoRsp(const MSG_CEchoRsp* m, FILE* f) {
    responseHead("Echo Response\n", m->messageIDRespondedTo, m->dataSetType, f);
    fprintf(f, "Status:                  %04x  ", hex(m->status));
    statusInfo(m->status, m->type, f);
    fprintf(f, "Class UID:               %.*s\n", MSG_TEXT(m->classUID));
}

void storeRq(const MSG_CStoreRq* m, FILE* f) {
    fprintf(f, "Store Request\n");
    fprintf(f, "Message ID:     %d\n", m->messageID);
    fprintf(f, "Priority:       %04x\n", hex(m->priority));
    fprintf(f, "Data Set Type:  %04x\n", hex(m->dataSetType));
    fprintf(f, "Class UID:      %.*s\n", MSG_TEXT(m->classUID));
    fprintf(f, "Instance UID:   %.*s\n", MSG_TEXT(m->instanceUID));
    if (m->conditionalFields & MSG_K_C_STORE_MOVEMESSAGEID)
        fprintf(f, "Move Message ID:            %u\n", unsigned(m->moveMessageID));
    if (m->conditionalFields & MSG_K_C_STORE_MOVEAETITLE)
        fprintf(f, "Move AE Title:              %.*s\n", MSG_TEXT(m->moveAETitle));
}

void storeRsp(const MSG_CStoreRsp* m, FILE* f) {
    fprintf(f, "Store Response\n");
    fprintf(f, "Message ID Resp:%d\n", m->messageIDRespondedTo);
    fprintf(f, "Data Set Type:  %04x\n", hex(m->dataSetType));
    fprintf(f, "Status:         %04x  ", hex(m->status));
    statusInfo(m->status, m->type, f);
    if (m->conditionalFields & MSG_K_C_STORERSP_CLASSUID)
        fprintf(f, "Class UID:      %.*s\n", MSG_TEXT(m->classUID));
    if (m->conditionalFields & MSG_K_C_STORERSP_INSTANCEUID)
        fprintf(f, "Instance UID:   %.*s\n", MSG_TEXT(m->instanceUID));
    if (m->conditionalFields & MSG_K_C_STORERSP_ERRORCOMMENT)
        fprintf(f, "ErrorComment:   %.*s\n", MSG_TEXT(m->errorComment));
    if (m->conditionalFields & MSG_K_C_STORERSP_OFFENDINGELEMENT)
        offendingElements("Offending Element: ", m->offendingElements, m->offendingElementCount, f);
}

void findRq(const MSG_CFindRq* m, FILE* f) {
    fprintf(f, "CFind Request\n");
    fprintf(f, "Message ID:              %d\n", m->messageID);
    fprintf(f, "Data Set Type:           %04x\n", hex(m->dataSetType));
    fprintf(f, "Priority:                %04x\n", hex(m->priority));
    fprintf(f, "Class UID:               %.*s\n", MSG_TEXT(m->classUID));
    dumpObject(m->identifier, f);
}

void findRsp(const MSG_CFindRsp* m, FILE* f) {
    responseHead("CFind Response\n", m->messageIDRespondedTo, m->dataSetType, f);
    fprintf(f, "Status:                  %04x  ", hex(m->status));
    statusInfo(m->status, m->type, f);
    fprintf(f, "Class UID:               %.*s\n", MSG_TEXT(m->classUID));
    if (m->conditionalFields & MSG_K_C_FINDRSP_ERRORCOMMENT)
        fprintf(f, "Error Comment:           %.*s\n", MSG_TEXT(m->errorComment));
    if (m->conditionalFields & MSG_K_C_FINDRSP_OFFENDINGELEMENT)
        offendingElements("Offending Element:       ", m->offendingElements,
                          m->offendingElementCount, f);
    dumpObject(m->identifier, f);
}

void moveRq(const MSG_CMoveRq* m, FILE* f) {
    fprintf(f, "Move Request\n");
    fprintf(f, "Message ID:              %d\n", m->messageID);
    fprintf(f, "Move Data Set Type:      %04x\n", hex(m->dataSetType));
    fprintf(f, "Move Priority:           %04x\n", hex(m->priority));
    fprintf(f, "Move Destination Title:  %.*s\n", MSG_TEXT(m->moveDestination));
    fprintf(f, "Move classUID:           %.*s\n", MSG_TEXT(m->classUID));
    dumpObject(m->identifier, f);
}

void subOperations(const MSG_CMoveRsp* m, FILE* f) {
    if (m->conditionalFields & MSG_K_C_MOVE_REMAINING)
        fprintf(f, "Remaining Suboperations: %u\n", unsigned(m->remainingSubOperations));
    if (m->conditionalFields & MSG_K_C_MOVE_COMPLETED)
        fprintf(f, "Completed Suboperations: %u\n", unsigned(m->completedSubOperations));
    if (m->conditionalFields & MSG_K_C_MOVE_FAILED)
        fprintf(f, "Failed Suboperations:    %u\n", unsigned(m->failedSubOperations));
    if (m->conditionalFields & MSG_K_C_MOVE_WARNING)
        fprintf(f, "Warning Suboperations:   %u\n", unsigned(m->warningSubOperations));
}

void moveRsp(const MSG_CMoveRsp* m, FILE* f) {
    fprintf(f, "Move Response\n");
    fprintf(f, "Message ID Responded To: %d\n", m->messageIDRespondedTo);
    fprintf(f, "Move Status:             %04x  ", hex(m->status));
    statusInfo(m->status, m->type, f);
    fprintf(f, "Move classUID:           %.*s\n", MSG_TEXT(m->classUID));
    if (m->conditionalFields & MSG_K_C_MOVE_ERRORCOMMENT)
        fprintf(f, "ErrorComment:   %.*s\n", MSG_TEXT(m->errorComment));
    if (m->conditionalFields & MSG_K_C_MOVE_OFFENDINGELEMENT)
        offendingElements("Offending Element: ", m->offendingElements, m->offendingElementCount, f);
    if (m->dataSet != nullptr) dumpObject(m->dataSet, f);
    subOperations(m, f);
}

void getRq(const MSG_CGetRq* m, FILE* f) {
    fprintf(f, "Get Request\n");
    fprintf(f, "Message ID:              %d\n", m->messageID);
    fprintf(f, "Get Data Set Type:      %04x\n", hex(m->dataSetType));
    fprintf(f, "Get Priority:           %04x\n", hex(m->priority));
    fprintf(f, "Get classUID:           %.*s\n", MSG_TEXT(m->classUID));
    dumpObject(m->identifier, f);
}

void getRsp(const MSG_CGetRsp* m, FILE* f) {
    fprintf(f, "Get Response\n");
    fprintf(f, "Message ID Responded To: %d\n", m->messageIDRespondedTo);
    fprintf(f, "Get Status:             %04x  ", hex(m->status));
    statusInfo(m->status, m->type, f);
    fprintf(f, "Get classUID:           %.*s\n", MSG_TEXT(m->classUID));
    if (m->conditionalFields & MSG_K_C_MOVE_ERRORCOMMENT)
        fprintf(f, "ErrorComment:   %.*s\n", MSG_TEXT(m->errorComment));
    if (m->conditionalFields & MSG_K_C_MOVE_OFFENDINGELEMENT)
        offendingElements("Offending Element: ", m->offendingElements, m->offendingElementCount, f);
    if (m->dataSetType != MSG_DATASET_NONE) dumpObject(m->dataSet, f);
    subOperations(m, f);
}

} // namespace

void dumpCService(const void* message, FILE* f) {
    switch (msgprv::recordType(message)) {
    case MSG_TYPE_C_ECHO_RQ:
        echoRq(static_cast<const MSG_CEchoRq*>(message), f);
        break;
    case MSG_TYPE_C_ECHO_RSP:
        echoRsp(static_cast<const MSG_CEchoRsp*>(message), f);
        break;
    case MSG_TYPE_C_STORE_RQ:
        storeRq(static_cast<const MSG_CStoreRq*>(message), f);
        break;
    case MSG_TYPE_C_STORE_RSP:
        storeRsp(static_cast<const MSG_CStoreRsp*>(message), f);
        break;
    case MSG_TYPE_C_FIND_RQ:
        findRq(static_cast<const MSG_CFindRq*>(message), f);
        break;
    case MSG_TYPE_C_FIND_RSP:
        findRsp(static_cast<const MSG_CFindRsp*>(message), f);
        break;
    case MSG_TYPE_C_MOVE_RQ:
        moveRq(static_cast<const MSG_CMoveRq*>(message), f);
        break;
    case MSG_TYPE_C_MOVE_RSP:
        moveRsp(static_cast<const MSG_CMoveRsp*>(message), f);
        break;
    case MSG_TYPE_C_GET_RQ:
        getRq(static_cast<const MSG_CGetRq*>(message), f);
        break;
    case MSG_TYPE_C_GET_RSP:
        getRsp(static_cast<const MSG_CGetRsp*>(message), f);
        break;
    default:
        break;
    }
}

void responseHead(const char* title, uint16_t messageIDRespondedTo, uint16_t dataSetType, FILE* f) {
    fputs(title, f);
    fprintf(f, "Message ID Responded To: %d\n", messageIDRespondedTo);
    fprintf(f, "Data Set Type:           %04x\n", hex(dataSetType));
}

void dumpObject(DCM_Object object, FILE* stream) {
    // A response without its data set has nothing to show; the object dump
    // would push a condition for it on every message and fill the stack.
    if (object == nullptr) return;
    // The object dump writes to standard output; on another stream our lines
    // must be out ahead of it, and it out ahead of the lines that follow.
    if (stream != stdout) fflush(stream);
    DCM_DumpElements(&object, 0);
    if (stream != stdout) fflush(stdout);
}

} // namespace msgdump

void MSG_DumpMessage(const void* message, FILE* stream) {
    if (message == nullptr || stream == nullptr) return;
    msgdump::dumpCService(message, stream);
    msgdump::dumpNService(message, stream);
}
