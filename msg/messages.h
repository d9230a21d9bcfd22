// DIMSE command messages: one plain record per message kind, converted to
// and from group 0000 command objects, plus the DIMSE status table.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cond/condition.h"
#include "dcm/dcm.h"

// Message kinds. 8 and 9 are unassigned; MSG_TYPE_ANY only appears in the
// status table.
enum MSG_Type : uint32_t {
    MSG_TYPE_C_ECHO_RQ = 0,
    MSG_TYPE_C_ECHO_RSP = 1,
    MSG_TYPE_C_FIND_RQ = 2,
    MSG_TYPE_C_FIND_RSP = 3,
    MSG_TYPE_C_GET_RQ = 4,
    MSG_TYPE_C_GET_RSP = 5,
    MSG_TYPE_C_MOVE_RQ = 6,
    MSG_TYPE_C_MOVE_RSP = 7,
    MSG_TYPE_C_STORE_RQ = 10,
    MSG_TYPE_C_STORE_RSP = 11,
    MSG_TYPE_C_CANCEL_RQ = 12,
    MSG_TYPE_N_EVENT_REPORT_RQ = 13,
    MSG_TYPE_N_EVENT_REPORT_RSP = 14,
    MSG_TYPE_N_GET_RQ = 15,
    MSG_TYPE_N_GET_RSP = 16,
    MSG_TYPE_N_SET_RQ = 17,
    MSG_TYPE_N_SET_RSP = 18,
    MSG_TYPE_N_ACTION_RQ = 19,
    MSG_TYPE_N_ACTION_RSP = 20,
    MSG_TYPE_N_CREATE_RQ = 21,
    MSG_TYPE_N_CREATE_RSP = 22,
    MSG_TYPE_N_DELETE_RQ = 23,
    MSG_TYPE_N_DELETE_RSP = 24,
    MSG_TYPE_REFERENCED_SOP = 25,
    MSG_TYPE_ANY = 26,
};

// Field sizes, terminator included.
inline constexpr int MSG_UID_SIZE = 65;
inline constexpr int MSG_AE_SIZE = 20;
inline constexpr int MSG_COMMENT_SIZE = 65;

// Offending Element (0000,0901, AT, VM 1-n): the attributes a C-STORE,
// C-FIND, C-GET or C-MOVE failure names. A record holds the first
// MSG_OFFENDING_ELEMENTS_MAX tags, offendingElementCount of them in use.
inline constexpr int MSG_OFFENDING_ELEMENTS_MAX = 8;

// Data Set Type values.
inline constexpr uint16_t MSG_DATASET_NONE = 0x0101;
inline constexpr uint16_t MSG_DATASET_PRESENT = 0x0102;

// Command Field (0000,0100) values; responses are the request's value with
// bit 15 set. The referenced SOP kind writes none.
inline constexpr uint16_t MSG_CMD_C_STORE_RQ = 0x0001;
inline constexpr uint16_t MSG_CMD_C_STORE_RSP = 0x8001;
inline constexpr uint16_t MSG_CMD_C_GET_RQ = 0x0010;
inline constexpr uint16_t MSG_CMD_C_GET_RSP = 0x8010;
inline constexpr uint16_t MSG_CMD_C_FIND_RQ = 0x0020;
inline constexpr uint16_t MSG_CMD_C_FIND_RSP = 0x8020;
inline constexpr uint16_t MSG_CMD_C_MOVE_RQ = 0x0021;
inline constexpr uint16_t MSG_CMD_C_MOVE_RSP = 0x8021;
inline constexpr uint16_t MSG_CMD_C_ECHO_RQ = 0x0030;
inline constexpr uint16_t MSG_CMD_C_ECHO_RSP = 0x8030;
inline constexpr uint16_t MSG_CMD_N_EVENT_REPORT_RQ = 0x0100;
inline constexpr uint16_t MSG_CMD_N_EVENT_REPORT_RSP = 0x8100;
inline constexpr uint16_t MSG_CMD_N_GET_RQ = 0x0110;
inline constexpr uint16_t MSG_CMD_N_GET_RSP = 0x8110;
inline constexpr uint16_t MSG_CMD_N_SET_RQ = 0x0120;
inline constexpr uint16_t MSG_CMD_N_SET_RSP = 0x8120;
inline constexpr uint16_t MSG_CMD_N_ACTION_RQ = 0x0130;
inline constexpr uint16_t MSG_CMD_N_ACTION_RSP = 0x8130;
inline constexpr uint16_t MSG_CMD_N_CREATE_RQ = 0x0140;
inline constexpr uint16_t MSG_CMD_N_CREATE_RSP = 0x8140;
inline constexpr uint16_t MSG_CMD_N_DELETE_RQ = 0x0150;
inline constexpr uint16_t MSG_CMD_N_DELETE_RSP = 0x8150;
inline constexpr uint16_t MSG_CMD_C_CANCEL_RQ = 0x0FFF;
inline constexpr uint16_t MSG_CMD_NONE = 0x0000; // the referenced SOP kind

