// TCP transport: network and association records, the acceptor's listening
// socket, the requestor's connect, the acceptor's accept and closing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dul/dulcond.h"
#include "dul/dulprivate.h"
#include "dul/dultls.h"
#include "thr/vktthread.h"

namespace {

// Turns lingering off, so that close returns at once while the kernel goes on sending what is
// still queued. False leaves the reason in errno for the caller to report.
bool setLingerOff(int sock) {
    linger l{0, 0};
    return ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

// Covers integer-valued options. The caller decides whether a refusal matters: buffer sizes and
// TCP_NODELAY are tuning and their result is ignored, while SO_REUSEADDR is checked.
bool setIntOption(int sock, int level, int option, int value) {
    return ::setsockopt(sock, level, option, &value, sizeof value) == 0;
}

// Turns the current errno into a pushed condition. Call it straight after the failing system call
// and before any close, which could overwrite errno.
CONDITION initError() {
    return DULPRV_push(DUL_TCP_INIT_ERROR, DULPRV_errorText());
}

using Clock = std::chrono::steady_clock;

// Waits until the socket is writable or the end is reached. The time left is worked out anew on
// each round, so signals that interrupt poll cannot stretch the wait. Once the end has passed the
// wait is 0, which still takes one look at the socket.
bool waitWritable(int sock, Clock::time_point end) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{sock, POLLOUT, 0};
        int r = ::poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// A non-blocking connect bounded by the deadline, so that an address that
// drops our SYNs cannot hold the caller for the system's two minutes.
// false with errno set on failure; *timedOut tells the expiry apart.
bool connectSocket(int sock, const sockaddr* address, socklen_t length, Clock::time_point end,
                   bool* timedOut) {
    *timedOut = false;
    // The original flags are kept, because the socket has to be blocking again once connected. The
    // failure paths do not restore them; the caller closes the socket there.
    int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (::connect(sock, address, length) != 0) {
        // Both values mean that the connection attempt carries on in the background: EINPROGRESS
        // because the socket is non-blocking, EINTR because an interrupted connect is not
        // abandoned. Calling connect again would be wrong, so the code waits for the outcome.
        if (errno != EINPROGRESS && errno != EINTR) return false;
        if (!waitWritable(sock, end)) {
            *timedOut = true;
            return false;
        }
        // A socket also turns writable when its connect has failed, so poll alone proves nothing.
        // SO_ERROR holds the real outcome, and it is moved into errno where the caller looks for
        // it.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    return ::fcntl(sock, F_SETFL, flags) == 0;
}

// "host:port", or "[address]:port" for an IPv6 literal (whose colons the
// plain form cannot carry). An IPv6 literal without brackets ("::1:104", as
// a form's host and port fields make it) ends at the last colon: the port
// is never optional, so that is the only reading.
bool splitAddress(const char* text, std::string* host, int* port) {
    // The last colon picks the form: a leading bracket is tested first, then a text whose first
    // and last colons differ is taken as a bare IPv6 literal, and the rest must be a plain host
    // and port.
    const char* last = std::strrchr(text, ':');
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        // Empty brackets are refused, and so is a bracket not followed directly by a colon.
        // "[::1]:104" gives the host "::1" and the port 104.
        if (close == nullptr || close == text + 1 || close[1] != ':') return false;
        host->assign(text + 1, close);
        if (std::sscanf(close + 2, "%d", port) != 1) return false;
    } else if (last != nullptr && std::strchr(text, ':') != last) {
        // For "::1:104" the last colon stands before 104, so the host becomes "::1". inet_pton
        // then has to accept it, which turns away something like "a:b:104".
        host->assign(text, last);
        in6_addr bytes;
        if (::inet_pton(AF_INET6, host->c_str(), &bytes) != 1) return false;
        if (std::sscanf(last + 1, "%d", port) != 1) return false;
    } else {
        char name[DUL_LEN_ADDRESS + 1];
        // The width 63 must not exceed DUL_LEN_ADDRESS, or sscanf would write past name. A missing
        // host or port gives fewer than 2 conversions and is refused.
        if (std::sscanf(text, "%63[^:]:%d", name, port) != 2) return false;
        host->assign(name);
    }
    // The range check matters because the port is later narrowed to uint16_t: 65536 would silently
    // become 0.
    return *port >= 0 && *port <= 65535;
}

// Owns the result of getaddrinfo, so that the early returns of the requestor free it too. Copying
// is deleted because two owners would free the same list twice.
struct AddressList {
    addrinfo* first = nullptr;
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList() {
        if (first != nullptr) ::freeaddrinfo(first);
    }
};

// Tries each address of the host in turn (IPv6 and IPv4 as the resolver
// orders them) until one connects; all share one deadline. The socket, or
// -1 with errno set (*timedOut when the deadline passed).
int connectHost(const addrinfo* found, int port, int seconds, bool* timedOut) {
    // The end is fixed once, before the loop. With 30 seconds and a first address that fails after
    // 20, the next one has 10 left.
    Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    // Reported when the loop finds no address it can try, so that errno is never left at a stale
    // value.
    int error = ECONNREFUSED;
    *timedOut = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Works on a copy, because the resolver's list is const here and carries no port: it was
        // looked up without a service. sockaddr_storage has room for both families.
        sockaddr_storage to{};
        if (a->ai_addrlen > sizeof to) continue;
        std::memcpy(&to, a->ai_addr, a->ai_addrlen);
        if (to.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(uint16_t(port));
        else if (to.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(uint16_t(port));
        else
            continue;
        int sock = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            error = errno;
            continue;
        }
        if (connectSocket(sock, reinterpret_cast<sockaddr*>(&to), a->ai_addrlen, end, timedOut))
            return sock;
        // Saved before close, which may change errno. The last failure is the one reported.
        error = errno;
        ::close(sock);
        // The deadline is shared, so after it has passed the remaining addresses would have no
        // time either.
        if (*timedOut) break;
    }
    errno = error;
    return -1;
}

// The peer's host name (cut at the first dot unless full names are asked
// for) or its numeric address, as the calling presentation address.
void storePeerName(int sock, unsigned long options, DUL_AssociationParameters* params) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    char name[NI_MAXHOST];
    char* out = params->callingAddress;
    size_t room = sizeof params->callingAddress;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) len = 0;
    if (len != 0 && ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, name, sizeof name,
                                  nullptr, 0, NI_NAMEREQD) == 0) {
        if (!(options & DUL_OPT_FULL_HOST_NAME)) name[std::strcspn(name, ".")] = '\0';
        name[room - 1] = '\0'; // cut to what the parameters keep
        std::memcpy(out, name, std::strlen(name) + 1);
        return;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, out, socklen_t(room)) != nullptr) return;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    // The address is kept in network byte order, so its bytes in memory are already in the order
    // in which they are printed, whatever the host's byte order.
    const auto* b = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
    std::snprintf(out, room, "%-d.%-d.%-d.%-d", b[0], b[1], b[2], b[3]);
}

