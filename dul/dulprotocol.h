// The upper layer's public interface: association parameters, presentation
// contexts and data values, the DUL conditions and every public function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cond/condition.h"
#include "lst/lst.h"

// Handles. The records behind them belong to the transport; callers keep a
// handle variable and pass its address.
struct DUL_NetworkRecord;
struct DUL_AssociationRecord;
using DUL_NetworkHandle = DUL_NetworkRecord*;
using DUL_AssociationHandle = DUL_AssociationRecord*;

// Network type and application entity functions accepted by DUL_OpenNetwork.
inline constexpr const char* DUL_NETWORK_TCP = "NETWORK TCP";
inline constexpr const char* DUL_AEREQUESTOR = "AE REQUESTOR";
inline constexpr const char* DUL_AEACCEPTOR = "AE ACCEPTOR";
inline constexpr const char* DUL_AEBOTH = "AE BOTH";

// Network option bit: keep the peer's full host name as calling address.
inline constexpr unsigned long DUL_OPT_FULL_HOST_NAME = 4;

// Read modes.
enum DUL_BLOCKOPTIONS : int {
    DUL_BLOCKING = 0, // wait without limit
    DUL_TIMED = 1,    // wait at most the timeout
};

// PDV types.
enum DUL_DATAPDV : int {
    DUL_PDV_COMMAND = 0,
    DUL_PDV_DATASET = 1,
};

// Parameter ids and data types of DUL_AssociationParameter.
enum DUL_ASSOCIATION_PARAMETER : int {
    DUL_K_MAX_PDU_XMIT = 0,
};
enum DUL_DATA_TYPE : int {
    DUL_K_TYPE_INT = 0,
    DUL_K_TYPE_TEXT = 1,
};

// SCU/SCP roles of a presentation context.
inline constexpr int DUL_ROLE_DEFAULT = 0;
inline constexpr int DUL_ROLE_SCU = 1;
inline constexpr int DUL_ROLE_SCP = 2;
inline constexpr int DUL_ROLE_SCUSCP = 3;

// Result byte of a presentation context in an A-ASSOCIATE-AC.
inline constexpr uint8_t DUL_PRESENTATION_ACCEPT = 0;
inline constexpr uint8_t DUL_PRESENTATION_USER_REJECT = 1;
inline constexpr uint8_t DUL_PRESENTATION_PROVIDER_REJECT = 2; // no reason given
inline constexpr uint8_t DUL_PRESENTATION_ABSTRACT_SYNTAX_NOT_SUPPORTED = 3;
inline constexpr uint8_t DUL_PRESENTATION_TRANSFER_SYNTAXES_NOT_SUPPORTED = 4;

// A-ASSOCIATE-RJ: result, source, and the reason each source may give.
inline constexpr uint8_t DUL_REJECT_PERMANENT = 1;
inline constexpr uint8_t DUL_REJECT_TRANSIENT = 2;
inline constexpr uint8_t DUL_REJECT_SOURCE_USER = 1;
inline constexpr uint8_t DUL_REJECT_SOURCE_ACSE = 2;         // service provider, ACSE
inline constexpr uint8_t DUL_REJECT_SOURCE_PRESENTATION = 3; // service provider, presentation
inline constexpr uint8_t DUL_REJECT_USER_NO_REASON = 1;
inline constexpr uint8_t DUL_REJECT_APPLICATION_CONTEXT_NOT_SUPPORTED = 2;
inline constexpr uint8_t DUL_REJECT_CALLING_TITLE_NOT_RECOGNIZED = 3;
inline constexpr uint8_t DUL_REJECT_CALLED_TITLE_NOT_RECOGNIZED = 7;
inline constexpr uint8_t DUL_REJECT_ACSE_NO_REASON = 1;
inline constexpr uint8_t DUL_REJECT_PROTOCOL_VERSION_NOT_SUPPORTED = 2;
inline constexpr uint8_t DUL_REJECT_TEMPORARY_CONGESTION = 1;
inline constexpr uint8_t DUL_REJECT_LOCAL_LIMIT_EXCEEDED = 2;