// DIMSE status codes that the services write or test by name.
inline constexpr uint16_t MSG_DIMSE_SUCCESS = 0x0000;
inline constexpr uint16_t MSG_DIMSE_PENDING = 0xFF00;
inline constexpr uint16_t MSG_DIMSE_PENDING_OPTIONAL_KEYS = 0xFF01; // some keys unsupported
inline constexpr uint16_t MSG_DIMSE_CANCEL = 0xFE00;
inline constexpr uint16_t MSG_DIMSE_OUT_OF_RESOURCES = 0xA700;
inline constexpr uint16_t MSG_DIMSE_OUT_OF_RESOURCES_MATCHES = 0xA701;
inline constexpr uint16_t MSG_DIMSE_OUT_OF_RESOURCES_SUBOPERATIONS = 0xA702;
inline constexpr uint16_t MSG_DIMSE_SOP_CLASS_NOT_SUPPORTED = 0xA800;
inline constexpr uint16_t MSG_DIMSE_MOVE_DESTINATION_UNKNOWN = 0xA801;
inline constexpr uint16_t MSG_DIMSE_IDENTIFIER_DOES_NOT_MATCH = 0xA900;
inline constexpr uint16_t MSG_DIMSE_UNABLE_TO_PROCESS = 0xC000;
inline constexpr uint16_t MSG_DIMSE_SUBOPERATIONS_FAILED = 0xB000; // complete, some failed
// What an acceptor's response holds before its callback sets a status.
inline constexpr uint16_t MSG_DIMSE_NOT_SET = 0xFFFF;

// The two words every record begins with.
struct MSG_Header {
    MSG_Type type;
    uint32_t conditionalFields;
};

struct MSG_CEchoRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    char classUID[MSG_UID_SIZE];
};

inline constexpr uint32_t MSG_K_C_ECHORSP_CLASSUID = 0x0001;
struct MSG_CEchoRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    char classUID[MSG_UID_SIZE];
};

inline constexpr uint32_t MSG_K_C_STORE_MOVEMESSAGEID = 0x0001;
inline constexpr uint32_t MSG_K_C_STORE_MOVEAETITLE = 0x0002;
struct MSG_CStoreRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t priority;
    uint16_t moveMessageID;
    // Left to a C-STORE service; the codec never touches them.
    char* fileName;
    DCM_Object dataSet;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
    char moveAETitle[MSG_AE_SIZE];
};

inline constexpr uint32_t MSG_K_C_STORERSP_CLASSUID = 0x0001;
inline constexpr uint32_t MSG_K_C_STORERSP_INSTANCEUID = 0x0002;
inline constexpr uint32_t MSG_K_C_STORERSP_ERRORCOMMENT = 0x0004;
inline constexpr uint32_t MSG_K_C_STORERSP_OFFENDINGELEMENT = 0x0008;
struct MSG_CStoreRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
    char errorComment[MSG_COMMENT_SIZE];
    DCM_Tag offendingElements[MSG_OFFENDING_ELEMENTS_MAX];
    uint32_t offendingElementCount;
};

struct MSG_CFindRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t priority;
    DCM_Object identifier;
    char classUID[MSG_UID_SIZE];
};
using MSG_CGetRq = MSG_CFindRq;

