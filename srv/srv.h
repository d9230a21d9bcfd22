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

// ---------------------------------------------------------------------------
// Storage: negotiation beyond Implicit VR Little Endian

inline constexpr const char* SRV_EXPLICIT_LITTLE = "1.2.840.10008.1.2.1";
inline constexpr const char* SRV_EXPLICIT_BIG = "1.2.840.10008.1.2.2";
inline constexpr const char* SRV_VERIFICATION_CLASS = "1.2.840.10008.1.1";

// Null-terminated lists. The three uncompressed syntaxes (explicit little,
// implicit little, explicit big endian); the compressed ones a receiver
// stores as received (JPEG, JPEG-LS, JPEG 2000, RLE, MPEG-2, H.264); both
// together; the common storage classes (CT, MR, CR, DX, US, SC, XA, NM, PET,
// RT, SR, encapsulated PDF and CDA, ...).
extern const char* const SRV_UNCOMPRESSED_SYNTAXES[];
extern const char* const SRV_COMPRESSED_SYNTAXES[];
extern const char* const SRV_STORAGE_SYNTAXES[];
extern const char* const SRV_STORAGE_CLASSES[];
bool SRV_IsStorageClass(const char* sopClass);
bool SRV_IsUncompressedSyntax(const char* transferSyntax);

// Proposes the class (of the negotiation table or the storage classes)
// with the transfer syntaxes (null-terminated, preferred first) under the
// next odd context ID. A context of the class whose first syntax is the same
// is not proposed again, so a class can be proposed once uncompressed and
// once compressed. Conditions as SRV_RequestServiceClass, and
// SRV_NO_TRANSFER_SYNTAX for an empty list.
CONDITION SRV_RequestServiceClassIn(const char* sopClass, int proposedRole,
                                    const char* const* transferSyntaxes,
                                    DUL_AssociationParameters* params);
// Each of classes (null: SRV_STORAGE_CLASSES) with the syntaxes (null: the
// uncompressed three); a C-GET requestor passes DUL_ROLE_SCP. Stops at the
// first failure (past 128 contexts: SRV_PRESENTATION_CTX_ERROR).
CONDITION SRV_RequestStorageClasses(const char* const* classes, int proposedRole,
                                    const char* const* transferSyntaxes,
                                    DUL_AssociationParameters* params);
// Answers one proposed context like SRV_AcceptServiceClass, for the classes
// of the negotiation table and the storage classes, in the first of the
// proposer's syntaxes that is in transferSyntaxes (null: Implicit VR Little
// Endian only). A refusal is answered in the accepted list with result 3
// or 4 and returns SRV_CONTEXT_NOT_ACCEPTED (its reasons pushed). A C-GET
// acceptor passes the proposed role of a storage context as acceptedRole.
CONDITION SRV_AcceptServiceClassIn(const DUL_PresentationContext* requested, int acceptedRole,
                                   const char* const* transferSyntaxes,
                                   DUL_AssociationParameters* params);

// ---------------------------------------------------------------------------
// C-STORE

// What the meta header of a received file names as its writer.
inline constexpr const char* SRV_IMPLEMENTATION_CLASS_UID = "1.2.826.0.1.3680043.10.1021";
inline constexpr const char* SRV_IMPLEMENTATION_VERSION = "LOOKUP_DESK";

// A data set could not be read from a file to send.
inline constexpr CONDITION SRV_FILE_READ_FAILED = 0x002B0082;

// Requestor: sends one instance and waits for its response; SRV_NORMAL once
// the response came, whatever its status (in the copy, which may be null).
// The instance is request->fileName, a part-10 file, or else
// request->dataSet, an object. An empty classUID or instanceUID is taken
// from the file's meta header. The accepted context of the class whose
// syntax is the file's is preferred: its data set goes out byte for byte,
// read from the file piece by piece; an uncompressed file (or an object) is
// otherwise converted to another uncompressed context's syntax, Pixel Data
// still read from the file piece by piece. No context: SRV_NO_SERVICE_IN_
// ASSOCIATION; none in a syntax it can be sent in:
// SRV_UNSUPPORTED_TRANSFER_SYNTAX; nothing is sent then. progress (may be
// null) is called as the data set goes out; a result whose severity is not
// 1, like a stop of the thread's stop check, ends the send and aborts the
// association (a C-STORE has no cancel): SRV_REQUEST_FAILED, or
// SRV_OPERATION_CANCELLED for a stop. A request that arrives from the peer
// while the response is awaited (a C-CANCEL for the C-GET this store serves)
// is kept for SRV_TestForCancel and SRV_ReceiveCommand.
CONDITION SRV_CStoreRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                            MSG_CStoreRq* request, MSG_CStoreRsp* response,
                            SRV_ProgressCallback progress, void* progressCtx);