// Reads what has already arrived before a close: closing a socket with
// unread bytes makes the kernel reset the connection, and a reset can take
// our last PDU (an A-ABORT, an A-RELEASE-RP) from the peer before it reads it.
void drainAndClose(int sock) {
    // Reads at most 16 times 4096 bytes, 65536 in all, so a peer that keeps sending cannot hold up
    // the close. MSG_DONTWAIT is needed because the socket is normally blocking; an empty queue,
    // the peer's end of stream or an error ends the loop.
    char scratch[4096];
    for (int i = 0; i < 16; ++i)
        if (::recv(sock, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
    ::close(sock);
}

// The address an acceptor listens on: a literal (IPv6 in brackets or not)
// or a host name; null or empty is every IPv4 interface.
CONDITION listenAddressOf(const char* text, int port, sockaddr_storage* address,
                          socklen_t* length) {
    // Clears the whole storage, as the branches below fill in just the fields they need.
    std::memset(address, 0, sizeof *address);
    if (text == nullptr || *text == '\0') {
        auto* v4 = reinterpret_cast<sockaddr_in*>(address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(uint16_t(port));
        *length = sizeof *v4;
        return DUL_NORMAL;
    }
    std::string host(text);
    // The resolver does not take brackets: "[::1]" has size 5, and substr(1, 3) leaves "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // No service is passed, so the port is written into the address afterwards. The first result
    // is the one used, even if the name has several addresses.
    int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        std::string why = "no address for " + std::string(text) + " (" + gai_strerror(error) + ")";
        return DULPRV_push(DUL_TCP_INIT_ERROR, why.c_str());
    }
    std::memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    ::freeaddrinfo(found);
    if (address->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(uint16_t(port));
    else
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(uint16_t(port));
    return DUL_NORMAL;
}

// Returns the port in host byte order. Anything but AF_INET6 is read as IPv4, so the address must
// be of one of these two families.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A network whose TLS settings were refused makes no association at all:
// plain TCP where TLS was asked for would pass secrets in the clear.
CONDITION refusedTLS() {
    return DULPRV_push(DUL_TLS_SETUP_FAILED,
                       "this network's TLS settings were refused; it makes no association");
}

// Shared by the connecting and the accepting side, so that both get the same socket tuning before
// any PDU or TLS handshake.
void prepareConnected(int sock) {
    // Small PDUs (a P-DATA head, a release) must not wait for delayed ACKs.
    setIntOption(sock, IPPROTO_TCP, TCP_NODELAY, 1);
    setTCPBufferLength(sock);
}

} // namespace

// The text may lie in a buffer belonging to the calling thread, so it holds until that thread's
// next call; threads do not disturb each other. errno is read here, so call this before anything
// that could change it.
const char* DULPRV_errorText() {
    thread_local char text[256];
    return strerror_r(errno, text, sizeof text);
}

bool DULPRV_isTCP(const char* networkType) {
    return std::strcmp(networkType, DUL_NETWORK_TCP) == 0;
}

CONDITION DULPRV_unsupportedNetwork(const char* networkType) {
    return DULPRV_push(DUL_UNSUPPORTED_NETWORK, networkType);
}

// Makes the record and its two buffers as one cleared block: the record, then receiveBuffer, then
// readAhead. A single free therefore releases everything, and the two buffer pointers must never
// be freed or reallocated by themselves. Null means that the allocation failed; no condition is
// pushed here.
DUL_AssociationRecord* DULPRV_createAssociation(const DUL_NetworkRecord* network, uint32_t maxPDU) {
    uint32_t bufferLength = maxPDU + DUL_RECEIVE_SLACK;
    // Any PDU the reader accepts fits the read-ahead whole.
    uint32_t readCapacity =
        std::max({DUL_READ_AHEAD, bufferLength + uint32_t(DUL_PDU_HEAD), DUL_ASSOCIATE_BUFFER});
    void* block =
        DULPRV_calloc(1, sizeof(DUL_AssociationRecord) + size_t(bufferLength) + readCapacity);
    if (block == nullptr) return nullptr;
    auto* a = static_cast<DUL_AssociationRecord*>(block);
    std::snprintf(a->keyType, sizeof a->keyType, "%s", KEY_ASSOCIATION);
    std::snprintf(a->networkType, sizeof a->networkType, "%s", network->networkType);
    a->applicationFunction = network->applicationFunction;
    a->protocolState = network->initialState;
    a->timeout = network->timeout;
    // Phase limits of 0 or less fall back to DUL_DEFAULT_PHASE_TIMEOUT: 30 stays 30, while 0 and
    // -1 become the default. The general timeout above is copied as it is.
    auto limit = [](int seconds) { return seconds > 0 ? seconds : DUL_DEFAULT_PHASE_TIMEOUT; };
    a->connectTimeout = limit(network->connectTimeout);
    a->associateTimeout = limit(network->associateTimeout);
    a->releaseTimeout = limit(network->releaseTimeout);
    a->timerStart = 0;
    a->maxPDU = maxPDU;
    // Must be set explicitly, so that a record freed before it has a connection does not close a
    // descriptor it never owned.
    a->connection = DUL_NO_SOCKET;
    a->inputState = PRV_READER_AT_HEAD;
    a->streamLost = false;
    a->pdvCount = 0;
    a->pdvIndex = -1;
    a->bufferLength = bufferLength;
    a->receiveBuffer = static_cast<uint8_t*>(block) + sizeof(DUL_AssociationRecord);
    a->readAhead = a->receiveBuffer + bufferLength;
    a->readCapacity = readCapacity;
    DULPRV_dropBuffered(a);
    return a;
}

// Accepts a handle that is already null and sets it to null afterwards, so a second call does
// nothing. TLS is ended before the socket is closed, and the socket before the memory that holds
// its number is released.
void DULPRV_freeAssociation(DUL_AssociationHandle* association) {
    if (*association == nullptr) return;
    // A socket left open by a failed set-up must not leak with the record.
    DULPRV_tlsEnd(*association);
    if ((*association)->connection != DUL_NO_SOCKET) drainAndClose((*association)->connection);
    std::free(*association);
    *association = nullptr;
}

// Applies TCP_BUFFER_LENGTH, in bytes, to both directions. When the variable is unset or does not
// start with a number, the system's own sizes stay in force.
void setTCPBufferLength(int sock) {
    const char* text = std::getenv("TCP_BUFFER_LENGTH");
    int length;
    if (text == nullptr || std::sscanf(text, "%d", &length) != 1) return;
    setIntOption(sock, SOL_SOCKET, SO_SNDBUF, length);
    setIntOption(sock, SOL_SOCKET, SO_RCVBUF, length);
}

// Opens the acceptor's socket; a network without the acceptor bit succeeds with no socket. The
// field is set to DUL_NO_SOCKET first and gets the descriptor at the end, so after a failure
// closeListenerTCP has nothing to close.
CONDITION setupListenerTCP(DUL_NetworkRecord* network, const int* port, const char* address) {
    network->listenSocket = DUL_NO_SOCKET;
    if (!(network->applicationFunction & DUL_AE_ACCEPTOR_BIT)) return DUL_NORMAL;
    network->listenPort = port ? *port : 0;

    sockaddr_storage where;
    socklen_t len;
    CONDITION cond = listenAddressOf(address, network->listenPort, &where, &len);
    if (cond != DUL_NORMAL) return cond;
    int sock = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return initError();
    // "::1" means that address only, not IPv4 as well.
    if (where.ss_family == AF_INET6) setIntOption(sock, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    // The order counts: SO_REUSEADDR must be set before bind to let a restarted acceptor take its
    // port while old connections linger in TIME_WAIT, and getsockname can tell the chosen port
    // only after bind.
    if (!setIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 1) ||
        ::bind(sock, reinterpret_cast<sockaddr*>(&where), len) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&where), &len) != 0 ||
        !setLingerOff(sock)) {
        // The condition is made before close, which could replace the errno it reports.
        cond = initError();
        ::close(sock);
        return cond;
    }
    network->listenPort = portOf(where); // the real one when 0 was asked for
    network->listenSocket = sock;
    if (DULPRV_protocolTrace) std::printf("\n\n\n***BEFORE LISTEN***\n");
    ::listen(sock, 50);
    if (DULPRV_protocolTrace) std::printf("***AFTER LISTEN***\n\n\n");
    return DUL_NORMAL;
}

