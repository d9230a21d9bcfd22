// The service layer: service class negotiation, commands and data sets as
// presentation data values, and C-FIND and C-MOVE for both sides of an
// association. Only Implicit VR Little Endian is proposed, accepted or sent.
#pragma once

#include <cstdint>

#include "cond/condition.h"
#include "dcm/dcm.h"
#include "dul/dulprotocol.h"
#include "msg/messages.h"

// Conditions (SRV_NORMAL is in cond/condition.h).
inline constexpr CONDITION SRV_UNSUPPORTED_SERVICE = 0x00020082;
inline constexpr CONDITION SRV_NO_TRANSFER_SYNTAX = 0x00030082;
inline constexpr CONDITION SRV_PEER_REQUESTED_RELEASE = 0x00040082;
inline constexpr CONDITION SRV_PEER_ABORTED_ASSOCIATION = 0x00050082;
inline constexpr CONDITION SRV_READ_PDV_FAILED = 0x00060082;
inline constexpr CONDITION SRV_RECEIVE_FAILED = 0x00070082;
inline constexpr CONDITION SRV_OBJECT_TOO_LARGE = 0x00080082;
inline constexpr CONDITION SRV_UNEXPECTED_PC_ID = 0x00090082;
inline constexpr CONDITION SRV_UNEXPECTED_PDV_TYPE = 0x000A0082;
inline constexpr CONDITION SRV_ILLEGAL_ASSOCIATION = 0x000B0082;
inline constexpr CONDITION SRV_SEND_FAILED = 0x000C0082;
inline constexpr CONDITION SRV_NO_SERVICE_IN_ASSOCIATION = 0x000D0082;
inline constexpr CONDITION SRV_FILE_CREATE_FAILED = 0x000E0082;
inline constexpr CONDITION SRV_LIST_FAILURE = 0x000F0082;
inline constexpr CONDITION SRV_MALLOC_FAILED = 0x00100082;
inline constexpr CONDITION SRV_PRESENTATION_CTX_ERROR = 0x00110082;
inline constexpr CONDITION SRV_PARSE_FAILED = 0x00120082;
inline constexpr CONDITION SRV_UNSUPPORTED_COMMAND = 0x00130082;
inline constexpr CONDITION SRV_UNSUPPORTED_TRANSFER_SYNTAX = 0x00140082;
inline constexpr CONDITION SRV_CONTEXT_NOT_ACCEPTED = 0x00150085;
inline constexpr CONDITION SRV_NO_CALLBACK = 0x00160082;
inline constexpr CONDITION SRV_ILLEGAL_PARAMETER = 0x00170082;
inline constexpr CONDITION SRV_OBJECT_BUILD_FAILED = 0x00180082;
inline constexpr CONDITION SRV_REQUEST_FAILED = 0x00190082;
inline constexpr CONDITION SRV_UNEXPECTED_COMMAND = 0x001A0082;
inline constexpr CONDITION SRV_CALLBACK_ABORTED_SERVICE = 0x001B0082;
inline constexpr CONDITION SRV_RESPONSE_FAILED = 0x001C0082;
inline constexpr CONDITION SRV_OBJECT_ACCESS_FAILED = 0x001D0082;
inline constexpr CONDITION SRV_QUERY_LEVEL_MISSING = 0x001E0082;
inline constexpr CONDITION SRV_ILLEGAL_QUERY_LEVEL = 0x001F0082;
inline constexpr CONDITION SRV_SYSTEM_ERROR = 0x00200082;
inline constexpr CONDITION SRV_LIST_CREATE_FAILED = 0x00210082;
inline constexpr CONDITION SRV_SUSPICIOUS_RESPONSE = 0x00220085;
inline constexpr CONDITION SRV_OPERATION_CANCELLED = 0x00230083;
inline constexpr CONDITION SRV_EMPTY_COMMAND_QUEUE = 0x00240083;
inline constexpr CONDITION SRV_NO_MATCHING_COMMAND = 0x00250083;
inline constexpr CONDITION SRV_READ_TIMEOUT = 0x00260083;
inline constexpr CONDITION SRV_PDV_OUT_OF_SEQUENCE = 0x00270082;
inline constexpr CONDITION SRV_RECEIVE_DATASET_FAILED = 0x00280082;
// A requestor waited longer than the response time-out without a byte; the
// association has been aborted.
inline constexpr CONDITION SRV_RESPONSE_TIMEOUT = 0x00290082;
// A response that names another request's message ID or arrives on another
// presentation context; the association has been aborted.
inline constexpr CONDITION SRV_UNEXPECTED_RESPONSE = 0x002A0082;