// Proposes what sending the part-10 file needs: its class with its own
// transfer syntax first and, for an uncompressed file, the other
// uncompressed syntaxes after it. SRV_FILE_READ_FAILED for a file that is
// not part-10, else as SRV_RequestServiceClassIn.
CONDITION SRV_RequestStorageForFile(const char* fileName, int proposedRole,
                                    DUL_AssociationParameters* params);

// Called once per received instance that was stored and could be decoded.
// request->fileName is the part-10 file the instance was written to (meta
// header: the context's transfer syntax, the class and instance UIDs of the
// command, our implementation; then the data set bytes exactly as they
// came); request->dataSet is the data set decoded from it (with group 0002;
// Pixel Data left in the file). The response holds status 0x0000 and the
// UIDs; the callback may set another status and an error comment (with its
// bit). The file is removed after the callback unless the callback set
// request->fileName to null (it renamed the file or keeps it); the object is
// closed unless it set request->dataSet to null. A result other than
// SRV_NORMAL with a status that is not a failure sends 0xC000.
using SRV_CStoreCallback = CONDITION (*)(MSG_CStoreRq* request, MSG_CStoreRsp* response, void* ctx);

// Acceptor: receives the data set of a request that SRV_ReceiveCommand
// delivered, straight into a new file in directory (null or "": the
// process's private spill folder; give the folder the files are renamed
// into, so that the rename stays on one file system), and answers it. A file
// that cannot be created or written gets 0xA700 with an error comment
// naming the system's reason; a data set that is empty or cannot be decoded
// 0xC000; the half-written file is removed and the callback not called. The
// rest of the data set is still read, so the association stays in step.
// SRV_NORMAL once a response went out (its status in response); a data set
// that breaks off (the peer aborts or closes, silence past the response
// time-out: the association is aborted) returns SRV_RESPONSE_FAILED on top
// of the cause, nothing answered and nothing left on disk. *request is freed
// and nulled before return.
CONDITION SRV_CStoreResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                             MSG_CStoreRq** request, MSG_CStoreRsp* response,
                             SRV_CStoreCallback callback, void* callbackCtx, const char* directory);

// ---------------------------------------------------------------------------
// C-GET

// As for C-MOVE: request, response, count of responses, abstract syntax,
// query level, context.
using SRV_CGetCallback = CONDITION (*)(MSG_CGetRq* request, MSG_CGetRsp* response, int count,
                                       const char* abstractSyntax, const char* queryLevel,
                                       void* ctx);

// Requestor: as SRV_CMoveRequest, and the C-STORE sub-operations that the
// peer sends on this association between the responses are received as
// SRV_CStoreResponse receives them (files in directory, storeCallback per
// instance, each answered on its context) while the wait goes on; propose
// the storage classes with DUL_ROLE_SCP beforehand
// (SRV_RequestStorageClasses). A C-STORE on an accepted context that is not
// one of our storage proposals is read past and answered 0xA800. A stop or
// a callback's cancel sends the C-CANCEL; sub-operations still arriving are
// stored, up to the final response. storeCallback must not be null.
CONDITION SRV_CGetRequest(DUL_AssociationHandle* association, DUL_AssociationParameters* params,
                          MSG_CGetRq* request, MSG_CGetRsp* response, SRV_CGetCallback callback,
                          void* callbackCtx, SRV_CStoreCallback storeCallback, void* storeCtx,
                          const char* directory);
// Acceptor: as SRV_CMoveResponse. The callback performs the sub-operations
// on the same association (SRV_CGetSubOperation) before it fills each
// response with status and counts; a C-CANCEL that comes during a
// sub-operation is kept and seen before the next response.
CONDITION SRV_CGetResponse(DUL_AssociationHandle* association, DUL_PresentationContext* ctx,
                           MSG_CGetRq** request, MSG_CGetRsp* response, SRV_CGetCallback callback,
                           void* callbackCtx, const char* directory);
// For a C-GET acceptor's callback: sends the part-10 file as a C-STORE
// sub-operation (SRV_CStoreRequest, next message ID) and counts its outcome
// in response: remaining one less (when above 0), completed, warning or
// failed one more, the four count bits set. A store that fails before it is
// sent (no context for its class or syntax, an unreadable file) is counted
// as failed and SRV_NORMAL returned, nothing left on the stack; a failure is
// returned only when the association can no longer be used.
CONDITION SRV_CGetSubOperation(DUL_AssociationHandle* association,
                               DUL_AssociationParameters* params, const char* fileName,
                               MSG_CGetRsp* response);
// The same for a C-MOVE acceptor's callback, on the association it opened to
// the move destination: the C-STORE names the originator (its AE title and
// the C-MOVE's message ID) unless originatorTitle is null or empty.
CONDITION SRV_CMoveSubOperation(DUL_AssociationHandle* association,
                                DUL_AssociationParameters* params, const char* fileName,
                                const char* originatorTitle, uint16_t originatorMessageID,
                                MSG_CMoveRsp* response);
