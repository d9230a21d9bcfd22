// The secured connection of one association: the handshake within its
// limit, reads and writes that never block the reader's own waiting, and
// every OpenSSL failure turned into words a user can act on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "dul/dulcond.h"
#include "dul/dulprivate.h"
#include "dul/dultls_private.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the socket until end (Clock::time_point::max(): without limit).
bool waitFor(int sock, short events, Clock::time_point end) {
    // The time left is worked out anew on each turn, so signals that interrupt poll cannot stretch
    // the wait. Without a limit, left stays -1, which poll takes as forever.
    for (;;) {
        long long left = -1;
        if (end != Clock::time_point::max()) {
            left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left < 0) left = 0;
        }
        pollfd p{sock, events, 0};
        int r = DULPRV_poll(&p, 1, int(left));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// OpenSSL reads and writes the socket through these, so that a peer gone
// away is an error rather than SIGPIPE, and the reader's recv hook sees
// the bytes of secured connections too.
int bioWrite(BIO* bio, const char* data, int length) {
    // A flag left from an earlier call would make a real failure look like one to retry. Set again
    // below, it is what turns a full socket into SSL_ERROR_WANT_WRITE.
    BIO_clear_retry_flags(bio);
    int sock = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    ssize_t r = ::send(sock, data, size_t(length), MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return int(r);
}

int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    int sock = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    ssize_t r = DULPRV_recv(sock, data, size_t(length), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return int(r);
}

// Sends are not buffered, so a flush has nothing to do, but it must report success or the
// handshake would not go on. All other commands get 0.
long bioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write through a BIO that is not marked as initialised. The method has
// no destroy callback, so freeing the BIO leaves the socket open.
int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, kept for the life of the process.
const BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dul socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

bool isOneOf(int reason, std::initializer_list<int> reasons) {
    for (int r : reasons)
        if (r == reason) return true;
    return false;
}

// Plain words for why OpenSSL failed: the verification result when the
// peer's certificate was refused, else the first reason it queued.
std::string failureWords(SSL* ssl, int error, const std::string& host) {
    int reason = 0;
    const char* reasonText = nullptr;
    bool verifyFailed = false;
    // Empties the queue as it goes. The first SSL reason is kept for the wording, but a refused
    // certificate is noticed wherever it stands in the queue.
    while (unsigned long e = ERR_get_error()) {
        if (ERR_GET_LIB(e) != ERR_LIB_SSL) continue;
        if (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) verifyFailed = true;
        if (reason == 0) {
            reason = ERR_GET_REASON(e);
            reasonText = ERR_reason_error_string(e);
        }
    }
    std::string detail = reasonText != nullptr ? reasonText : "";
    if (verifyFailed) {
        long result = SSL_get_verify_result(ssl);
        std::string out =
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
        if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
            out += " (the certificate is not for " + host + ")";
        return out;
    }
    if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return "peer sent no certificate";
    auto* session = static_cast<const DULPRV_TLSSession*>(SSL_get_app_data(ssl));
    // Only one alert says this outright. A general handshake failure, an early end or no reason at
    // all counts as this case only when certificateAsked is set, so this test has to come before
    // the one for a plain close below.
    if (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
        (session != nullptr && session->certificateAsked &&
         isOneOf(reason,
                 {0, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, SSL_R_UNEXPECTED_EOF_WHILE_READING})))
        return "the peer demands a client certificate and none was given";
    if (isOneOf(reason,
                {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, SSL_R_TLSV1_ALERT_UNKNOWN_CA,
                 SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN,
                 SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED, SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE}))
        return "the peer refused our certificate (" + detail + ")";
    if (isOneOf(reason,
                {SSL_R_WRONG_VERSION_NUMBER, SSL_R_PACKET_LENGTH_TOO_LONG, SSL_R_UNKNOWN_PROTOCOL,
                 SSL_R_HTTP_REQUEST, SSL_R_HTTPS_PROXY_REQUEST, SSL_R_RECORD_LENGTH_MISMATCH}))
        return "the peer does not speak TLS (" + detail + ")";
    if (isOneOf(reason, {SSL_R_UNSUPPORTED_PROTOCOL, SSL_R_NO_PROTOCOLS_AVAILABLE,
                         SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, SSL_R_VERSION_TOO_LOW}))
        return "no TLS version in common (TLS 1.2 and 1.3 only: " + detail + ")";
    if (reason == 0 || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // Callers set errno to 0 before the OpenSSL call, so a value here comes from that call; 0
        // means the peer simply closed.
        if (error == SSL_ERROR_SYSCALL && errno != 0)
            return std::string("the connection failed (") + std::strerror(errno) + ")";
        return "the peer closed the connection";
    }
    return "handshake failed (" + detail + ")";
}

CONDITION pushFailure(CONDITION cond, const std::string& peer, const std::string& why) {
    return COND_PushCondition(cond, DUL_Message(cond), peer.c_str(), why.c_str());
}

bool isAddressLiteral(const std::string& host) {
    unsigned char bytes[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// The server's certificate must name the host we asked for: a DNS name
// (also sent as the server name) or an address.
bool checkName(SSL* ssl, const std::string& host) {
    // An address is compared with the addresses in the certificate, and no server name is sent,
    // since that extension allows DNS names only.
    if (isAddressLiteral(host))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host.c_str()) == 1 &&
           SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

struct SessionFree {
    void operator()(DULPRV_TLSSession* s) const {
        // SSL_free also frees the BIO attached to it and accepts null, so this fits a handshake
        // that failed in SSL_new too.
        SSL_free(s->ssl);
        delete s;
    }
};

CONDITION handshake(DUL_AssociationRecord* association, const DULPRV_TLSContext* context,
                    bool client, const std::string& host, const std::string& peer, int seconds) {
    // SSL_get_error looks at this thread's error queue, so an old entry would be taken for a
    // failure of this handshake.
    ERR_clear_error();
    int sock = association->connection;
    // Every read and write of a secured connection waits in poll, never in
    // the call, so the limits hold when a record arrives in pieces.
    int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return pushFailure(DUL_TLS_HANDSHAKE_FAILED, peer, std::strerror(errno));
    std::unique_ptr<DULPRV_TLSSession, SessionFree> s(new (std::nothrow) DULPRV_TLSSession);
    if (!s) return pushFailure(DUL_TLS_HANDSHAKE_FAILED, peer, "out of memory");
    s->peer = peer;
    s->ssl = SSL_new(context->ctx);
    BIO* bio = socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
    if (s->ssl == nullptr || bio == nullptr) {
        // The BIO does not belong to the SSL object yet, so it is freed by hand; either pointer
        // may be null here. From SSL_set_bio on, freeing the session frees it too.
        BIO_free(bio);
        return pushFailure(DUL_TLS_HANDSHAKE_FAILED, peer, "out of memory");
    }
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(sock)));
    SSL_set_app_data(s->ssl, s.get());
    SSL_set_bio(s->ssl, bio, bio);
    // A client always checks the server's certificate; a server asks for one only if the context
    // requires it, and then refuses a client without.
    if (client) {
        SSL_set_connect_state(s->ssl);
        SSL_set_verify(s->ssl, SSL_VERIFY_PEER, nullptr);
        if (!checkName(s->ssl, host))
            return pushFailure(DUL_TLS_HANDSHAKE_FAILED, peer,
                               "cannot check the certificate's name against " + host);
    } else {
        SSL_set_accept_state(s->ssl);
        SSL_set_verify(s->ssl,
                       context->requirePeerCertificate
                           ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                           : SSL_VERIFY_NONE,
                       nullptr);
    }
    // One deadline covers the whole handshake, however many round trips it takes. With 30 seconds
    // allowed and 12 used, the next wait lasts at most 18.
    Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        errno = 0;
        int r = SSL_do_handshake(s->ssl);
        if (r == 1) break;
        int error = SSL_get_error(s->ssl, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (waitFor(sock, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, end)) continue;
            ERR_clear_error();
            return DULPRV_pushTimeout(("no TLS handshake with " + peer).c_str(), seconds);
        }
        return pushFailure(DUL_TLS_HANDSHAKE_FAILED, peer, failureWords(s->ssl, error, host));
    }
    // Only a finished handshake reaches the association, which holds the session from here until
    // DULPRV_tlsEnd. On an earlier return the unique_ptr frees it and association->tls is left as
    // it was.
    association->tls = s.release();
    return DUL_NORMAL;
}

} // namespace

