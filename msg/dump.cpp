// Message dump: one labelled line per field. C-service kinds live here.
#include "msg/dump_private.h"
#include "msg/msg_private.h"

namespace msgdump {
namespace {

// "(gggg,eeee)" for each tag the record holds, on the label's line.
void offendingElements(std::string_view label, const DCM_Tag* tags, uint32_t count, Out& o) {
    // A count of zero still gives the label and its line end. The loop also stops at
    // MSG_OFFENDING_ELEMENTS_MAX, so a larger count in the record does not read beyond the array.
    o.text(label);
    for (uint32_t i = 0; i < count && i < MSG_OFFENDING_ELEMENTS_MAX; i++) {
        // Only the second and later tags get a leading space: two tags come out as "(gggg,eeee)
        // (gggg,eeee)".
        o.text(i == 0 ? "(" : " (");
        o.hex(DCM_TAG_GROUP(tags[i]), 4, true);
        o.put(',');
        o.hex(DCM_TAG_ELEMENT(tags[i]), 4, true);
        o.put(')');
    }
    o.put('\n');
}

// The padding that lines up the values is part of each label, so a new line in a printer needs its
// label padded by hand.
void echoRq(const MSG_CEchoRq* m, Out& o) {
    o.text("Echo Request\n");
    decLine(o, "Message ID:     ", m->messageID);
    hexLine(o, "Data Set Type:  ", m->dataSetType);
    textLine(o, "Class UID:      ", m->classUID);
}

void echoRsp(const MSG_CEchoRsp* m, Out& o) {
    responseHead("Echo Response\n", m->messageIDRespondedTo, m->dataSetType, o);
    // The two spaces take the place of the line end, so the heading that statusInfo prints follows
    // on the same line.
    hexLine(o, "Status:                  ", m->status, "  ");
    // The code alone is not enough: the description is looked up by status and message type
    // together.
    statusInfo(m->status, m->type, o);
    textLine(o, "Class UID:               ", m->classUID);
}

void storeRq(const MSG_CStoreRq* m, Out& o) {
    o.text("Store Request\n");
    decLine(o, "Message ID:     ", m->messageID);
    hexLine(o, "Priority:       ", m->priority);
    hexLine(o, "Data Set Type:  ", m->dataSetType);
    textLine(o, "Class UID:      ", m->classUID);
    textLine(o, "Instance UID:   ", m->instanceUID);
    // The move fields are printed only when their bits are set; with a clear bit the record's
    // value is not meaningful and is left out. Each bit stands alone, so one line can appear
    // without the other.
    if (m->conditionalFields & MSG_K_C_STORE_MOVEMESSAGEID)
        unsignedLine(o, "Move Message ID:            ", m->moveMessageID);
    if (m->conditionalFields & MSG_K_C_STORE_MOVEAETITLE)
        textLine(o, "Move AE Title:              ", m->moveAETitle);
}

// Prints its own head instead of calling responseHead, because its labels are narrower than the
// shared ones.
void storeRsp(const MSG_CStoreRsp* m, Out& o) {
    o.text("Store Response\n");
    decLine(o, "Message ID Resp:", m->messageIDRespondedTo);
    hexLine(o, "Data Set Type:  ", m->dataSetType);
    hexLine(o, "Status:         ", m->status, "  ");
    statusInfo(m->status, m->type, o);
    // Here even the UIDs are conditional, unlike in echoRsp and findRsp, which print the class UID
    // whatever the flags say.
    if (m->conditionalFields & MSG_K_C_STORERSP_CLASSUID)
        textLine(o, "Class UID:      ", m->classUID);
    if (m->conditionalFields & MSG_K_C_STORERSP_INSTANCEUID)
        textLine(o, "Instance UID:   ", m->instanceUID);
    if (m->conditionalFields & MSG_K_C_STORERSP_ERRORCOMMENT)
        textLine(o, "ErrorComment:   ", m->errorComment);
    if (m->conditionalFields & MSG_K_C_STORERSP_OFFENDINGELEMENT)
        offendingElements("Offending Element: ", m->offendingElements, m->offendingElementCount, o);
}

void findRq(const MSG_CFindRq* m, Out& o) {
    o.text("CFind Request\n");
    decLine(o, "Message ID:              ", m->messageID);
    hexLine(o, "Data Set Type:           ", m->dataSetType);
    hexLine(o, "Priority:                ", m->priority);
    textLine(o, "Class UID:               ", m->classUID);
    // The identifier comes last, after the flush in dumpObject; a null one adds nothing to the
    // output.
    dumpObject(m->identifier, o);
}

void findRsp(const MSG_CFindRsp* m, Out& o) {
    responseHead("CFind Response\n", m->messageIDRespondedTo, m->dataSetType, o);
    hexLine(o, "Status:                  ", m->status, "  ");
    statusInfo(m->status, m->type, o);
    textLine(o, "Class UID:               ", m->classUID);
    if (m->conditionalFields & MSG_K_C_FINDRSP_ERRORCOMMENT)
        textLine(o, "Error Comment:           ", m->errorComment);
    if (m->conditionalFields & MSG_K_C_FINDRSP_OFFENDINGELEMENT)
        offendingElements("Offending Element:       ", m->offendingElements,
                          m->offendingElementCount, o);
    // Called without looking at the data set type: a response that carries no identifier has a
    // null handle, which dumpObject passes over.
    dumpObject(m->identifier, o);
}

void moveRq(const MSG_CMoveRq* m, Out& o) {
    o.text("Move Request\n");
    decLine(o, "Message ID:              ", m->messageID);
    hexLine(o, "Move Data Set Type:      ", m->dataSetType);
    hexLine(o, "Move Priority:           ", m->priority);
    textLine(o, "Move Destination Title:  ", m->moveDestination);
    textLine(o, "Move classUID:           ", m->classUID);
    dumpObject(m->identifier, o);
}

// Serves both C-MOVE and C-GET responses, so a change to these bits or counters affects both. A
// counter is printed by its bit, not by its value: a zero with its bit set still gets a line.
void subOperations(const MSG_CMoveRsp* m, Out& o) {
    if (m->conditionalFields & MSG_K_C_MOVE_REMAINING)
        unsignedLine(o, "Remaining Suboperations: ", m->remainingSubOperations);
    if (m->conditionalFields & MSG_K_C_MOVE_COMPLETED)
        unsignedLine(o, "Completed Suboperations: ", m->completedSubOperations);
    if (m->conditionalFields & MSG_K_C_MOVE_FAILED)
        unsignedLine(o, "Failed Suboperations:    ", m->failedSubOperations);
    if (m->conditionalFields & MSG_K_C_MOVE_WARNING)
        unsignedLine(o, "Warning Suboperations:   ", m->warningSubOperations);
}

// Has its own head because no data set type line is printed for this kind.
void moveRsp(const MSG_CMoveRsp* m, Out& o) {
    o.text("Move Response\n");
    decLine(o, "Message ID Responded To: ", m->messageIDRespondedTo);
    hexLine(o, "Move Status:             ", m->status, "  ");
    statusInfo(m->status, m->type, o);
    textLine(o, "Move classUID:           ", m->classUID);
    if (m->conditionalFields & MSG_K_C_MOVE_ERRORCOMMENT)
        textLine(o, "ErrorComment:   ", m->errorComment);
    if (m->conditionalFields & MSG_K_C_MOVE_OFFENDINGELEMENT)
        offendingElements("Offending Element: ", m->offendingElements, m->offendingElementCount, o);
    // The handle decides here, whereas getRsp goes by the data set type.
    if (m->dataSet != nullptr) dumpObject(m->dataSet, o);
    // The counters come after the data set, so they are the last lines of the dump.
    subOperations(m, o);
}

void getRq(const MSG_CGetRq* m, Out& o) {
    o.text("Get Request\n");
    decLine(o, "Message ID:              ", m->messageID);
    hexLine(o, "Get Data Set Type:      ", m->dataSetType);
    hexLine(o, "Get Priority:           ", m->priority);
    textLine(o, "Get classUID:           ", m->classUID);
    dumpObject(m->identifier, o);
}

void getRsp(const MSG_CGetRsp* m, Out& o) {
    o.text("Get Response\n");
    decLine(o, "Message ID Responded To: ", m->messageIDRespondedTo);
    hexLine(o, "Get Status:             ", m->status, "  ");
    statusInfo(m->status, m->type, o);
    textLine(o, "Get classUID:           ", m->classUID);
    // C-GET responses are tested with the C-MOVE bits; the two kinds use the same flag layout, as
    // the shared subOperations also requires.
    if (m->conditionalFields & MSG_K_C_MOVE_ERRORCOMMENT)
        textLine(o, "ErrorComment:   ", m->errorComment);
    if (m->conditionalFields & MSG_K_C_MOVE_OFFENDINGELEMENT)
        offendingElements("Offending Element: ", m->offendingElements, m->offendingElementCount, o);
    // The type can announce a data set whose handle is null; dumpObject then prints nothing.
    if (m->dataSetType != MSG_DATASET_NONE) dumpObject(m->dataSet, o);
    subOperations(m, o);
}

} // namespace

// The type in the record decides the cast, so it must match the structure the caller really
// passed.
void dumpCService(const void* message, Out& o) {
    switch (msgprv::recordType(message)) {
    case MSG_TYPE_C_ECHO_RQ:
        echoRq(static_cast<const MSG_CEchoRq*>(message), o);
        break;
    case MSG_TYPE_C_ECHO_RSP:
        echoRsp(static_cast<const MSG_CEchoRsp*>(message), o);
        break;
    case MSG_TYPE_C_STORE_RQ:
        storeRq(static_cast<const MSG_CStoreRq*>(message), o);
        break;
    case MSG_TYPE_C_STORE_RSP:
        storeRsp(static_cast<const MSG_CStoreRsp*>(message), o);
        break;
    case MSG_TYPE_C_FIND_RQ:
        findRq(static_cast<const MSG_CFindRq*>(message), o);
        break;
    case MSG_TYPE_C_FIND_RSP:
        findRsp(static_cast<const MSG_CFindRsp*>(message), o);
        break;
    case MSG_TYPE_C_MOVE_RQ:
        moveRq(static_cast<const MSG_CMoveRq*>(message), o);
        break;
    case MSG_TYPE_C_MOVE_RSP:
        moveRsp(static_cast<const MSG_CMoveRsp*>(message), o);
        break;
    case MSG_TYPE_C_GET_RQ:
        getRq(static_cast<const MSG_CGetRq*>(message), o);
        break;
    case MSG_TYPE_C_GET_RSP:
        getRsp(static_cast<const MSG_CGetRsp*>(message), o);
        break;
    // N-service kinds and unknown types print nothing here. MSG_DumpMessage relies on this, as it
    // offers each message to both dumpers.
    default:
        break;
    }
}

// Shared with the N-service printers. The title must bring its own line end, since none is added.
void responseHead(std::string_view title, uint16_t messageIDRespondedTo, uint16_t dataSetType,
                  Out& o) {
    o.text(title);
    decLine(o, "Message ID Responded To: ", messageIDRespondedTo);
    hexLine(o, "Data Set Type:           ", dataSetType);
}

void dumpObject(DCM_Object object, Out& o) {
    // A response without its data set has nothing to show; the object dump
    // would push a condition for it on every message and fill the stack.
    if (object == nullptr) return;
    // The object dump writes to standard output; our lines must be out ahead
    // of it, and on another stream it out ahead of the lines that follow.
    o.flush();
    // Standard output needs no flush here, because both writers then share one buffer and keep
    // their order.
    if (o.stream() != stdout) fflush(o.stream());
    // The handle is passed by address, which here is that of this function's own copy.
    DCM_DumpElements(&object, 0);
    if (o.stream() != stdout) fflush(stdout);
}

} // namespace msgdump

// A null message or stream makes the call do nothing, and no condition is pushed for it.
void MSG_DumpMessage(const void* message, FILE* stream) {
    if (message == nullptr || stream == nullptr) return;
    // One Out serves both dumpers, so their text reaches the stream in the order it was written.
    msgdump::Out out(stream);
    msgdump::dumpCService(message, out);
    msgdump::dumpNService(message, out);
}