// The one transfer syntax of this layer.
inline constexpr const char* SRV_IMPLICIT_LITTLE = "1.2.840.10008.1.2";
// The information model allowed to come without a Query/Retrieve Level.
inline constexpr const char* SRV_WORKLIST_FIND = "1.2.840.10008.5.1.4.31";

// Format text of an SRV condition, or null.
const char* SRV_Message(CONDITION cond);
// Non-zero switches the receive and acceptor traces on.
void SRV_Debug(int flag);

// ---------------------------------------------------------------------------
// Limits of a requestor's wait

// The longest silence (no byte from the peer) a requestor accepts while it
// waits for a response, also for the final one after a C-CANCEL; process-wide,
// 30 seconds unless set (0 or less: the default). An acceptor waits as long
// for the data set that follows a request. On expiry the association is
// aborted and SRV_RESPONSE_TIMEOUT returned.
void SRV_SetResponseTimeout(int seconds);
int SRV_ResponseTimeout(void);

// Asked at least every 200 ms while a requestor of this thread waits for a
// response, and between responses; non-zero stops the request: one C-CANCEL
// goes out, the responses are read to the final one (not shown to the
// callback) and the request returns SRV_OPERATION_CANCELLED with the
// association usable. C-ECHO has no cancel: a stop aborts the association.
// Per thread; a null check turns it off.
using SRV_StopCheck = int (*)(void* ctx);
void SRV_SetStopCheck(SRV_StopCheck check, void* ctx);

// ---------------------------------------------------------------------------
// Negotiation

// Proposes the class (once per parameter record) under the next odd
// context ID with Implicit VR Little Endian.
CONDITION SRV_RequestServiceClass(const char* sopClass, int proposedRole,
                                  DUL_AssociationParameters* params);
// The same for a class missing from the supported table.
CONDITION SRV_RequestAnyServiceClass(const char* sopClass, int proposedRole,
                                     DUL_AssociationParameters* params);
// Answers one proposed context in params->acceptedContexts; a refusal is
// answered there too and returns SRV_CONTEXT_NOT_ACCEPTED.
CONDITION SRV_AcceptServiceClass(const DUL_PresentationContext* requested, int acceptedRole,
                                 DUL_AssociationParameters* params);
CONDITION SRV_RejectServiceClass(const DUL_PresentationContext* requested, uint8_t result,
                                 DUL_AssociationParameters* params);
// The next message ID of the process (1 first).
uint16_t SRV_MessageIDOut(void);
// SRV_NORMAL when the command is allowed on the SOP class of the accepted
// context with that ID; SRV_UNSUPPORTED_COMMAND (not pushed) otherwise.
CONDITION SRV_ValidateCommand(const DUL_AssociationParameters* params, uint8_t contextID,
                              uint16_t command);
// The accepted context (result 0) for the abstract syntax, or null.
DUL_PresentationContext* SRVPRV_PresentationContext(const DUL_AssociationParameters* params,
                                                    const char* abstractSyntax);

// ---------------------------------------------------------------------------
// Commands and data sets as PDVs

// Progress of a data set send: bytes sent so far, total size, context. A
// result whose severity is not 1 stops the send.
using SRV_ProgressCallback = CONDITION (*)(uint32_t bytesSent, uint32_t totalBytes, void* ctx);

CONDITION SRV_SendCommand(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                          DCM_Object* command);
// unused: callers pass 0.
CONDITION SRV_SendDataSet(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                          DCM_Object* dataSet, SRV_ProgressCallback progress, void* progressCtx,
                          unsigned long unused);
// Reads one command, checks it against the context's SOP class and parses
// it into a malloc'ed record (*message; the caller frees it with MSG_Free).
// command may be null. Time-outs, releases and aborts come back unchanged.
CONDITION SRV_ReceiveCommand(DUL_AssociationHandle* association,
                             const DUL_AssociationParameters* params, DUL_BLOCKOPTIONS mode,
                             int timeout, uint8_t* contextID, uint16_t* command,
                             MSG_Type* messageType, void** message);