CONDITION DULPRV_tlsConnect(DUL_AssociationRecord* association, const DULPRV_TLSContext* context,
                            const std::string& host, const std::string& peer, int seconds) {
    return handshake(association, context, true, host, peer, seconds);
}

CONDITION DULPRV_tlsAccept(DUL_AssociationRecord* association, const DULPRV_TLSContext* context,
                           const std::string& peer, int seconds) {
    return handshake(association, context, false, "", peer, seconds);
}

// Answers like recv, so that the reader's fill can treat both kinds of connection alike: a count
// above 0 for bytes, 0 for the end, -1 with errno for try again.
ssize_t DULPRV_tlsRead(DUL_AssociationRecord* association, void* buffer, size_t length) {
    DULPRV_TLSSession* s = association->tls;
    if (s->broken || s->ended) return 0;
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = SSL_read_ex(s->ssl, buffer, length, &got);
    if (r == 1) return ssize_t(got);
    int error = SSL_get_error(s->ssl, r);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        // Makes fill mark the socket as drained and wait in its own poll, under its own time
        // limit.
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE: // the peer's key update wants an answer
        // The reader's fill waits only for input, so the wait for output happens here. EINTR then
        // makes it call again at once, without polling first.
        waitFor(association->connection, POLLOUT, Clock::time_point::max());
        errno = EINTR;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        // Kept apart from broken: the peer has finished sending, but writeAll still writes and
        // DULPRV_tlsEnd still says goodbye.
        s->ended = true;
        return 0;
    case SSL_ERROR_SYSCALL: // the connection itself went: a close as over TCP
        s->broken = true;
        if (s->certificateAsked)
            pushFailure(DUL_TLS_IO_ERROR, s->peer, failureWords(s->ssl, error, ""));
        ERR_clear_error();
        return 0;
    default:
        s->broken = true;
        pushFailure(DUL_TLS_IO_ERROR, s->peer, failureWords(s->ssl, error, ""));
        return 0;
    }
}

