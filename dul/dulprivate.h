// Records behind the network and association handles, and the transport and
// state machine routines shared by the upper layer's modules.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "dul/dulfsmnames.h"
#include "dul/dulprotocol.h"
#include "dul/dulstructures.h"

inline constexpr const char* KEY_NETWORK = "KEY NETWORK";
inline constexpr const char* KEY_ASSOCIATION = "KEY ASSOCIATION";

// AE function bits of a network and its associations.
inline constexpr uint32_t DUL_AE_ACCEPTOR_BIT = 1;
inline constexpr uint32_t DUL_AE_REQUESTOR_BIT = 2;

inline constexpr int DUL_NO_SOCKET = -1;
inline constexpr size_t DUL_KEY_LENGTH = 40;

// Received P-DATA-TF bodies may be this much larger than the own maximum.
inline constexpr uint32_t DUL_RECEIVE_SLACK = 100;
// The read-ahead holds at least this much, and always a whole accepted PDU.
inline constexpr uint32_t DUL_READ_AHEAD = 65536;
// Buffers for the bodies the actions read themselves.
// RQ and AC, head included: a storage peer proposes a context for each
// class it may send (getscu's request is some 17 KB).
inline constexpr uint32_t DUL_ASSOCIATE_BUFFER = 65536;
inline constexpr uint32_t DUL_REJECT_BUFFER = 128; // what AE 4 reads

// Limits in seconds for the connect, the association answer and the
// release answer, when DUL_SetTimeouts gave none.
inline constexpr int DUL_DEFAULT_PHASE_TIMEOUT = 10;

struct DULPRV_TLSContext;
struct DULPRV_TLSSession;

struct DUL_NetworkRecord {
    char keyType[DUL_KEY_LENGTH];
    char networkType[DUL_KEY_LENGTH];
    uint32_t applicationFunction;
    int initialState;
    int timeout; // seconds
    unsigned long options;
    int listenPort;
    int listenSocket;
    int connectTimeout;     // seconds; 0 means the default
    int associateTimeout;   // seconds; 0 means the default
    int releaseTimeout;     // seconds; 0 means the default
    DULPRV_TLSContext* tls; // null: plain TCP
    // The last DUL_SetTLS was refused: no association until one succeeds.
    bool tlsRefused;
};

struct DUL_AssociationRecord {
    char keyType[DUL_KEY_LENGTH];
    char networkType[DUL_KEY_LENGTH];
    uint32_t applicationFunction;
    bool requestor; // made by DUL_RequestAssociation: our side asked for it
    int protocolState;
    int timeout;          // seconds
    int connectTimeout;   // seconds, never 0
    int associateTimeout; // seconds, never 0
    int releaseTimeout;   // seconds, never 0; also the ARTIM period after our abort
    time_t timerStart;    // ARTIM start; 0 while stopped
    uint32_t sendLimit;   // peer's maximum PDU; 0 means no limit
    uint32_t maxPDU;      // own maximum PDU, bounds received P-DATA-TF
    int connection;
    int inputState; // PRV_ReaderState
    // Set when we aborted on a malformed PDU: what follows in the stream is
    // not parsed, only drained until the peer closes.
    bool streamLost;
    uint8_t savedHead[DUL_PDU_HEAD];
    uint8_t pduType;
    uint8_t pduReserved;
    uint32_t pduLength;
    uint32_t pdvCount;
    int pdvIndex; // -1: no PDV to hand out
    DUL_Pdv currentPDV;
    uint8_t* pdvPointer; // item of the current PDV in the receive buffer
    uint32_t bufferLength;
    uint8_t* receiveBuffer; // maxPDU + slack bytes, in the record's own block
    // Bytes received and not yet taken: readAhead[readStart, readEnd). One
    // recv takes whatever the socket holds, up to readCapacity.
    uint8_t* readAhead; // in the record's own block too
    uint32_t readCapacity;
    uint32_t readStart;
    uint32_t readEnd;
    bool socketDrained;     // the last recv emptied the socket: wait before the next
    DULPRV_TLSSession* tls; // null: plain TCP
};

// Association records are allocated together with their receive buffer.
DUL_AssociationRecord* DULPRV_createAssociation(const DUL_NetworkRecord* network, uint32_t maxPDU);
void DULPRV_freeAssociation(DUL_AssociationHandle* association);

// State machine.
CONDITION PRV_StateMachine(DUL_NetworkHandle network, DUL_AssociationHandle association, int event,
                           int state, void* params);
void fillStateTable();

// Transport.
bool DULPRV_isTCP(const char* networkType);
CONDITION DULPRV_unsupportedNetwork(const char* networkType);
// address: where an acceptor listens (null or empty: every interface).
CONDITION setupListenerTCP(DUL_NetworkRecord* network, const int* port, const char* address);
void closeListenerTCP(DUL_NetworkRecord* network);
CONDITION requestAssociationTCP(DUL_NetworkRecord* network, DUL_AssociationParameters* params,
                                DUL_AssociationRecord* association);