// A-ABORT: source and, from the provider, reason.
inline constexpr uint8_t DUL_ABORT_SOURCE_USER = 0;
inline constexpr uint8_t DUL_ABORT_SOURCE_PROVIDER = 2;
inline constexpr uint8_t DUL_ABORT_REASON_NOT_SPECIFIED = 0;
inline constexpr uint8_t DUL_ABORT_UNRECOGNIZED_PDU = 1;
inline constexpr uint8_t DUL_ABORT_UNEXPECTED_PDU = 2;
inline constexpr uint8_t DUL_ABORT_UNRECOGNIZED_PDU_PARAMETER = 4;
inline constexpr uint8_t DUL_ABORT_UNEXPECTED_PDU_PARAMETER = 5;
inline constexpr uint8_t DUL_ABORT_INVALID_PDU_PARAMETER = 6;

// Limits of the text fields, terminators excluded.
inline constexpr size_t DUL_LEN_TITLE = 16;
inline constexpr size_t DUL_LEN_UID = 64;
inline constexpr size_t DUL_LEN_VERSION = 16;
inline constexpr size_t DUL_LEN_ADDRESS = 63;

// Accepted range of maxPDU.
inline constexpr int32_t DUL_MIN_MAX_PDU = 4096;
inline constexpr int32_t DUL_MAX_MAX_PDU = 131072;

struct DUL_TransferSyntax {
    LST_Node link;
    char uid[DUL_LEN_UID + 1];
};

struct DUL_PresentationContext {
    LST_Node link;
    uint8_t contextID;
    char abstractSyntax[DUL_LEN_UID + 1];
    LST_List* proposedTransferSyntaxes; // of DUL_TransferSyntax, or null
    char acceptedTransferSyntax[DUL_LEN_UID + 1];
    uint8_t result; // 0 accepted, 1 user rejection, 2 no reason, 3 abstract, 4 transfer
    int proposedRole;
    int acceptedRole;
};

struct DUL_AssociationParameters {
    char applicationContext[DUL_LEN_UID + 1];
    char callingTitle[DUL_LEN_TITLE + 1];
    char calledTitle[DUL_LEN_TITLE + 1];
    char respondingTitle[DUL_LEN_TITLE + 1];
    int32_t maxPDU;
    uint16_t rejectResult;
    uint16_t rejectSource;
    uint16_t rejectReason;
    char callingAddress[DUL_LEN_ADDRESS + 1];
    char calledAddress[DUL_LEN_ADDRESS + 1]; // "host:port"
    LST_List* requestedContexts;             // of DUL_PresentationContext, or null
    LST_List* acceptedContexts;              // of DUL_PresentationContext, or null
    char requestorClassUID[DUL_LEN_UID + 1];
    char requestorVersion[DUL_LEN_VERSION + 1];
    char acceptorClassUID[DUL_LEN_UID + 1];
    char acceptorVersion[DUL_LEN_VERSION + 1];
    int32_t peerMaxPDU;
};

struct DUL_Pdv {
    uint32_t length;
    uint8_t contextID;
    DUL_DATAPDV type;
    int last;   // 1 on the last fragment of a command or data set
    void* data; // received PDVs point into the association's buffer
};

struct DUL_PdvList {
    uint32_t count;
    DUL_Pdv* pdvs;
};

struct DUL_RejectItems {
    uint8_t result;
    uint8_t source;
    uint8_t reason;
};

struct DUL_AbortItems {
    uint8_t reserved;
    uint8_t source;
    uint8_t reason;
};