bool DULPRV_tlsHasPending(const DUL_AssociationRecord* association) {
    const DULPRV_TLSSession* s = association->tls;
    if (s->broken || s->ended) return true; // the next read says so at once
    // Bytes OpenSSL has already taken off the socket do not show up in poll, so they are asked for
    // here: decrypted ones first, then records not yet processed.
    return SSL_pending(s->ssl) > 0 || SSL_has_pending(s->ssl) == 1;
}

namespace {

bool writeAll(DUL_AssociationRecord* association, const uint8_t* data, size_t length) {
    DULPRV_TLSSession* s = association->tls;
    while (length > 0) {
        if (s->broken) {
            errno = EPIPE;
            return false;
        }
        ERR_clear_error();
        errno = 0;
        size_t done = 0;
        // After a wait the call is repeated with the same data and length, as OpenSSL demands of
        // an unfinished write; both move on only after a success.
        int r = SSL_write_ex(s->ssl, data, length, &done);
        if (r == 1) {
            data += done;
            length -= done;
            continue;
        }
        int error = SSL_get_error(s->ssl, r);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            waitFor(association->connection, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                    Clock::time_point::max());
            continue;
        }
        s->broken = true;
        // Saved before the wording and the clearing can change it, and given back to the caller at
        // the end. If the socket gave no reason, EPIPE stands in.
        int saved = errno != 0 ? errno : EPIPE;
        if (error == SSL_ERROR_SSL || s->certificateAsked)
            pushFailure(DUL_TLS_IO_ERROR, s->peer, failureWords(s->ssl, error, ""));
        ERR_clear_error();
        errno = saved;
        return false;
    }
    return true;
}

} // namespace

// Small pieces (a PDU head, a short PDU) are gathered so that each goes out
// in the record of what follows it; large ones are written straight.
bool DULPRV_tlsWrite(DUL_AssociationRecord* association, const iovec* pieces, int count) {
    // 16384 bytes is the most one TLS record carries, so a full stage still fits in one.
    uint8_t stage[16384];
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
        size_t n = pieces[i].iov_len;
        while (n > 0) {
            // Writing straight is allowed only while the stage is empty, or bytes would overtake
            // those waiting in it. For a head of 12 bytes and a fragment of 40000, the head and
            // the first 16372 bytes fill the stage, and the other 23628 are written straight.
            if (used == 0 && n >= sizeof stage) {
                if (!writeAll(association, p, n)) return false;
                break;
            }
            size_t take = std::min(n, sizeof stage - used);
            std::memcpy(stage + used, p, take);
            used += take;
            p += take;
            n -= take;
            if (used == sizeof stage) {
                if (!writeAll(association, stage, used)) return false;
                used = 0;
            }
        }
    }
    // What is left goes out now, so nothing stays staged between calls. No bytes at all count as
    // success.
    return used == 0 || writeAll(association, stage, used);
}

void DULPRV_tlsEnd(DUL_AssociationRecord* association) {
    DULPRV_TLSSession* s = association->tls;
    if (s == nullptr) return;
    // Our goodbye only; the socket is closed next, so theirs is not awaited.
    if (!s->broken) SSL_shutdown(s->ssl);
    ERR_clear_error();
    SessionFree()(s);
    association->tls = nullptr;
}
