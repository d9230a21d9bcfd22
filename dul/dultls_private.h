// The records behind the TLS handles of networks and associations.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "dul/dultls.h"

struct DULPRV_TLSContext {
    SSL_CTX* ctx;
    bool requirePeerCertificate; // acceptor: a client without one is refused
};

struct DULPRV_TLSSession {
    SSL* ssl = nullptr;
    std::string peer;    // the other side, for texts
    bool broken = false; // a fatal TLS error: no more calls on ssl, not even goodbye
    bool ended = false;  // the peer said goodbye or closed
    // The server asked for a client certificate and we had none: the likely
    // reason when it ends the connection soon after (over TLS 1.3 its refusal
    // comes after our handshake has finished).
    bool certificateAsked = false;
};