inline constexpr uint32_t MSG_K_C_FINDRSP_CLASSUID = 0x0001;
inline constexpr uint32_t MSG_K_C_FINDRSP_ERRORCOMMENT = 0x0002;
inline constexpr uint32_t MSG_K_C_FINDRSP_OFFENDINGELEMENT = 0x0004;
struct MSG_CFindRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    DCM_Object identifier;
    char classUID[MSG_UID_SIZE];
    char errorComment[MSG_COMMENT_SIZE];
    DCM_Tag offendingElements[MSG_OFFENDING_ELEMENTS_MAX];
    uint32_t offendingElementCount;
};

struct MSG_CMoveRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t priority;
    char moveDestination[MSG_AE_SIZE];
    DCM_Object identifier;
    char classUID[MSG_UID_SIZE];
};

inline constexpr uint32_t MSG_K_C_MOVE_REMAINING = 0x0010;
inline constexpr uint32_t MSG_K_C_MOVE_COMPLETED = 0x0020;
inline constexpr uint32_t MSG_K_C_MOVE_FAILED = 0x0040;
inline constexpr uint32_t MSG_K_C_MOVE_WARNING = 0x0080;
inline constexpr uint32_t MSG_K_C_MOVE_CLASSUID = 0x0100;
inline constexpr uint32_t MSG_K_C_MOVE_ERRORCOMMENT = 0x0200;
inline constexpr uint32_t MSG_K_C_MOVE_OFFENDINGELEMENT = 0x0400;
struct MSG_CMoveRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    uint16_t remainingSubOperations;
    uint16_t completedSubOperations;
    uint16_t failedSubOperations;
    uint16_t warningSubOperations;
    DCM_Object dataSet;
    char classUID[MSG_UID_SIZE];
    char errorComment[MSG_COMMENT_SIZE];
    DCM_Tag offendingElements[MSG_OFFENDING_ELEMENTS_MAX];
    uint32_t offendingElementCount;
};
using MSG_CGetRsp = MSG_CMoveRsp;

struct MSG_CCancelRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
};

struct MSG_NEventReportRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t eventTypeID;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
    DCM_Object dataSet;
};

inline constexpr uint32_t MSG_K_N_EVENTREPORTRSP_EVENTTYPEID = 0x0001;
inline constexpr uint32_t MSG_K_N_EVENTREPORTRSP_EVENTREPLY = 0x0002;
inline constexpr uint32_t MSG_K_N_EVENTREPORTRSP_REQUESTEDCLASSUID = 0x0004;
inline constexpr uint32_t MSG_K_N_EVENTREPORTRSP_REQUESTEDINSTANCEUID = 0x0008;
inline constexpr uint32_t MSG_K_N_EVENTREPORTRSP_ERRORCOMMENT = 0x0010;
inline constexpr uint32_t MSG_K_N_EVENTREPORTRSP_ERRORID = 0x0020;
struct MSG_NEventReportRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    uint16_t eventTypeID;
    DCM_Object dataSet;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE]; // printed, but not carried by the codec
    char requestedClassUID[MSG_UID_SIZE];
    char requestedInstanceUID[MSG_UID_SIZE];
    char errorComment[MSG_COMMENT_SIZE];
    uint16_t errorID;
};

struct MSG_NGetRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    char requestedClassUID[MSG_UID_SIZE];
    char requestedInstanceUID[MSG_UID_SIZE];
    DCM_Tag* attributeList;
    uint32_t attributeCount;
};

inline constexpr uint32_t MSG_K_N_GETRSP_ATTRIBUTELIST = 0x0001;
inline constexpr uint32_t MSG_K_N_GETRSP_REQUESTEDCLASSUID = 0x0002;
inline constexpr uint32_t MSG_K_N_GETRSP_REQUESTEDINSTANCEUID = 0x0004;
inline constexpr uint32_t MSG_K_N_GETRSP_ERRORCOMMENT = 0x0008;
inline constexpr uint32_t MSG_K_N_GETRSP_ERRORID = 0x0010;
struct MSG_NGetRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
    DCM_Object dataSet;
    DCM_Tag* attributeList;
    uint32_t attributeCount;
    char requestedClassUID[MSG_UID_SIZE];
    char requestedInstanceUID[MSG_UID_SIZE];
    char errorComment[MSG_COMMENT_SIZE];
    uint16_t errorID;
};
using MSG_NSetRsp = MSG_NGetRsp;

