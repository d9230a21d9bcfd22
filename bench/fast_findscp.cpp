// fast_findscp: a find server that costs next to nothing, so that a
// benchmark times the requestor and not the server. Every response stream
// (the pending responses of a level, command and identifier in a PDU each,
// then the final success) is encoded once at start-up; a request only has its
// message ID and context ID patched in before the stream goes out in as few
// sends as the socket takes.
//
//   fast_findscp --port P [--patients N] [--studies S] [--series K]
//
// Listens on 127.0.0.1 only and serves one association at a time until it is
// stopped. Accepts Patient and Study Root FIND with Implicit VR Little Endian;
// patient-level queries get N matches, study-level S and series-level K,
// whatever the keys. It checks what it reads, but is no conformant acceptor:
// anything it does not expect ends the association.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "responses.h"
#include "wire.h"

namespace {

using wire::Bytes;

// A level's whole answer with the places a request's IDs go.
struct Stream {
    Bytes bytes;
    std::vector<size_t> messageIDs; // offsets of (0000,0120)'s value
    std::vector<size_t> contextIDs; // offsets of each PDV's context ID
};

void addResponse(Stream* s, const char* classUID, uint16_t status, const Bytes* identifier) {
    size_t idAt = 0;
    Bytes cmd = responses::command(classUID, status, identifier != nullptr, &idAt);
    size_t pdv = wire::pdata(s->bytes, 1, wire::kCommand | wire::kLast, cmd);
    s->contextIDs.push_back(pdv);
    s->messageIDs.push_back(pdv + 2 + idAt); // after the context ID and control header
    if (identifier != nullptr)
        s->contextIDs.push_back(wire::pdata(s->bytes, 1, wire::kLast, *identifier));
}

Stream makeStream(int matches, const char* classUID, Bytes (*identifier)(int)) {
    Stream s;
    for (int i = 0; i < matches; i++) {
        Bytes id = identifier(i);
        addResponse(&s, classUID, 0xFF00, &id);
    }
    addResponse(&s, classUID, 0x0000, nullptr);
    return s;
}

struct Server {
    Stream patients, studies, series, none;
};

// Value of an element in an implicit little endian stream; text loses its padding.
bool findValue(const Bytes& b, uint16_t group, uint16_t element, std::string* value, bool text) {
    for (size_t at = 0; at + 8 <= b.size();) {
        uint32_t len = wire::getLe32(&b[at + 4]);
        if (len > b.size() - at - 8) return false;
        if (wire::getLe16(&b[at]) == group && wire::getLe16(&b[at + 2]) == element) {
            value->assign(reinterpret_cast<const char*>(&b[at + 8]), len);
            while (text && !value->empty() && (value->back() == ' ' || value->back() == '\0'))
                value->pop_back();
            return true;
        }
        at += 8 + size_t(len);
    }
    return false;
}

bool findU16(const Bytes& b, uint16_t group, uint16_t element, uint16_t* value) {
    std::string v;
    if (!findValue(b, group, element, &v, false) || v.size() != 2) return false;
    *value = wire::getLe16(reinterpret_cast<const uint8_t*>(v.data()));
    return true;
}

// Answers an A-ASSOCIATE-RQ body; false when it cannot be read.
bool associate(int fd, const Bytes& rq) {
    if (rq.size() < 68) return false;
    Bytes body;
    wire::be16(body, 1);
    wire::be16(body, 0);
    body.insert(body.end(), rq.begin() + 4, rq.begin() + 68); // titles and reserved, echoed
    wire::item(body, 0x10, wire::kApplicationContext);
    int accepted = 0;
    for (size_t at = 68; at + 4 <= rq.size();) {
        uint8_t type = rq[at];
        size_t len = wire::getBe16(&rq[at + 2]);
        if (len > rq.size() - at - 4) return false;
        if (type == 0x20 && len >= 4) {
            const uint8_t* p = &rq[at + 4];
            std::string abstract;
            bool implicit = false;
            for (size_t s = 4; s + 4 <= len;) {
                size_t n = wire::getBe16(p + s + 2);
                if (n > len - s - 4) return false;
                std::string v(reinterpret_cast<const char*>(p + s + 4), n);
                while (!v.empty() && v.back() == '\0')
                    v.pop_back();
                if (p[s] == 0x30) abstract = v;
                if (p[s] == 0x40 && v == wire::kImplicitLittle) implicit = true;
                s += 4 + n;
            }
            bool find = abstract == wire::kPatientRootFind || abstract == wire::kStudyRootFind;
            uint8_t result = !find ? 3 : !implicit ? 4 : 0;
            accepted += result == 0;
            Bytes ctx{p[0], 0, result, 0};
            wire::item(ctx, 0x40, wire::kImplicitLittle);
            wire::item(body, 0x21, ctx);
        }
        at += 4 + len;
    }
    wire::userInfo(body, 16384, "LD_FAST_FINDSCP");
    return accepted > 0 && wire::sendAll(fd, wire::pdu(wire::kAssociateAc, body));
}

bool answer(int fd, Stream* s, uint16_t messageID, uint8_t contextID) {
    for (size_t at : s->messageIDs) {
        s->bytes[at] = uint8_t(messageID);
        s->bytes[at + 1] = uint8_t(messageID >> 8);
    }
    for (size_t at : s->contextIDs)
        s->bytes[at] = contextID;
    return wire::sendAll(fd, s->bytes);
}

// One association: requests answered until release, abort or an error.
void serve(int fd, Server* server) {
    uint8_t type = 0;
    Bytes body;
    if (!wire::readPdu(fd, &type, &body) || type != wire::kAssociateRq || !associate(fd, body))
        return;
    Bytes cmd, data;
    bool haveCommand = false;
    while (wire::readPdu(fd, &type, &body)) {
        if (type == wire::kReleaseRq) {
            wire::sendAll(fd, wire::pdu(wire::kReleaseRp, Bytes(4, 0)));
            return;
        }
        if (type != wire::kPData) return;
        for (size_t at = 0; at + 6 <= body.size();) {
            uint32_t len = wire::getBe32(&body[at]);
            if (len < 2 || len > body.size() - at - 4) return;
            uint8_t ctx = body[at + 4], control = body[at + 5];
            Bytes& into = control & wire::kCommand ? cmd : data;
            into.insert(into.end(), body.begin() + long(at + 6), body.begin() + long(at + 4 + len));
            at += 4 + len;
            if (!(control & wire::kLast)) continue;
            if (control & wire::kCommand) haveCommand = true;
            uint16_t field = 0, messageID = 0, dataSet = 0x0101;
            if (!haveCommand || !findU16(cmd, 0x0000, 0x0100, &field)) continue;
            findU16(cmd, 0x0000, 0x0800, &dataSet);
            if (field == 0x0FFF) { // C-CANCEL: everything has gone out already
                cmd.clear();
                haveCommand = false;
                continue;
            }
            if (field != 0x0020 || !findU16(cmd, 0x0000, 0x0110, &messageID)) return;
            if (dataSet != 0x0101 && (control & wire::kCommand)) continue; // identifier to come
            std::string level;
            findValue(data, 0x0008, 0x0052, &level, true);
            Stream* s = level == "PATIENT"  ? &server->patients
                        : level == "STUDY"  ? &server->studies
                        : level == "SERIES" ? &server->series
                                            : &server->none;
            if (!answer(fd, s, messageID, ctx)) return;
            cmd.clear();
            data.clear();
            haveCommand = false;
        }
    }
}

int count(const char* text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && n >= 0 && n <= 10000000 ? int(n) : -1;
}

} // namespace

