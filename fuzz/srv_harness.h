// Shared by the service fuzz targets: a network record, accepted contexts
// (for a requestor: Patient Root FIND, Patient Root MOVE and Verification),
// and an established association on a socket pair whose other end has
// already sent the input.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "dul/dulprivate.h"
#include "srv/srvprivate.h"

namespace fuzzsrv {

inline constexpr size_t maxInput = 65536; // stays below the socket buffer

inline void addContext(DUL_AssociationParameters& params, uint8_t id, const char* sopClass,
                       const char* syntax = "1.2.840.10008.1.2") {
    DUL_PresentationContext* ctx = nullptr;
    DUL_MakePresentationCtx(&ctx, DUL_ROLE_DEFAULT, DUL_ROLE_DEFAULT, id, DUL_PRESENTATION_ACCEPT,
                            sopClass, syntax, syntax, nullptr);
    LST_Enqueue(&params.acceptedContexts, ctx);
}

// The folder is made here and goes at exit, empty: the files in it go with
// their objects.
inline void setUpRecords(DUL_NetworkRecord& network, DUL_AssociationParameters& params,
                         uint32_t function, int timeout, char* folder) {
    if (mkdtemp(folder) == nullptr) abort();
    static char* made = folder;
    atexit([] { rmdir(made); });
    std::snprintf(network.keyType, sizeof network.keyType, "%s", KEY_NETWORK);
    std::snprintf(network.networkType, sizeof network.networkType, "%s", DUL_NETWORK_TCP);
    network.applicationFunction = function;
    network.initialState = Sta1;
    network.timeout = timeout;
    network.listenSocket = DUL_NO_SOCKET;
    DUL_InitParameters(&params);
    params.acceptedContexts = LST_Create();
}

inline void setUp(DUL_NetworkRecord& network, DUL_AssociationParameters& params, int timeout,
                  char* spillDir) {
    setUpRecords(network, params, DUL_AE_REQUESTOR_BIT, timeout, spillDir);
    addContext(params, 1, "1.2.840.10008.5.1.4.1.2.1.1");
    addContext(params, 3, "1.2.840.10008.5.1.4.1.2.1.2");
    addContext(params, 5, "1.2.840.10008.1.1");
}

// An association in Sta6 on fds[0]; the peer's end fds[1] has sent bytes
// [0, size) and is left open for the caller to shut or close.
inline DUL_AssociationHandle open(DUL_NetworkRecord& network, int fds[2], const uint8_t* bytes,
                                  size_t size) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    DUL_AssociationHandle association = DULPRV_createAssociation(&network, 32768);
    association->connection = fds[0];
    association->protocolState = Sta6;
    association->sendLimit = 32768;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[1], bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    return association;
}

} // namespace fuzzsrv
