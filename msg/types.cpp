// The type table: per message kind its Command Field value and the command
// elements it writes and reads, in stored order.
#include <array>
#include <cstring>

#include "msg/msg_private.h"

namespace msgprv {
namespace {

// Describes each message kind as data, so that readers can handle all kinds with the same loops.
// Field entries tie a command element's tag to the place and size of a record member; arrays of
// them form the always and conditional lists of a TypeRow, and TABLE joins these with a type and a
// command value. Lookups by type or by command return pointers into TABLE, which is constant and
// lives as long as the program. The checks in tableFits run while compiling and guard the offsets
// that readers later use to write into raw record memory.
constexpr DCM_Tag CLASS_UID = 0x00000002;
// The requested UIDs, here and at (0000,1001), are elements of their own, apart from CLASS_UID and
// INSTANCE_UID. A row must list the one its kind carries, as the lookup goes by tag and not by
// meaning.
constexpr DCM_Tag REQUESTED_CLASS_UID = 0x00000003;
constexpr DCM_Tag MESSAGE_ID = 0x00000110;
// Takes the place of MESSAGE_ID in responses and in the C-CANCEL request, which refer to an
// earlier message.
constexpr DCM_Tag MESSAGE_ID_RESPONDED_TO = 0x00000120;
constexpr DCM_Tag MOVE_DESTINATION = 0x00000600;
constexpr DCM_Tag PRIORITY = 0x00000700;
constexpr DCM_Tag DATA_SET_TYPE = 0x00000800;
constexpr DCM_Tag STATUS = 0x00000900;
constexpr DCM_Tag ERROR_COMMENT = 0x00000902;
constexpr DCM_Tag ERROR_ID = 0x00000903;
constexpr DCM_Tag INSTANCE_UID = 0x00001000;
constexpr DCM_Tag REQUESTED_INSTANCE_UID = 0x00001001;
constexpr DCM_Tag EVENT_TYPE_ID = 0x00001002;
constexpr DCM_Tag ACTION_TYPE_ID = 0x00001008;
// The four sub-operation counters, used only by the response lists that C-MOVE and C-GET share.
constexpr DCM_Tag REMAINING = 0x00001020;
constexpr DCM_Tag COMPLETED = 0x00001021;
constexpr DCM_Tag FAILED = 0x00001022;
constexpr DCM_Tag WARNING = 0x00001023;
// Listed only for a C-STORE request, where it and the next tag tell which C-MOVE caused the store.
constexpr DCM_Tag MOVE_ORIGINATOR_AE = 0x00001030;
constexpr DCM_Tag MOVE_ORIGINATOR_ID = 0x00001031;
// This tag and the next are in group 0008, not in the command group. ElementReader stops at any
// group but 0000, so the command byte reader never delivers them.
constexpr DCM_Tag REFERENCED_CLASS_UID = 0x00081150;
constexpr DCM_Tag REFERENCED_INSTANCE_UID = 0x00081155;

// COMMAND_WORD is a marker and not a real offset into the record. Code that uses offsets must test
// for it first, as store() does: it checks the value's length but copies nothing. The entry still
// counts as an always element, so a command without it is incomplete.
constexpr Field CMD{COMMAND_FIELD_TAG, FieldVr::US, COMMAND_WORD, 2, 0};

// A macro because offsetof and sizeof need the member's name. The size is that of the whole
// member: for text it includes the terminator, so a char array of 17 bytes takes at most 16
// characters. The final 0 is the flag bit, which always elements do not use.
#define FIELD(R, TAG, VR, MEMBER)                                                                  \
    Field {                                                                                        \
        TAG, FieldVr::VR, uint32_t(offsetof(R, MEMBER)), uint32_t(sizeof(R::MEMBER)), 0            \
    }
// Same as FIELD, but with the bit that goes into the record's conditionalFields when the element
// is present. Without that bit a reader of the record could not tell a missing element from a zero
// or empty one.
#define FLAGGED(R, TAG, VR, MEMBER, BIT)                                                           \
    Field {                                                                                        \
        TAG, FieldVr::VR, uint32_t(offsetof(R, MEMBER)), uint32_t(sizeof(R::MEMBER)), BIT          \
    }

// C-ECHO
constexpr Field echoRq[] = {CMD, FIELD(MSG_CEchoRq, DATA_SET_TYPE, US, dataSetType),
                            FIELD(MSG_CEchoRq, MESSAGE_ID, US, messageID),
                            FIELD(MSG_CEchoRq, CLASS_UID, UI, classUID)};
// The class UID is left out here and listed as conditional below, so a response without it is
// still complete.
constexpr Field echoRsp[] = {
    CMD, FIELD(MSG_CEchoRsp, DATA_SET_TYPE, US, dataSetType),
    FIELD(MSG_CEchoRsp, STATUS, US, status),
    FIELD(MSG_CEchoRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo)};
// When the element comes, readFields stores it and sets the bit; when it does not, the member
// stays zeroed and the bit stays clear.
constexpr Field echoRspCond[] = {
    FLAGGED(MSG_CEchoRsp, CLASS_UID, UI, classUID, MSG_K_C_ECHORSP_CLASSUID)};

// C-STORE
constexpr Field storeRq[] = {CMD,
                             FIELD(MSG_CStoreRq, CLASS_UID, UI, classUID),
                             FIELD(MSG_CStoreRq, MESSAGE_ID, US, messageID),
                             FIELD(MSG_CStoreRq, PRIORITY, US, priority),
                             FIELD(MSG_CStoreRq, DATA_SET_TYPE, US, dataSetType),
                             FIELD(MSG_CStoreRq, INSTANCE_UID, UI, instanceUID)};
// Both elements are optional one by one: each has its own bit, and neither makes the other
// required.
constexpr Field storeRqCond[] = {
    FLAGGED(MSG_CStoreRq, MOVE_ORIGINATOR_AE, AE, moveAETitle, MSG_K_C_STORE_MOVEAETITLE),
    FLAGGED(MSG_CStoreRq, MOVE_ORIGINATOR_ID, US, moveMessageID, MSG_K_C_STORE_MOVEMESSAGEID)};
// All four entries must be met. In readFields entry i sets bit i of a mask, so this list is
// complete at binary 1111, which is (1 << 4) - 1.
constexpr Field storeRsp[] = {
    CMD, FIELD(MSG_CStoreRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
    FIELD(MSG_CStoreRsp, DATA_SET_TYPE, US, dataSetType), FIELD(MSG_CStoreRsp, STATUS, US, status)};
// The UIDs are conditional in this response although the request's list has both as always
// elements.
constexpr Field storeRspCond[] = {
    FLAGGED(MSG_CStoreRsp, CLASS_UID, UI, classUID, MSG_K_C_STORERSP_CLASSUID),
    FLAGGED(MSG_CStoreRsp, INSTANCE_UID, UI, instanceUID, MSG_K_C_STORERSP_INSTANCEUID),
    FLAGGED(MSG_CStoreRsp, ERROR_COMMENT, LO, errorComment, MSG_K_C_STORERSP_ERRORCOMMENT)};

// C-FIND and C-GET requests share a layout.
constexpr Field findRq[] = {
    CMD, FIELD(MSG_CFindRq, CLASS_UID, UI, classUID), FIELD(MSG_CFindRq, MESSAGE_ID, US, messageID),
    FIELD(MSG_CFindRq, PRIORITY, US, priority), FIELD(MSG_CFindRq, DATA_SET_TYPE, US, dataSetType)};
// The class UID is an always element here, unlike in the C-STORE and C-MOVE responses. A C-FIND
// response without it is turned down by readFields.
constexpr Field findRsp[] = {CMD, FIELD(MSG_CFindRsp, CLASS_UID, UI, classUID),
                             FIELD(MSG_CFindRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
                             FIELD(MSG_CFindRsp, DATA_SET_TYPE, US, dataSetType),
                             FIELD(MSG_CFindRsp, STATUS, US, status)};
// The class UID appears a second time so that its bit is set as well. Both entries name the same
// member, so storing the value twice gives the same bytes.
constexpr Field findRspCond[] = {
    FLAGGED(MSG_CFindRsp, CLASS_UID, UI, classUID, MSG_K_C_FINDRSP_CLASSUID),
    FLAGGED(MSG_CFindRsp, ERROR_COMMENT, LO, errorComment, MSG_K_C_FINDRSP_ERRORCOMMENT)};

// C-MOVE; C-GET responses share the C-MOVE response layout.
constexpr Field moveRq[] = {CMD,
                            FIELD(MSG_CMoveRq, CLASS_UID, UI, classUID),
                            FIELD(MSG_CMoveRq, MESSAGE_ID, US, messageID),
                            FIELD(MSG_CMoveRq, PRIORITY, US, priority),
                            FIELD(MSG_CMoveRq, DATA_SET_TYPE, US, dataSetType),
                            FIELD(MSG_CMoveRq, MOVE_DESTINATION, AE, moveDestination)};
// These offsets are taken from MSG_CMoveRsp but also serve the MSG_CGetRsp row, so the two records
// must keep the same member layout.
constexpr Field moveRsp[] = {
    CMD, FIELD(MSG_CMoveRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
    FIELD(MSG_CMoveRsp, DATA_SET_TYPE, US, dataSetType), FIELD(MSG_CMoveRsp, STATUS, US, status)};
// Each counter has its own bit, so a count of 0 that was sent differs from a count that was not
// sent.
constexpr Field moveRspCond[] = {
    FLAGGED(MSG_CMoveRsp, REMAINING, US, remainingSubOperations, MSG_K_C_MOVE_REMAINING),
    FLAGGED(MSG_CMoveRsp, COMPLETED, US, completedSubOperations, MSG_K_C_MOVE_COMPLETED),
    FLAGGED(MSG_CMoveRsp, FAILED, US, failedSubOperations, MSG_K_C_MOVE_FAILED),
    FLAGGED(MSG_CMoveRsp, WARNING, US, warningSubOperations, MSG_K_C_MOVE_WARNING),
    FLAGGED(MSG_CMoveRsp, CLASS_UID, UI, classUID, MSG_K_C_MOVE_CLASSUID),
    FLAGGED(MSG_CMoveRsp, ERROR_COMMENT, LO, errorComment, MSG_K_C_MOVE_ERRORCOMMENT)};

// C-CANCEL
constexpr Field cancelRq[] = {
    CMD, FIELD(MSG_CCancelRq, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
    FIELD(MSG_CCancelRq, DATA_SET_TYPE, US, dataSetType)};

// N-EVENT-REPORT
constexpr Field eventRq[] = {FIELD(MSG_NEventReportRq, CLASS_UID, UI, classUID),
                             CMD,
                             FIELD(MSG_NEventReportRq, MESSAGE_ID, US, messageID),
                             FIELD(MSG_NEventReportRq, DATA_SET_TYPE, US, dataSetType),
                             FIELD(MSG_NEventReportRq, INSTANCE_UID, UI, instanceUID),
                             FIELD(MSG_NEventReportRq, EVENT_TYPE_ID, US, eventTypeID)};
// The class UID is required but has no entry in the conditional list, so its presence sets no bit,
// in contrast to the C-FIND response.
constexpr Field eventRsp[] = {
    FIELD(MSG_NEventReportRsp, CLASS_UID, UI, classUID), CMD,
    FIELD(MSG_NEventReportRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
    FIELD(MSG_NEventReportRsp, DATA_SET_TYPE, US, dataSetType),
    FIELD(MSG_NEventReportRsp, STATUS, US, status)};
// Only the requested UIDs can be flagged for this kind. An element in neither list, such as
// (0000,1000), is stepped over by readFields without an error.
constexpr Field eventRspCond[] = {
    FLAGGED(MSG_NEventReportRsp, EVENT_TYPE_ID, US, eventTypeID,
            MSG_K_N_EVENTREPORTRSP_EVENTTYPEID),
    FLAGGED(MSG_NEventReportRsp, REQUESTED_CLASS_UID, UI, requestedClassUID,
            MSG_K_N_EVENTREPORTRSP_REQUESTEDCLASSUID),
    FLAGGED(MSG_NEventReportRsp, REQUESTED_INSTANCE_UID, UI, requestedInstanceUID,
            MSG_K_N_EVENTREPORTRSP_REQUESTEDINSTANCEUID),
    FLAGGED(MSG_NEventReportRsp, ERROR_COMMENT, LO, errorComment,
            MSG_K_N_EVENTREPORTRSP_ERRORCOMMENT),
    FLAGGED(MSG_NEventReportRsp, ERROR_ID, US, errorID, MSG_K_N_EVENTREPORTRSP_ERRORID)};

// N-GET, N-SET (responses share the N-GET response layout)
constexpr Field getRq[] = {FIELD(MSG_NGetRq, REQUESTED_CLASS_UID, UI, requestedClassUID), CMD,
                           FIELD(MSG_NGetRq, MESSAGE_ID, US, messageID),
                           FIELD(MSG_NGetRq, DATA_SET_TYPE, US, dataSetType),
                           FIELD(MSG_NGetRq, REQUESTED_INSTANCE_UID, UI, requestedInstanceUID)};
// Used for N-SET responses too, with offsets from MSG_NGetRsp, so MSG_NSetRsp must have the same
// layout. Both the class and the instance UID are required here, where N-ACTION, N-CREATE and
// N-DELETE responses have them as conditional.
constexpr Field getRsp[] = {FIELD(MSG_NGetRsp, CLASS_UID, UI, classUID),
                            CMD,
                            FIELD(MSG_NGetRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
                            FIELD(MSG_NGetRsp, DATA_SET_TYPE, US, dataSetType),
                            FIELD(MSG_NGetRsp, STATUS, US, status),
                            FIELD(MSG_NGetRsp, INSTANCE_UID, UI, instanceUID)};
// The requested UIDs go to members of their own and do not replace the required UIDs of the list
// above.
constexpr Field getRspCond[] = {
    FLAGGED(MSG_NGetRsp, REQUESTED_CLASS_UID, UI, requestedClassUID,
            MSG_K_N_GETRSP_REQUESTEDCLASSUID),
    FLAGGED(MSG_NGetRsp, REQUESTED_INSTANCE_UID, UI, requestedInstanceUID,
            MSG_K_N_GETRSP_REQUESTEDINSTANCEUID),
    FLAGGED(MSG_NGetRsp, ERROR_COMMENT, LO, errorComment, MSG_K_N_GETRSP_ERRORCOMMENT),
    FLAGGED(MSG_NGetRsp, ERROR_ID, US, errorID, MSG_K_N_GETRSP_ERRORID)};
// N-SET has its own request record, so these offsets come from MSG_NSetRq; only the responses are
// shared.
constexpr Field setRq[] = {FIELD(MSG_NSetRq, REQUESTED_CLASS_UID, UI, requestedClassUID), CMD,
                           FIELD(MSG_NSetRq, MESSAGE_ID, US, messageID),
                           FIELD(MSG_NSetRq, DATA_SET_TYPE, US, dataSetType),
                           FIELD(MSG_NSetRq, REQUESTED_INSTANCE_UID, UI, requestedInstanceUID)};

// N-ACTION
constexpr Field actionRq[] = {
    FIELD(MSG_NActionRq, REQUESTED_CLASS_UID, UI, requestedClassUID),
    CMD,
    FIELD(MSG_NActionRq, MESSAGE_ID, US, messageID),
    FIELD(MSG_NActionRq, DATA_SET_TYPE, US, dataSetType),
    FIELD(MSG_NActionRq, REQUESTED_INSTANCE_UID, UI, requestedInstanceUID),
    FIELD(MSG_NActionRq, ACTION_TYPE_ID, US, actionTypeID)};
// Just the four elements common to the responses; everything that names the object or the action
// is flagged below.
constexpr Field actionRsp[] = {
    CMD, FIELD(MSG_NActionRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
    FIELD(MSG_NActionRsp, DATA_SET_TYPE, US, dataSetType),
    FIELD(MSG_NActionRsp, STATUS, US, status)};
// The action type is required in the request but only flagged in the response.
constexpr Field actionRspCond[] = {
    FLAGGED(MSG_NActionRsp, CLASS_UID, UI, classUID, MSG_K_N_ACTIONRSP_CLASSUID),
    FLAGGED(MSG_NActionRsp, INSTANCE_UID, UI, instanceUID, MSG_K_N_ACTIONRSP_INSTANCEUID),
    FLAGGED(MSG_NActionRsp, ERROR_COMMENT, LO, errorComment, MSG_K_N_ACTIONRSP_ERRORCOMMENT),
    FLAGGED(MSG_NActionRsp, ERROR_ID, US, errorID, MSG_K_N_ACTIONRSP_ERRORID),
    FLAGGED(MSG_NActionRsp, ACTION_TYPE_ID, US, actionTypeID, MSG_K_N_ACTIONRSP_ACTIONTYPEID)};

// N-CREATE
constexpr Field createRq[] = {FIELD(MSG_NCreateRq, CLASS_UID, UI, classUID), CMD,
                              FIELD(MSG_NCreateRq, MESSAGE_ID, US, messageID),
                              FIELD(MSG_NCreateRq, DATA_SET_TYPE, US, dataSetType)};
// The instance UID is optional in the request, so a requester may leave it out; the bit tells the
// receiver whether one was given.
constexpr Field createRqCond[] = {
    FLAGGED(MSG_NCreateRq, INSTANCE_UID, UI, instanceUID, MSG_K_N_CREATERQ_INSTANCEUID)};
constexpr Field createRsp[] = {
    CMD, FIELD(MSG_NCreateRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
    FIELD(MSG_NCreateRsp, DATA_SET_TYPE, US, dataSetType),
    FIELD(MSG_NCreateRsp, STATUS, US, status)};
// The attribute list is not here although its bit shares the same flag word: it is a list and not
// a single value, so rowWithList describes it apart.
constexpr Field createRspCond[] = {
    FLAGGED(MSG_NCreateRsp, CLASS_UID, UI, classUID, MSG_K_N_CREATERSP_CLASSUID),
    FLAGGED(MSG_NCreateRsp, INSTANCE_UID, UI, instanceUID, MSG_K_N_CREATERSP_INSTANCEUID),
    FLAGGED(MSG_NCreateRsp, ERROR_COMMENT, LO, errorComment, MSG_K_N_CREATERSP_ERRORCOMMENT),
    FLAGGED(MSG_NCreateRsp, ERROR_ID, US, errorID, MSG_K_N_CREATERSP_ERRORID)};

// N-DELETE
constexpr Field deleteRq[] = {
    FIELD(MSG_NDeleteRq, REQUESTED_CLASS_UID, UI, requestedClassUID), CMD,
    FIELD(MSG_NDeleteRq, MESSAGE_ID, US, messageID),
    FIELD(MSG_NDeleteRq, DATA_SET_TYPE, US, dataSetType),
    FIELD(MSG_NDeleteRq, REQUESTED_INSTANCE_UID, UI, requestedInstanceUID)};
// Same shape as the N-ACTION and N-CREATE responses, but with offsets from its own record.
constexpr Field deleteRsp[] = {
    CMD, FIELD(MSG_NDeleteRsp, MESSAGE_ID_RESPONDED_TO, US, messageIDRespondedTo),
    FIELD(MSG_NDeleteRsp, DATA_SET_TYPE, US, dataSetType),
    FIELD(MSG_NDeleteRsp, STATUS, US, status)};
constexpr Field deleteRspCond[] = {
    FLAGGED(MSG_NDeleteRsp, CLASS_UID, UI, classUID, MSG_K_N_DELETERSP_CLASSUID),
    FLAGGED(MSG_NDeleteRsp, INSTANCE_UID, UI, instanceUID, MSG_K_N_DELETERSP_INSTANCEUID),
    FLAGGED(MSG_NDeleteRsp, ERROR_COMMENT, LO, errorComment, MSG_K_N_DELETERSP_ERRORCOMMENT),
    FLAGGED(MSG_NDeleteRsp, ERROR_ID, US, errorID, MSG_K_N_DELETERSP_ERRORID)};

// An item of a referenced-SOP sequence: no Command Field.
constexpr Field referencedSop[] = {
    FIELD(MSG_ReferencedSop, REFERENCED_CLASS_UID, UI, classUID),
    FIELD(MSG_ReferencedSop, REFERENCED_INSTANCE_UID, UI, instanceUID)};

#undef FIELD
#undef FLAGGED

// For kinds without conditional elements; loops over it do nothing, so no reader needs a special
// case.
constexpr std::span<const Field> NONE{};

// R must be the record the row is for, because recordSize comes from it and decides how many bytes
// are allocated and copied. The field lists are not tied to R by the compiler: a list built from
// another record is right only if the layouts agree. The spans do not own their fields, so the
// arrays must outlive the row.
template <class R>
constexpr TypeRow row(MSG_Type type, uint16_t command, std::span<const Field> always,
                      std::span<const Field> conditional) {
    // The list and offending parts start as absent. Zero offsets mean nothing by themselves;
    // attributeList and offendingBit tell whether they apply.
    return TypeRow{.type = type,
                   .command = command,
                   .always = always,
                   .conditional = conditional,
                   .recordSize = sizeof(R),
                   .attributeList = false,
                   .attributeBit = 0,
                   .attributeListOffset = 0,
                   .attributeCountOffset = 0,
                   .offendingBit = 0,
                   .offendingOffset = 0,
                   .offendingCountOffset = 0};
}

// Rows whose kind also carries (0000,1005), the attribute identifier list.
template <class R>
constexpr TypeRow rowWithList(MSG_Type type, uint16_t command, std::span<const Field> always,
                              std::span<const Field> conditional, uint32_t bit) {
    // R must have attributeList and attributeCount members, or the row does not compile.
    TypeRow r = row<R>(type, command, always, conditional);
    // Set apart from the bit because the bit may be 0: N-GET requests carry a list but pass no
    // flag for it.
    r.attributeList = true;
    r.attributeBit = bit;
    r.attributeListOffset = offsetof(R, attributeList);
    r.attributeCountOffset = offsetof(R, attributeCount);
    return r;
}

// Response rows whose kind may name its Offending Elements (0000,0901).
template <class R>
constexpr TypeRow rowWithOffending(MSG_Type type, uint16_t command, std::span<const Field> always,
                                   std::span<const Field> conditional, uint32_t bit) {
    // Here the bit itself marks the feature, so it must not be 0; tableFits skips the offending
    // checks for a row whose bit is 0.
    TypeRow r = row<R>(type, command, always, conditional);
    r.offendingBit = bit;
    r.offendingOffset = offsetof(R, offendingElements);
    r.offendingCountOffset = offsetof(R, offendingElementCount);
    return r;
}

// One row per kind, and lookups take the first match, so types and commands must not repeat. Kinds
// that share lists still differ in type, command and record: C-GET requests use findRq with
// MSG_CGetRq. The referenced SOP row has MSG_CMD_NONE since it is never a command by itself;
// MSG_ParseCommandBytes turns such a row down.
constexpr TypeRow TABLE[] = {
    row<MSG_CEchoRq>(MSG_TYPE_C_ECHO_RQ, MSG_CMD_C_ECHO_RQ, echoRq, NONE),
    row<MSG_CEchoRsp>(MSG_TYPE_C_ECHO_RSP, MSG_CMD_C_ECHO_RSP, echoRsp, echoRspCond),
    row<MSG_CFindRq>(MSG_TYPE_C_FIND_RQ, MSG_CMD_C_FIND_RQ, findRq, NONE),
    rowWithOffending<MSG_CFindRsp>(MSG_TYPE_C_FIND_RSP, MSG_CMD_C_FIND_RSP, findRsp, findRspCond,
                                   MSG_K_C_FINDRSP_OFFENDINGELEMENT),
    row<MSG_CGetRq>(MSG_TYPE_C_GET_RQ, MSG_CMD_C_GET_RQ, findRq, NONE),
    rowWithOffending<MSG_CGetRsp>(MSG_TYPE_C_GET_RSP, MSG_CMD_C_GET_RSP, moveRsp, moveRspCond,
                                  MSG_K_C_MOVE_OFFENDINGELEMENT),
    row<MSG_CMoveRq>(MSG_TYPE_C_MOVE_RQ, MSG_CMD_C_MOVE_RQ, moveRq, NONE),
    rowWithOffending<MSG_CMoveRsp>(MSG_TYPE_C_MOVE_RSP, MSG_CMD_C_MOVE_RSP, moveRsp, moveRspCond,
                                   MSG_K_C_MOVE_OFFENDINGELEMENT),
    row<MSG_CStoreRq>(MSG_TYPE_C_STORE_RQ, MSG_CMD_C_STORE_RQ, storeRq, storeRqCond),
    rowWithOffending<MSG_CStoreRsp>(MSG_TYPE_C_STORE_RSP, MSG_CMD_C_STORE_RSP, storeRsp,
                                    storeRspCond, MSG_K_C_STORERSP_OFFENDINGELEMENT),
    row<MSG_CCancelRq>(MSG_TYPE_C_CANCEL_RQ, MSG_CMD_C_CANCEL_RQ, cancelRq, NONE),
    row<MSG_NEventReportRq>(MSG_TYPE_N_EVENT_REPORT_RQ, MSG_CMD_N_EVENT_REPORT_RQ, eventRq, NONE),
    row<MSG_NEventReportRsp>(MSG_TYPE_N_EVENT_REPORT_RSP, MSG_CMD_N_EVENT_REPORT_RSP, eventRsp,
                             eventRspCond),
    rowWithList<MSG_NGetRq>(MSG_TYPE_N_GET_RQ, MSG_CMD_N_GET_RQ, getRq, NONE, 0),
    rowWithList<MSG_NGetRsp>(MSG_TYPE_N_GET_RSP, MSG_CMD_N_GET_RSP, getRsp, getRspCond,
                             MSG_K_N_GETRSP_ATTRIBUTELIST),
    row<MSG_NSetRq>(MSG_TYPE_N_SET_RQ, MSG_CMD_N_SET_RQ, setRq, NONE),
    rowWithList<MSG_NSetRsp>(MSG_TYPE_N_SET_RSP, MSG_CMD_N_SET_RSP, getRsp, getRspCond,
                             MSG_K_N_GETRSP_ATTRIBUTELIST),
    row<MSG_NActionRq>(MSG_TYPE_N_ACTION_RQ, MSG_CMD_N_ACTION_RQ, actionRq, NONE),
    row<MSG_NActionRsp>(MSG_TYPE_N_ACTION_RSP, MSG_CMD_N_ACTION_RSP, actionRsp, actionRspCond),
    row<MSG_NCreateRq>(MSG_TYPE_N_CREATE_RQ, MSG_CMD_N_CREATE_RQ, createRq, createRqCond),
    rowWithList<MSG_NCreateRsp>(MSG_TYPE_N_CREATE_RSP, MSG_CMD_N_CREATE_RSP, createRsp,
                                createRspCond, MSG_K_N_CREATERSP_ATTRIBUTELIST),
    row<MSG_NDeleteRq>(MSG_TYPE_N_DELETE_RQ, MSG_CMD_N_DELETE_RQ, deleteRq, NONE),
    row<MSG_NDeleteRsp>(MSG_TYPE_N_DELETE_RSP, MSG_CMD_N_DELETE_RSP, deleteRsp, deleteRspCond),
    row<MSG_ReferencedSop>(MSG_TYPE_REFERENCED_SOP, MSG_CMD_NONE, referencedSop, NONE),
};

// Checks that each record fits a scratch buffer of MAX_RECORD_SIZE bytes and that each field stays
// inside its record. It does not compare member layouts, so lists shared by two records need care
// when either record changes.
constexpr bool tableFits() {
    for (const TypeRow& r : TABLE) {
        if (r.recordSize > MAX_RECORD_SIZE || r.always.size() > MAX_FIELDS ||
            r.conditional.size() > MAX_FIELDS)
            return false;
        // The Command Field entry is left out, as its offset is a marker and would make the sum
        // meaningless.
        for (const Field& f : r.always)
            if (f.offset != COMMAND_WORD && f.offset + f.size > r.recordSize) return false;
        // A conditional field with bit 0 could be stored but never reported as present, so it is
        // refused.
        for (const Field& f : r.conditional)
            if (f.offset + f.size > r.recordSize || f.bit == 0) return false;
        // The offending bit lives in the same flag word as the conditional bits; if two were
        // equal, one element would seem to announce the other.
        if (r.offendingBit != 0) {
            for (const Field& f : r.conditional)
                if (f.bit == r.offendingBit) return false;
            // Space for the greatest number of tags is required, not just for one, and the count
            // must lie inside the record too.
            if (r.offendingOffset + MSG_OFFENDING_ELEMENTS_MAX * sizeof(DCM_Tag) > r.recordSize ||
                r.offendingCountOffset + sizeof(uint32_t) > r.recordSize)
                return false;
        }
    }
    return true;
}
// A bad row stops the build, so code that fills records needs no bounds check on field offsets at
// run time.
static_assert(tableFits(), "type table rows must fit the scratch buffers");

} // namespace

// The span points at static storage and stays valid for the whole run.
std::span<const TypeRow> typeTable() {
    return TABLE;
}

// Null when no row has the type, so callers must check. A found row is never to be freed.
const TypeRow* findByType(MSG_Type type) {
    for (const TypeRow& r : TABLE)
        if (r.type == type) return &r;
    return nullptr;
}

// MSG_CMD_NONE finds the referenced SOP row instead of null. A caller that wants only real
// commands must also test row->command, as MSG_ParseCommandBytes does.
const TypeRow* findByCommand(uint16_t command) {
    for (const TypeRow& r : TABLE)
        if (r.command == command) return &r;
    return nullptr;
}

// Reads the type from the first bytes of a record, so every record must begin with it. The pointer
// must not be null and must have at least sizeof(MSG_Type) readable bytes.
MSG_Type recordType(const void* message) {
    MSG_Type type;
    // Copying works for any alignment and without knowing the record's real type.
    std::memcpy(&type, message, sizeof type);
    return type;
}

} // namespace msgprv

// An unknown command gives MSG_TYPE_ANY, which here means that no kind was found. MSG_CMD_NONE
// gives the referenced SOP type, because that row is in the table.
MSG_Type MSG_CommandType(uint16_t command) {
    const msgprv::TypeRow* row = msgprv::findByCommand(command);
    return row != nullptr ? row->type : MSG_TYPE_ANY;
}