// Conditions (DUL_NORMAL is in cond/condition.h).
inline constexpr CONDITION DUL_NETWORK_ALREADY_INITIALIZED = 0x00020012;
inline constexpr CONDITION DUL_KEY_CREATE_FAILED = 0x00030012;
inline constexpr CONDITION DUL_UNSUPPORTED_NETWORK = 0x00040012;
inline constexpr CONDITION DUL_UNKNOWN_AE_FUNCTION = 0x00050012;
inline constexpr CONDITION DUL_TCP_INIT_ERROR = 0x00060012;
inline constexpr CONDITION DUL_NULL_KEY = 0x00070012;
inline constexpr CONDITION DUL_ILLEGAL_KEY = 0x00080012;
inline constexpr CONDITION DUL_ACCEPT_BY_REQUESTOR = 0x00090012;
inline constexpr CONDITION DUL_REQUEST_BY_ACCEPTOR = 0x000A0012;
inline constexpr CONDITION DUL_UNEXPECTED_PDU = 0x000B0012;
inline constexpr CONDITION DUL_UNKNOWN_REMOTE_NODE = 0x000C0012;
inline constexpr CONDITION DUL_UNKNOWN_HOST = 0x000D0012;
inline constexpr CONDITION DUL_MALLOC_FAILED = 0x000E0012;
inline constexpr CONDITION DUL_TCP_IO_ERROR = 0x000F0012;
inline constexpr CONDITION DUL_NO_ASSOCIATION_REQUEST = 0x00100015;
inline constexpr CONDITION DUL_UNRECOGNIZED_PDU_TYPE = 0x00110012;
inline constexpr CONDITION DUL_PEER_ABORTED = 0x00130012;
inline constexpr CONDITION DUL_PEER_DROPPED = 0x00140012;
inline constexpr CONDITION DUL_WRONG_STATE = 0x00150012;
inline constexpr CONDITION DUL_CODING_ERROR = 0x00160012;
inline constexpr CONDITION DUL_ILLEGAL_SERVICE_PARAMETER = 0x00170012;
inline constexpr CONDITION DUL_ASSOCIATION_FAILED = 0x00180012;
inline constexpr CONDITION DUL_AP_ABORT = 0x00190012;
inline constexpr CONDITION DUL_ASSOCIATION_REJECTED = 0x001A0012;
inline constexpr CONDITION DUL_ILLEGAL_REJECT_RESULT = 0x001B0012;
inline constexpr CONDITION DUL_ILLEGAL_REJECT_REASON = 0x001C0012;
inline constexpr CONDITION DUL_RELEASE_CONFIRMED = 0x001D0011;
inline constexpr CONDITION DUL_PEER_REQUESTED_RELEASE = 0x001E0011;
inline constexpr CONDITION DUL_PDATA_ARRIVED = 0x001F0011;
inline constexpr CONDITION DUL_READ_TIMEOUT = 0x00200015;
inline constexpr CONDITION DUL_NETWORK_CLOSED = 0x00210012;
inline constexpr CONDITION DUL_ILL_FORMED_PDU = 0x00220012;
inline constexpr CONDITION DUL_FSM_ERROR = 0x00230014;
inline constexpr CONDITION DUL_WRONG_DATA_TYPE = 0x00240012;
inline constexpr CONDITION DUL_INSUFFICIENT_BUFFER = 0x00250012;
inline constexpr CONDITION DUL_INCORRECT_BUFFER = 0x00260012;
inline constexpr CONDITION DUL_PARAMETER_NOT_RETRIEVED = 0x00270012;
inline constexpr CONDITION DUL_NO_PDVS = 0x00280012;
inline constexpr CONDITION DUL_ILLEGAL_PARAMETER = 0x00290012;
inline constexpr CONDITION DUL_LIST_ERROR = 0x002A0012;
inline constexpr CONDITION DUL_ILLEGAL_PDU_LENGTH = 0x002B0014;
inline constexpr CONDITION DUL_LIST_CREATE_FAILED = 0x002C0012;
inline constexpr CONDITION DUL_UNSUPPORTED_PROTOCOL = 0x002D0012;
inline constexpr CONDITION DUL_ILLEGAL_TS_COUNT = 0x002E0012;
inline constexpr CONDITION DUL_PC_TRANSLATION_FAILED = 0x002F0012;
inline constexpr CONDITION DUL_FILE_OPEN_ERROR = 0x00300012;
inline constexpr CONDITION DUL_CALLBACK_USE_ERROR = 0x00320012;
inline constexpr CONDITION DUL_CALLBACK_REGISTER_ERROR = 0x00330012;
inline constexpr CONDITION DUL_SNP_INIT_FAILED = 0x00340012;
inline constexpr CONDITION DUL_MORE_FILE_DATA_EXPECTED = 0x00350012;
inline constexpr CONDITION DUL_SNP_START_FAILED = 0x00360012;
inline constexpr CONDITION DUL_SNP_STOP_FAILED = 0x00370012;
inline constexpr CONDITION DUL_SNP_TERMINATE_FAILED = 0x00380012;
inline constexpr CONDITION DUL_SNP_ERROR = 0x00390012;
inline constexpr CONDITION DUL_SNP_BAD_STATE = 0x003A0012;
inline constexpr CONDITION DUL_SNOOP_BAD_STATE = 0x003B0012;
inline constexpr CONDITION DUL_SNOOP_UNIMPLEMENTED = 0x003C0012;
inline constexpr CONDITION DUL_GENERAL_PERROR = 0x003D0012;
// TLS: settings that cannot be used, a handshake that fails, a secured
// connection that breaks (each text says why in plain words).
inline constexpr CONDITION DUL_TLS_SETUP_FAILED = 0x003E0012;
inline constexpr CONDITION DUL_TLS_HANDSHAKE_FAILED = 0x003F0012;
inline constexpr CONDITION DUL_TLS_IO_ERROR = 0x00400012;

