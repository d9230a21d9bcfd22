// TLS under the upper layer: a network's settings (DUL_SetTLS) and the
// secured connection of each association. Only this header and the
// dultls*.cpp files see OpenSSL.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <string>

#include "dul/dulprotocol.h"

struct DUL_AssociationRecord;

// A network's TLS settings, ready for handshakes.
struct DULPRV_TLSContext;
void DULPRV_freeTLSContext(DULPRV_TLSContext* context);
// Builds the settings for a network whose functions are given (the
// acceptor bit asks for our own certificate); null with the reason pushed.
DULPRV_TLSContext* DULPRV_makeTLSContext(const DUL_TLSSettings& settings, bool acceptor);

// Secures the association's connected socket within seconds. host is what
// the server's certificate must name (requestor only); peer names the other
// side in texts. On failure nothing of the session is left.
CONDITION DULPRV_tlsConnect(DUL_AssociationRecord* association, const DULPRV_TLSContext* context,
                            const std::string& host, const std::string& peer, int seconds);
CONDITION DULPRV_tlsAccept(DUL_AssociationRecord* association, const DULPRV_TLSContext* context,
                           const std::string& peer, int seconds);

// As recv with MSG_DONTWAIT on the secured connection: bytes, 0 when it
// has ended (a TLS failure pushes its text first), -1 with errno EAGAIN
// when nothing can be read now, or EINTR when the call should be repeated.
ssize_t DULPRV_tlsRead(DUL_AssociationRecord* association, void* buffer, size_t length);
// Bytes already received that a read would give without the socket.
bool DULPRV_tlsHasPending(const DUL_AssociationRecord* association);
// Sends every byte of the pieces; false (text pushed, errno set) on failure.
bool DULPRV_tlsWrite(DUL_AssociationRecord* association, const iovec* pieces, int count);
// Says goodbye to the peer when the connection is still sound, and frees
// the session; the socket stays for the caller to close.
void DULPRV_tlsEnd(DUL_AssociationRecord* association);
