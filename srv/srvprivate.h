// Shared between the modules of the service layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <sys/types.h>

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

// The process's own folder for spill files, made on first use under TMPDIR
// (or /tmp) with mode 0700 and removed, with whatever is left in it, when
// the process exits. Null (pushed, naming routine) when it cannot be made.
const char* SRVPRV_SpillFolder(const char* routine);

// A received data set without Pixel Data stays in memory up to this many
// bytes (64 MiB); tests lower it.
extern size_t SRVPRV_spillThreshold;

// Buffers and queue entries come from SRVPRV_malloc and spill files are
// written through SRVPRV_write (malloc and write unless a test swaps in
// ones that fail).
extern void* (*SRVPRV_malloc)(size_t size);
extern ssize_t (*SRVPRV_write)(int fd, const void* bytes, size_t length);
struct SRVPRV_Free {
    void operator()(void* p) const { std::free(p); }
};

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
struct SRVPRV_MessageFree {
    void operator()(void* message) const { SRVPRV_FreeMessage(&message); }
};
// A parsed record owned until it is released or goes out of scope.
using SRVPRV_Message = std::unique_ptr<void, SRVPRV_MessageFree>;

// A data object owned until it is released or goes out of scope.
class SRVPRV_Object {
  public:
    SRVPRV_Object() = default;
    ~SRVPRV_Object() {
        if (object_ != nullptr) DCM_CloseObject(&object_);
    }
    SRVPRV_Object(const SRVPRV_Object&) = delete;
    SRVPRV_Object& operator=(const SRVPRV_Object&) = delete;
    // The handle for the functions that fill, read or close it.
    DCM_Object* handle() { return &object_; }
    DCM_Object release() { return std::exchange(object_, nullptr); }

  private:
    DCM_Object object_ = nullptr;
};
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

// A response the requestor received, with the data set it carried; both
// are let go when it goes out of scope.
template <class Response> class SRVPRV_Received {
  public:
    SRVPRV_Received(Response* response, DCM_Object Response::*data)
        : message_(response), data_(data) {
        response->*data = nullptr;
    }
    ~SRVPRV_Received() {
        if (DCM_Object& object = get()->*data_; object != nullptr) DCM_CloseObject(&object);
    }
    SRVPRV_Received(const SRVPRV_Received&) = delete;
    SRVPRV_Received& operator=(const SRVPRV_Received&) = delete;
    Response* get() const { return static_cast<Response*>(message_.get()); }
    Response* operator->() const { return get(); }
    // The record without its data set, for the caller's copy.
    void copyTo(Response* response) const {
        *response = *get();
        response->*data_ = nullptr;
    }

  private:
    SRVPRV_Message message_;
    DCM_Object Response::*data_;
};

// Entries on the condition stack, and taking it back to that many: for
// failures that are answered to the peer rather than returned.
int SRVPRV_StackDepth();
void SRVPRV_PopTo(int depth);

// Aborts the association; whatever the abort pushes (an association the
// upper layer has already ended refuses it) is taken off the stack again.
void SRVPRV_AbortAssociation(DUL_AssociationHandle* association);