int main(int argc, char** argv) {
    int port = -1, patients = 1000, studies = 50, seriesPerStudy = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int n = count(argv[i + 1]);
        if (a == "--port")
            port = n;
        else if (a == "--patients")
            patients = n;
        else if (a == "--studies")
            studies = n;
        else if (a == "--series")
            seriesPerStudy = n;
        else
            n = -1;
        if (n < 0 || argc % 2 == 0) {
            std::fputs("usage: fast_findscp --port P [--patients N] [--studies S] [--series K]\n",
                       stderr);
            return 2;
        }
    }
    if (port < 0 || port > 65535 || patients < 0 || studies < 0 || seriesPerStudy < 0) {
        std::fputs("fast_findscp: --port is needed\n", stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Server server;
    server.patients = makeStream(patients, wire::kPatientRootFind, responses::patient);
    server.studies = makeStream(studies, wire::kPatientRootFind, responses::study);
    server.series = makeStream(seriesPerStudy, wire::kPatientRootFind, responses::series);
    server.none = makeStream(0, wire::kPatientRootFind, nullptr);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 16) != 0) {
        std::perror("fast_findscp: listen");
        return 1;
    }
    std::printf("fast_findscp listening on 127.0.0.1:%d (%d patients, %d studies, %d series)\n",
                port, patients, studies, seriesPerStudy);
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve(fd, &server);
        ::close(fd);
    }
}