// Can be called repeatedly or on a network that never listened, since the field is reset to
// DUL_NO_SOCKET.
void closeListenerTCP(DUL_NetworkRecord* network) {
    if (network->listenSocket != DUL_NO_SOCKET) ::close(network->listenSocket);
    network->listenSocket = DUL_NO_SOCKET;
}

// Resolves, connects and, if the network has TLS, shakes hands. The address is parsed and refused
// TLS settings are turned away before anything touches the net. A null network means plain TCP.
CONDITION requestAssociationTCP(DUL_NetworkRecord* network, DUL_AssociationParameters* params,
                                DUL_AssociationRecord* association) {
    std::string host;
    int port;
    if (!splitAddress(params->calledAddress, &host, &port))
        return DULPRV_push(DUL_ILLEGAL_SERVICE_PARAMETER, params->calledAddress);
    if (network != nullptr && network->tlsRefused) return refusedTLS();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList found;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found.first) != 0 || found.first == nullptr)
        return DULPRV_push(DUL_UNKNOWN_HOST, host.c_str());
    bool timedOut = false;
    int sock = connectHost(found.first, port, association->connectTimeout, &timedOut);
    if (sock < 0) {
        association->connection = DUL_NO_SOCKET;
        // An expired deadline is reported as a timeout with its limit, because errno says nothing
        // useful about it; other failures report errno.
        if (!timedOut) return initError();
        std::string what = "no connection to " + std::string(params->calledAddress);
        return DULPRV_pushTimeout(what.c_str(), association->connectTimeout);
    }
    // From here the record owns the socket. The failures below return without closing it and leave
    // that to closeTransport or DULPRV_freeAssociation.
    association->connection = sock;
    if (!setLingerOff(sock)) return initError();
    prepareConnected(sock);
    if (network == nullptr || network->tls == nullptr) return DUL_NORMAL;
    // TLS gets the bare host, without brackets or port, and its own limit: associateTimeout starts
    // after the connect and is not shortened by it.
    return DULPRV_tlsConnect(association, network->tls, host, params->calledAddress,
                             association->associateTimeout);
}