// Format text of a DUL condition, or null when it has none.
const char* DUL_Message(CONDITION cond);

// Plain words for the values of an A-ASSOCIATE-RJ ("permanent", "service
// user", "called AE title not recognised") and of an A-ABORT ("service
// provider", "unexpected PDU"); null for a value the protocol does not define.
const char* DUL_RejectResultText(uint8_t result);
const char* DUL_RejectSourceText(uint8_t source);
const char* DUL_RejectReasonText(uint8_t source, uint8_t reason);
const char* DUL_AbortSourceText(uint8_t source);
const char* DUL_AbortReasonText(uint8_t source, uint8_t reason);

// Networks. listenPort is read only for acceptor networks and may be null
// for a requestor. timeout is in seconds; 0 or less means 100.
CONDITION DUL_OpenNetwork(const char* networkType, const char* aeFunction, const int* listenPort,
                          int timeout, unsigned long options, DUL_NetworkHandle* network);
// As DUL_OpenNetwork, but an acceptor listens only on listenAddress: an
// IPv4 or IPv6 literal ("127.0.0.1", "::1", "[::1]") or a host name (its
// first address); null or "" listens on every interface.
CONDITION DUL_OpenNetworkAt(const char* networkType, const char* aeFunction,
                            const char* listenAddress, const int* listenPort, int timeout,
                            unsigned long options, DUL_NetworkHandle* network);
CONDITION DUL_DropNetwork(DUL_NetworkHandle* network);

// TLS over the TCP connections of a network (the network type stays
// "NETWORK TCP"): TLS 1.2 or 1.3 only. File names are PEM files; null or
// "" where not used.
struct DUL_TLSSettings {
    // Certificates to trust: a file, or a folder whose files are read (any
    // that holds no certificate is passed over). Null or "": the system's
    // store. A requestor always verifies the server's certificate with them
    // and checks that it names the host of the called address; an acceptor
    // verifies client certificates with them.
    const char* trusted;
    // Our certificate (a chain may follow it) and its private key, which
    // must be open to its owner only. Required for an acceptor; a requestor
    // sends them when the server asks for a client certificate.
    const char* certificate;
    const char* privateKey;
    // Passphrase of an encrypted key, or null. Only given to the key's
    // decoder: never printed, never kept.
    const char* passphrase;
    // Acceptor: refuse a client that sends no certificate the trusted ones
    // vouch for.
    bool requirePeerCertificate;
};

// TLS for the associations made afterwards on the network; null settings
// go back to plain TCP. Refused settings (a file that cannot be read, a key
// open to others, a key that is not the certificate's) give
// DUL_TLS_SETUP_FAILED with the reason, and the network then refuses every
// new association until a call succeeds: it never falls back to plain TCP.
// The requestor's handshake must end within the association limit of
// DUL_SetTimeouts, the acceptor's within the network's time-out; a failed
// one gives DUL_TLS_HANDSHAKE_FAILED ("TLS handshake with 127.0.0.1:104
// failed: certificate verify failed: self-signed certificate").
CONDITION DUL_SetTLS(DUL_NetworkHandle* network, const DUL_TLSSettings* settings);
// Limits in seconds, for the associations made afterwards on this network:
// the TCP connect, the wait for the A-ASSOCIATE-AC or -RJ, and the wait for
// the A-RELEASE-RP (also how long an abort waits for the peer to close).
// 0 or less means 10. When a limit passes the association is aborted and
// a DUL_READ_TIMEOUT is pushed whose text says what did not come and the
// limit ("no answer to the association request within 10 seconds").
CONDITION DUL_SetTimeouts(DUL_NetworkHandle* network, int connectSeconds, int associateSeconds,
                          int releaseSeconds);