struct MSG_NSetRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    DCM_Object dataSet;
    char requestedClassUID[MSG_UID_SIZE];
    char requestedInstanceUID[MSG_UID_SIZE];
};

struct MSG_NActionRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    uint16_t actionTypeID;
    DCM_Object dataSet;
    char requestedClassUID[MSG_UID_SIZE];
    char requestedInstanceUID[MSG_UID_SIZE];
};

inline constexpr uint32_t MSG_K_N_ACTIONRSP_ACTIONREPLY = 0x0001;
inline constexpr uint32_t MSG_K_N_ACTIONRSP_ERRORCOMMENT = 0x0008;
inline constexpr uint32_t MSG_K_N_ACTIONRSP_ERRORID = 0x0010;
inline constexpr uint32_t MSG_K_N_ACTIONRSP_ACTIONTYPEID = 0x0020;
inline constexpr uint32_t MSG_K_N_ACTIONRSP_CLASSUID = 0x0040;
inline constexpr uint32_t MSG_K_N_ACTIONRSP_INSTANCEUID = 0x0080;
struct MSG_NActionRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    uint16_t actionTypeID;
    DCM_Object dataSet;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
    char errorComment[MSG_COMMENT_SIZE];
    uint16_t errorID;
};

inline constexpr uint32_t MSG_K_N_CREATERQ_INSTANCEUID = 0x0001;
struct MSG_NCreateRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    DCM_Object dataSet;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
};

inline constexpr uint32_t MSG_K_N_CREATERSP_ATTRIBUTELIST = 0x0001;
inline constexpr uint32_t MSG_K_N_CREATERSP_ERRORCOMMENT = 0x0008;
inline constexpr uint32_t MSG_K_N_CREATERSP_ERRORID = 0x0010;
inline constexpr uint32_t MSG_K_N_CREATERSP_CLASSUID = 0x0040;
inline constexpr uint32_t MSG_K_N_CREATERSP_INSTANCEUID = 0x0080;
struct MSG_NCreateRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    DCM_Object dataSet;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
    DCM_Tag* attributeList;
    uint32_t attributeCount;
    char errorComment[MSG_COMMENT_SIZE];
    uint16_t errorID;
};

struct MSG_NDeleteRq {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageID;
    uint16_t dataSetType;
    char requestedClassUID[MSG_UID_SIZE];
    char requestedInstanceUID[MSG_UID_SIZE];
};

inline constexpr uint32_t MSG_K_N_DELETERSP_ERRORCOMMENT = 0x0004;
inline constexpr uint32_t MSG_K_N_DELETERSP_ERRORID = 0x0008;
inline constexpr uint32_t MSG_K_N_DELETERSP_CLASSUID = 0x0010;
inline constexpr uint32_t MSG_K_N_DELETERSP_INSTANCEUID = 0x0020;
struct MSG_NDeleteRsp {
    MSG_Type type;
    uint32_t conditionalFields;
    uint16_t messageIDRespondedTo;
    uint16_t dataSetType;
    uint16_t status;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
    char errorComment[MSG_COMMENT_SIZE];
    uint16_t errorID;
};

// An item of a referenced-SOP sequence, carried in (0008,1150)/(0008,1155).
struct MSG_ReferencedSop {
    MSG_Type type;
    uint32_t conditionalFields;
    char classUID[MSG_UID_SIZE];
    char instanceUID[MSG_UID_SIZE];
};

// Status categories.
inline constexpr int32_t MSG_STATUS_SUCCESS = 0;
inline constexpr int32_t MSG_STATUS_PENDING = 1;
inline constexpr int32_t MSG_STATUS_CANCEL = 2;
inline constexpr int32_t MSG_STATUS_WARNING = 3;
inline constexpr int32_t MSG_STATUS_FAILURE = 4;
inline constexpr int32_t MSG_STATUS_REFUSED = 5;

inline constexpr int MSG_STATUS_DESCRIPTION_SIZE = 64;
struct MSG_StatusDescription {
    uint16_t code;
    uint16_t mask;
    MSG_Type type;
    int32_t category;
    char description[MSG_STATUS_DESCRIPTION_SIZE];
};