// Checks the network type before the TCP code uses the listening socket.
CONDITION receiveTransportConnection(DUL_NetworkRecord* network, DUL_BLOCKOPTIONS mode,
                                     DUL_AssociationParameters* params,
                                     DUL_AssociationRecord* association) {
    if (!DULPRV_isTCP(network->networkType)) return DULPRV_unsupportedNetwork(network->networkType);
    return receiveTransportConnectionTCP(network, mode, params, association);
}

namespace {

int acceptUnderMutex(int listenSocket) {
    int sock;
    do {
        if (DULPRV_protocolTrace) std::printf("\n\n\n*************BEFORE ACCEPT*************\n");
        THR_ObtainMutex(THR_MUTEX_ACCEPT);
        sock = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        // errno is carried across the mutex release, because the loop condition and the caller's
        // failure text depend on the value accept4 left.
        int error = errno;
        THR_ReleaseMutex(THR_MUTEX_ACCEPT);
        errno = error;
        if (DULPRV_protocolTrace)
            std::printf("*************AFTER ACCEPT(sock: %d/errno: %d)*************\n\n\n", sock,
                        errno);
    } while (sock < 0 && errno == EINTR);
    return sock;
}

} // namespace

CONDITION receiveTransportConnectionTCP(DUL_NetworkRecord* network, DUL_BLOCKOPTIONS mode,
                                        DUL_AssociationParameters* params,
                                        DUL_AssociationRecord* association) {
    // DUL_TIMED looks once without waiting and reports DUL_NO_ASSOCIATION_REQUEST when nobody is
    // there. Other modes repeat bounded waits until a connection arrives, so they have no time
    // limit of their own.
    if (mode == DUL_TIMED) {
        if (!waitReadableTCP(network->listenSocket, 0))
            return DULPRV_push(DUL_NO_ASSOCIATION_REQUEST);
    } else {
        while (!waitReadableTCP(network->listenSocket, 5)) {
        }
    }
    int sock = acceptUnderMutex(network->listenSocket);
    if (sock < 0) {
        // Taken before the pushes, which may change errno. Two conditions result: the first says
        // where it failed, the second, which is returned, says why.
        const char* text = DULPRV_errorText();
        COND_PushCondition(DUL_TCP_INIT_ERROR, "Accept Error In %s, socket %d",
                           "receiveTransportConnectionTCP", sock);
        return COND_PushCondition(DUL_TCP_INIT_ERROR, "%s", text);
    }
    if (!setLingerOff(sock)) {
        const char* text = DULPRV_errorText();
        COND_PushCondition(DUL_TCP_INIT_ERROR, "In %s, socket %d", "receiveTransportConnectionTCP",
                           sock);
        ::close(sock);
        return COND_PushCondition(DUL_TCP_INIT_ERROR, "%s", text);
    }
    if (!setIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 1)) {
        CONDITION cond = initError();
        ::close(sock);
        return cond;
    }
    prepareConnected(sock);
    // Has to come before the TLS handshake, which is given callingAddress.
    storePeerName(sock, network->options, params);
    // Until this line a failure must close the socket here; afterwards the record owns it. That is
    // why the refusal below can return without a close.
    association->connection = sock;
    if (network->tlsRefused) return refusedTLS();
    if (network->tls == nullptr) return DUL_NORMAL;
    return DULPRV_tlsAccept(association, network->tls, params->callingAddress,
                            association->timeout);
}

// Ends the connection but keeps the record. TLS is ended while the socket is still open. Resetting
// the field stops DULPRV_freeAssociation from closing the number again, when it may already belong
// to another connection, and dropping the buffered bytes keeps them from being read as part of a
// later one.
void closeTransport(DUL_AssociationRecord* association) {
    if (!DULPRV_isTCP(association->networkType)) return;
    DULPRV_tlsEnd(association);
    if (association->connection != DUL_NO_SOCKET) drainAndClose(association->connection);
    association->connection = DUL_NO_SOCKET;
    DULPRV_dropBuffered(association);
}