// Reads one data set into a new object. One that may hold Pixel Data, or
// that grows past 64 MiB, goes through a spill file "<directory>/<pid>.<n>"
// that is deleted when the object is closed; a null or empty directory means
// the process's private spill folder (mode 0700 under TMPDIR or /tmp,
// removed at exit), never the working directory. Every directory argument of
// the functions below means the same.
CONDITION SRV_ReceiveDataSet(DUL_AssociationHandle* association, const DUL_PresentationContext* ctx,
                             DUL_BLOCKOPTIONS mode, int timeout, const char* directory,
                             DCM_Object* dataSet);
// SRV_NORMAL with a C-CANCEL request for the context; any other command
// that arrives is queued (SRV_NO_MATCHING_COMMAND). With DUL_TIMED and
// time-out 0 it is a poll (SRV_READ_TIMEOUT when nothing waits).
CONDITION SRV_TestForCancel(DUL_AssociationHandle* association, DUL_BLOCKOPTIONS mode, int timeout,
                            uint8_t contextID, uint16_t* command, MSG_Type* messageType,
                            void** message);

// ---------------------------------------------------------------------------
// C-FIND and C-MOVE

// Called once per response (requestor) or per response to send (acceptor)
// with the request, the response, the response count, the abstract syntax of
// the context, the query level and the caller's context. SRV_NORMAL goes
// on; SRV_OPERATION_CANCELLED from a requestor callback sends a C-CANCEL;
// anything else stops. An acceptor call with count 0 reports a peer cancel.
using SRV_CFindCallback = CONDITION (*)(MSG_CFindRq* request, MSG_CFindRsp* response, int count,
                                        const char* abstractSyntax, const char* queryLevel,
                                        void* ctx);
using SRV_CMoveCallback = CONDITION (*)(MSG_CMoveRq* request, MSG_CMoveRsp* response, int count,
                                        const char* abstractSyntax, const char* queryLevel,
                                        void* ctx);

// Requestor: sends the request and its identifier and reads responses to
// the final one. response (may be null) receives a copy of the last one,
// without its identifier or data set. A callback result other than
// SRV_NORMAL or SRV_OPERATION_CANCELLED ends the callback calls: a C-CANCEL
// goes out and the rest is read to the final response, then SRV_NORMAL is
// returned. Each response must answer the request's message ID on its
// context. Once the request has gone out, a failure (time-out, a response
// that is not ours, unreadable bytes) aborts the association, so it is
// never left with responses in flight.
CONDITION SRV_CFindRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CFindRq* request, MSG_CFindRsp* response, SRV_CFindCallback callback,
                           void* callbackCtx, const char* directory);
CONDITION SRV_CMoveRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CMoveRq* request, MSG_CMoveRsp* response, SRV_CMoveCallback callback,
                           void* callbackCtx, const char* directory);

// Acceptor: receives the identifier of a request that SRV_ReceiveCommand
// delivered, then sends one response per callback call, polling for a
// C-CANCEL in between. *request (with its identifier) is freed and nulled
// before return. The find response's identifier is made and closed here; the
// move response's dataSet is made here and left to the caller to close.
CONDITION SRV_CFindResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            MSG_CFindRq** request, MSG_CFindRsp* response,
                            SRV_CFindCallback callback, void* callbackCtx, const char* directory);
CONDITION SRV_CMoveResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            MSG_CMoveRq** request, MSG_CMoveRsp* response,
                            SRV_CMoveCallback callback, void* callbackCtx, const char* directory);

// ---------------------------------------------------------------------------
// C-ECHO

// The acceptor's callback may change the response's status (MSG_DIMSE_SUCCESS unless
// it does); its result is not consulted beyond that.
using SRV_CEchoCallback = CONDITION (*)(MSG_CEchoRq* request, MSG_CEchoRsp* response, void* ctx);

// Requestor: sends the echo on the Verification context and waits for its
// answer; SRV_NORMAL once it came, whatever its status. response (may be
// null) receives a copy of it.
CONDITION SRV_CEchoRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                           MSG_CEchoRq* request, MSG_CEchoRsp* response);
// Acceptor: answers a request that SRV_ReceiveCommand delivered; *request is
// freed and nulled before return. callback may be null (success).
CONDITION SRV_CEchoResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                            MSG_CEchoRq** request, MSG_CEchoRsp* response,
                            SRV_CEchoCallback callback, void* callbackCtx);