// Requestor side. The called address is "host:port" or, for an IPv6
// literal, "[address]:port"; a host name is tried at each of its addresses
// (IPv6 and IPv4) within the connect limit.
CONDITION DUL_RequestAssociation(DUL_NetworkHandle* network, DUL_AssociationParameters* params,
                                 DUL_AssociationHandle* association);
// DUL_RELEASE_CONFIRMED once the peer answered. On an association that
// has ended (aborted, closed) it returns DUL_WRONG_STATE at once; after the
// peer asked to release first it answers that request and returns
// DUL_PEER_REQUESTED_RELEASE.
CONDITION DUL_ReleaseAssociation(DUL_AssociationHandle* association);

// Acceptor side.
CONDITION DUL_ReceiveAssociationRQ(DUL_NetworkHandle* network, DUL_BLOCKOPTIONS mode,
                                   DUL_AssociationParameters* params,
                                   DUL_AssociationHandle* association);
CONDITION DUL_AcknowledgeAssociationRQ(DUL_AssociationHandle* association,
                                       DUL_AssociationParameters* params);
CONDITION DUL_RejectAssociationRQ(DUL_AssociationHandle* association, const DUL_RejectItems* items);
CONDITION DUL_AcknowledgeRelease(DUL_AssociationHandle* association);

// Both sides.
CONDITION DUL_AbortAssociation(DUL_AssociationHandle* association);
CONDITION DUL_DropAssociation(DUL_AssociationHandle* association);
CONDITION DUL_WritePDVs(DUL_AssociationHandle* association, DUL_PdvList* pdvs);
// pdvs is not used and may be null; timeout -1 means the association's.
// A malformed PDU is answered with an A-ABORT: its condition is returned and
// the association is unusable.
CONDITION DUL_ReadPDVs(DUL_AssociationHandle* association, DUL_PdvList* pdvs, DUL_BLOCKOPTIONS mode,
                       int timeout);
CONDITION DUL_NextPDV(DUL_AssociationHandle* association, DUL_Pdv* pdv);
// As DUL_NextPDV, but once the last PDU's PDVs are all handed out it returns
// DUL_NO_PDVS without a text: the usual news that the next PDU is due.
CONDITION DUL_TakePDV(DUL_AssociationHandle* association, DUL_Pdv* pdv);
// DUL_NORMAL as soon as something can be read (bytes of a PDU, a close),
// DUL_READ_TIMEOUT (not pushed) when milliseconds pass first; waiting in
// short slices lets a caller act between them without losing bytes.
CONDITION DUL_WaitForData(DUL_AssociationHandle* association, int milliseconds);
CONDITION DUL_AssociationParameter(DUL_AssociationHandle* association,
                                   DUL_ASSOCIATION_PARAMETER param, DUL_DATA_TYPE type,
                                   void* address, size_t length);

// Presentation contexts and parameter records. The proposed transfer
// syntaxes follow acceptedTransferSyntax and end with a null pointer.
CONDITION DUL_MakePresentationCtx(DUL_PresentationContext** ctx, int proposedRole, int acceptedRole,
                                  uint8_t contextID, uint8_t result, const char* abstractSyntax,
                                  const char* acceptedTransferSyntax, ...)
    __attribute__((sentinel));
void DUL_InitParameters(DUL_AssociationParameters* params);
CONDITION DUL_FreeParameterLists(DUL_AssociationParameters* params);
// Frees a context that is in no list, with its proposed transfer syntaxes,
// and sets *ctx to null (nothing when it is null). Contexts in the lists of
// a parameters record are freed by DUL_FreeParameterLists.
CONDITION DUL_FreePresentationContext(DUL_PresentationContext** ctx);
void DUL_PrintParameters(const DUL_AssociationParameters* params);
// Non-zero switches every upper layer trace on.
void DUL_SetDebug(int flag);
