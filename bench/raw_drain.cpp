// raw_drain: the floor of a patient search. It opens an association with
// hand-made bytes, sends one patient-level C-FIND and an A-RELEASE-RQ behind
// it, then reads everything the server sends until it closes, decoding
// nothing. Only a server that answers in order (fast_findscp) suits it.
//
//   raw_drain HOST PORT   prints "N bytes"
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "wire.h"

namespace {

using wire::Bytes;

Bytes associateRq() {
    Bytes body;
    wire::be16(body, 1);
    wire::be16(body, 0);
    wire::title(body, "ANY-SCP");
    wire::title(body, "RAW_DRAIN");
    body.insert(body.end(), 32, 0);
    wire::item(body, 0x10, wire::kApplicationContext);
    Bytes ctx{1, 0, 0, 0};
    wire::item(ctx, 0x30, wire::kPatientRootFind);
    wire::item(ctx, 0x40, wire::kImplicitLittle);
    wire::item(body, 0x20, ctx);
    wire::userInfo(body, 16384, "RAW_DRAIN");
    return wire::pdu(wire::kAssociateRq, body);
}

Bytes findAndRelease() {
    Bytes e;
    wire::text(e, 0x0000, 0x0002, wire::kPatientRootFind, true);
    wire::us(e, 0x0000, 0x0100, 0x0020); // C-FIND-RQ
    wire::us(e, 0x0000, 0x0110, 1);
    wire::us(e, 0x0000, 0x0700, 0);
    wire::us(e, 0x0000, 0x0800, 0x0102);
    Bytes id;
    wire::text(id, 0x0008, 0x0052, "PATIENT");
    wire::text(id, 0x0010, 0x0010, "*");
    wire::text(id, 0x0010, 0x0020, "");
    wire::text(id, 0x0010, 0x0030, "");
    Bytes b;
    wire::pdata(b, 1, wire::kCommand | wire::kLast, wire::command(e));
    wire::pdata(b, 1, wire::kLast, id);
    Bytes release = wire::pdu(wire::kReleaseRq, Bytes(4, 0));
    b.insert(b.end(), release.begin(), release.end());
    return b;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: raw_drain HOST PORT\n", stderr);
        return 2;
    }
    int fd = wire::connectTo(argv[1], argv[2]);
    if (fd < 0) {
        std::fprintf(stderr, "raw_drain: cannot connect to %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    uint8_t type = 0;
    Bytes ac;
    if (!wire::sendAll(fd, associateRq()) || !wire::readPdu(fd, &type, &ac) ||
        type != wire::kAssociateAc || !wire::sendAll(fd, findAndRelease())) {
        std::fputs("raw_drain: the association was not accepted\n", stderr);
        return 1;
    }
    static uint8_t buffer[1 << 16];
    long long total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    ::close(fd);
    std::printf("%lld bytes\n", total);
    return total > 0 ? 0 : 1;
}