CONDITION receiveTransportConnection(DUL_NetworkRecord* network, DUL_BLOCKOPTIONS mode,
                                     DUL_AssociationParameters* params,
                                     DUL_AssociationRecord* association);
CONDITION receiveTransportConnectionTCP(DUL_NetworkRecord* network, DUL_BLOCKOPTIONS mode,
                                        DUL_AssociationParameters* params,
                                        DUL_AssociationRecord* association);
void setTCPBufferLength(int sock);
void closeTransport(DUL_AssociationRecord* association);

CONDITION sendAssociationRQTCP(DUL_NetworkRecord* network, DUL_AssociationParameters* params,
                               DUL_AssociationRecord* association);
CONDITION ReplyAssociationTCP(DUL_NetworkRecord* network, DUL_AssociationParameters* params,
                              DUL_AssociationRecord* association);
CONDITION sendAssociationRJTCP(DUL_NetworkRecord* network, const DUL_RejectItems* items,
                               DUL_AssociationRecord* association);
CONDITION sendAbortTCP(const DUL_AbortItems* items, DUL_AssociationRecord* association);
CONDITION sendReleaseRQTCP(DUL_AssociationRecord* association);
CONDITION sendReleaseRPTCP(DUL_AssociationRecord* association);
CONDITION sendPDataTCP(DUL_AssociationRecord* association, const DUL_PdvList* pdvs);

void resetPDUReader(DUL_AssociationRecord* association);
CONDITION peekPDUType(DUL_AssociationRecord* association, DUL_BLOCKOPTIONS mode, int timeout,
                      uint8_t* type);
CONDITION readPDUHead(DUL_AssociationRecord* association, uint8_t* buffer, size_t capacity,
                      DUL_BLOCKOPTIONS mode, int timeout, uint8_t* type, uint8_t* reserved,
                      uint32_t* pduLength);
CONDITION readPDUTCPHead(DUL_AssociationRecord* association, uint8_t* buffer, size_t capacity,
                         DUL_BLOCKOPTIONS mode, int timeout, uint8_t* type, uint8_t* reserved,
                         uint32_t* pduLength);
CONDITION readPDUContent(DUL_AssociationRecord* association, DUL_BLOCKOPTIONS mode, int timeout,
                         uint8_t* buffer, size_t capacity, uint8_t* type, uint8_t* reserved,
                         uint32_t* pduLength);
CONDITION readPDUBodyTCP(DUL_AssociationRecord* association, DUL_BLOCKOPTIONS mode, int timeout,
                         uint8_t* buffer, size_t capacity, uint8_t* type, uint8_t* reserved,
                         uint32_t* pduLength);
CONDITION receiveBytesTCP(int sock, DUL_BLOCKOPTIONS mode, time_t timerStart, int timeout,
                          uint8_t* buffer, size_t count, size_t* received);
bool waitReadableTCP(int sock, int seconds);
bool waitReadableTCPMs(int sock, long long milliseconds);
// Bytes of the stream already received and not yet read as PDUs.
uint32_t DULPRV_buffered(const DUL_AssociationRecord* association);
// On a secured connection, moves what TLS has already received (a whole
// record) into the read-ahead without waiting; true when that gave bytes
// or showed the end. The socket alone cannot tell that such bytes wait.
bool DULPRV_pullWaiting(DUL_AssociationRecord* association);
// Forgets what the read-ahead holds (the transport is gone).
void DULPRV_dropBuffered(DUL_AssociationRecord* association);
// Reads and drops count bytes of the stream, waiting as readPDUBodyTCP does.
CONDITION DULPRV_skipBytes(DUL_AssociationRecord* association, uint32_t count,
                           DUL_BLOCKOPTIONS mode, int timeout);
// The reader's socket calls, replaceable by tests and fuzzers.
extern ssize_t (*DULPRV_recv)(int sock, void* buffer, size_t length, int flags);
extern int (*DULPRV_poll)(pollfd* fds, nfds_t count, int milliseconds);
void dumpPDU(const char* label, const uint8_t* bytes, long length);

// The C library's text for the current error number.
const char* DULPRV_errorText();

// Pushes the condition with its text from the DUL table and returns it.
template <class... Args> CONDITION DULPRV_push(CONDITION cond, Args... args) {
    const char* text = DUL_Message(cond);
    if constexpr (sizeof...(Args) == 0)
        return COND_PushCondition(cond, "%s", text ? text : "");
    else
        return COND_PushCondition(cond, text ? text : "", args...);
}

// Decodes the PDV item at item (4-byte length, context id, control header,
// data) into pdv; the item was checked when its PDU was read.
void DULPRV_decodePDV(uint8_t* item, DUL_Pdv* pdv);