// Conditions (MSG_NORMAL is in cond/condition.h).
inline constexpr CONDITION MSG_PARSE_FAILED = 0x000200A2;
inline constexpr CONDITION MSG_ZERO_LENGTH_CLASS_UID = 0x000300A2;
inline constexpr CONDITION MSG_ZERO_LENGTH_INSTANCE_UID = 0x000400A2;
inline constexpr CONDITION MSG_ILLEGAL_MESSAGE_TYPE = 0x000500A2;
inline constexpr CONDITION MSG_COMMAND_MISSING = 0x000600A2;
inline constexpr CONDITION MSG_UNSUPPORTED_COMMAND = 0x000700A2;
inline constexpr CONDITION MSG_MALLOC_FAILED = 0x000900A2;
inline constexpr CONDITION MSG_OBJECT_ACCESS_FAILED = 0x000A00A2;
inline constexpr CONDITION MSG_OBJECT_CREATE_FAILED = 0x000B00A2;
inline constexpr CONDITION MSG_OBJECT_MODIFY_FAILED = 0x000C00A2;
inline constexpr CONDITION MSG_LIST_FAILURE = 0x000D00A2;
inline constexpr CONDITION MSG_STATUS_NOT_FOUND = 0x000E00A2;
inline constexpr CONDITION MSG_MUTEX_FAILED = 0x000F00A2;
// Returned, never pushed, by MSG_ParseCommandBytes.
inline constexpr CONDITION MSG_UNUSUAL_COMMAND = 0x001000A2;

// Format text of a MSG condition, or null.
const char* MSG_Message(CONDITION cond);

// Writes a new command object for the record (any kind, by its type) into
// *object. After a failure the object may still be there; the caller closes it.
CONDITION MSG_BuildCommand(const void* message, DCM_Object* object);

// Parses a command object into *message; a null *message gets a record
// allocated with malloc, which the caller releases with MSG_Free (also after
// a failure). An attribute list the parse allocates is the caller's to free().
CONDITION MSG_ParseCommand(DCM_Object* object, void** message);

// Parses a command group received in Implicit VR Little Endian straight from
// its bytes, without a command object, when it has the usual form: group
// 0000 elements only, in ascending order, each of an even length inside the
// bytes, every element of its kind present and each value fitting its
// field, no Offending Element or Attribute Identifier List. Then it gives
// the record DCM_ImportStream and MSG_ParseCommand would give, with
// *command its Command Field, and returns MSG_NORMAL (a null *message gets a
// record as MSG_ParseCommand allocates it). Any other bytes return
// MSG_UNUSUAL_COMMAND with nothing pushed, allocated or written: they are
// for DCM_ImportStream and MSG_ParseCommand. A record that cannot be
// allocated pushes MSG_MALLOC_FAILED as MSG_ParseCommand does (*command is
// then set).
CONDITION MSG_ParseCommandBytes(const unsigned char* bytes, uint32_t length, uint16_t* command,
                                void** message);

// Frees the record only, never its attribute list or data objects.
CONDITION MSG_Free(void** message);

// Frees the attribute list a parse allocated (N-GET-RQ, N-GET-RSP, N-SET-RSP,
// N-CREATE-RSP) and clears the list and its count; other kinds are left as
// they are. For callers that drop a parsed record of any kind: call it
// before MSG_Free.
void MSG_FreeAttributeList(void* message);

CONDITION MSG_StatusLookup(uint16_t status, MSG_Type type, MSG_StatusDescription* description);

// The kind whose Command Field value this is (MSG_TYPE_REFERENCED_SOP for
// MSG_CMD_NONE); MSG_TYPE_ANY when no kind has it.
MSG_Type MSG_CommandType(uint16_t command);

// Prints the record to stream; data sets go to standard output.
void MSG_DumpMessage(const void* message, FILE* stream);

// Typed forms, so callers need no casts to void**.
template <class Record> CONDITION MSG_ParseCommand(DCM_Object* object, Record** message) {
    void* record = *message;
    CONDITION cond = MSG_ParseCommand(object, &record);
    *message = static_cast<Record*>(record);
    return cond;
}

template <class Record> CONDITION MSG_Free(Record** message) {
    void* record = *message;
    CONDITION cond = MSG_Free(&record);
    *message = static_cast<Record*>(record);
    return cond;
}
