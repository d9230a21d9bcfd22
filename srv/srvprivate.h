// Shared between the modules of the service layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "srv/srv.h"

// Process-wide trace flag of SRV_Debug.
extern std::atomic<int> SRVPRV_debug;

// Pushes the condition with its text from the SRV table and returns it.
template <class... Args> CONDITION SRVPRV_push(CONDITION cond, Args... args) {
    const char* text = SRV_Message(cond);
    if constexpr (sizeof...(Args) == 0)
        return COND_PushCondition(cond, "%s", text ? text : "");
    else
        return COND_PushCondition(cond, text ? text : "", args...);
}

// How a receive waits for each PDU: mode and timeout go to DUL_ReadPDVs;
// await, when set, runs first whenever no PDV is left to hand out, and any
// result of it but SRV_NORMAL ends the receive with that result.
struct SRVPRV_Wait {
    DUL_BLOCKOPTIONS mode;
    int timeout;
    CONDITION (*await)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

// Next PDV of the association, reading another PDU when the last is used up.
CONDITION SRVPRV_ReadNextPDV(DUL_AssociationHandle* association, DUL_BLOCKOPTIONS mode, int timeout,
                             DUL_Pdv* pdv);
CONDITION SRVPRV_ReadNextPDV(DUL_AssociationHandle* association, const SRVPRV_Wait& wait,
                             DUL_Pdv* pdv);

// SRV_ReceiveCommand without the SOP class check: any known command on any
// context is parsed and handed out (texts name SRV_ReceiveCommand).
CONDITION SRVPRV_ReadCommand(DUL_AssociationHandle* association, const SRVPRV_Wait& wait,
                             uint8_t* contextID, uint16_t* command, MSG_Type* messageType,
                             void** message);
// SRV_ReceiveDataSet with the given wait. complete (may be null) tells
// whether every fragment arrived, so that a failure to decode them leaves
// the association in step.
CONDITION SRVPRV_ReadDataSet(DUL_AssociationHandle* association, const SRVPRV_Wait& wait,
                             const char* directory, DCM_Object* dataSet, bool* complete = nullptr);

// True for the classes of the negotiation table.
bool SRVPRV_SupportedClass(const char* sopClass);

// SRV_SendCommand on a context of any transfer syntax: commands always go
// in Implicit VR Little Endian, whatever the context's data sets use.
CONDITION SRVPRV_SendCommand(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                             DCM_Object* command);

// Largest command accepted on receive, the sum of its fragments.
inline constexpr size_t SRVPRV_COMMAND_LIMIT = 8192;

// True for the DIMSE command values this layer parses.
bool SRVPRV_KnownCommand(uint16_t command);

// Spill file for a received data set: "%s/%-d.%-d" of the directory, the
// process ID and the next file counter; created new (never an existing file
// or a link) and readable by the owner only.
CONDITION createFile(const char* directory, char* name, size_t nameSize, int* fd);

// A command that arrived while a cancel was being polled for.
struct QueuedCommand {
    LST_Node link;
    DUL_AssociationHandle association;
    uint8_t contextID;
    uint16_t command;
    MSG_Type messageType;
    void* message;
};

CONDITION enqueCommand(const QueuedCommand* entry);
// contextID 0 and MSG_TYPE_ANY match any.
CONDITION dequeCommand(DUL_AssociationHandle association, uint8_t contextID, MSG_Type type,
                       QueuedCommand* entry);

// Query/Retrieve Level (0008,0052) of an identifier, CS, up to 48 characters.
inline constexpr DCM_Tag SRVPRV_QUERY_LEVEL = 0x00080052;
inline constexpr size_t SRVPRV_LEVEL_SIZE = 48;
// True for PATIENT, STUDY, SERIES and IMAGE.
bool SRVPRV_KnownLevel(const char* level);

// Builds the record's command and sends it on the context, then the data set
// when there is one. A build failure returns SRV_OBJECT_BUILD_FAILED, pushed
// naming objectType unless that is null; a send failure returns the send's
// condition.
CONDITION SRVPRV_SendMessage(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                             const void* message, DCM_Object* dataSet, const char* objectType,
                             const char* routine);
// SRVPRV_SendMessage for a request: a send failure pushes SRV_REQUEST_FAILED
// naming routine.
CONDITION SRVPRV_SendRequest(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                             const void* message, DCM_Object* dataSet, const char* objectType,
                             const char* routine);
// Frees a parsed message record of any kind.
inline void SRVPRV_FreeMessage(void** message) {
    if (*message == nullptr) return;
    MSG_FreeAttributeList(*message);
    MSG_Free(message);
}
// Sends a C-CANCEL request for the request with messageID; a send failure
// pushes SRV_REQUEST_FAILED naming routine.
CONDITION SRVPRV_SendCancel(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                            uint16_t messageID, const char* routine);
// Closes the identifier a request received and frees the request.
template <class Request> void SRVPRV_FreeRequest(Request** request) {
    if (*request == nullptr) return;
    if ((*request)->identifier != nullptr) DCM_CloseObject(&(*request)->identifier);
    MSG_Free(request);
}
// Reads the level into level (SRVPRV_LEVEL_SIZE + 1 bytes) with
// DCM_GetElementValue and drops one trailing pad space.
CONDITION SRVPRV_GetLevel(DCM_Object* identifier, char* level);
// Status category for the response type; false (pushed) for an unknown status.
bool SRVPRV_Pending(uint16_t status, MSG_Type type, bool* pending);

// Closes the data set the callback saw, copies the response without it to
// response (when not null) and frees the message.
template <class Response>
void SRVPRV_EndResponse(void** message, DCM_Object Response::*data, Response* response) {
    auto* rsp = static_cast<Response*>(*message);
    if (rsp->*data != nullptr) DCM_CloseObject(&(rsp->*data));
    if (response != nullptr) {
        *response = *rsp;
        response->*data = nullptr;
    }
    SRVPRV_FreeMessage(message);
}

// Entries on the condition stack, and taking it back to that many: for
// failures that are answered to the peer rather than returned.
int SRVPRV_StackDepth();
void SRVPRV_PopTo(int depth);

// Aborts the association; whatever the abort pushes (an association the
// upper layer has already ended refuses it) is taken off the stack again.
void SRVPRV_AbortAssociation(DUL_AssociationHandle* association);
