// Shared pieces of the service layer tests: parameter records with answered
// contexts, command and data set bytes, PDU reading on the peer's socket,
// and two associations joined back to back in one process.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dul/dulprivate.h"
#include "srv/srvprivate.h"
#include "support/conditions.h"
#include "support/script_peer.h"

namespace srvtest {

using ldtest::Bytes;
using ldtest::concat;
using ldtest::pdataPDU;
using ldtest::pdu;
using ldtest::PdvSpec;
using ldtest::putU32;

using ldtest::stackTexts;

inline Bytes releaseRQ() {
    return pdu(DUL_TYPERELEASERQ, {0, 0, 0, 0});
}
inline Bytes abortPDU(uint8_t source, uint8_t reason) {
    return pdu(DUL_TYPEABORT, {0, 0, source, reason});
}

// Sends every byte to fd.
inline void sendAll(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t r = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return;
        off += size_t(r);
    }
}

// Association records in Sta6 on socket pairs: either one record whose
// peer the test plays on a raw socket, or two records joined back to back.
struct Network {
    DUL_NetworkRecord record{};
    Network() {
        std::snprintf(record.keyType, sizeof record.keyType, "%s", KEY_NETWORK);
        std::snprintf(record.networkType, sizeof record.networkType, "%s", DUL_NETWORK_TCP);
        record.applicationFunction = DUL_AE_REQUESTOR_BIT;
        record.initialState = Sta1;
        record.timeout = 30;
        record.listenSocket = DUL_NO_SOCKET;
    }
    DUL_AssociationHandle open(int fd, uint32_t maxPDU) const {
        DUL_AssociationHandle a = DULPRV_createAssociation(&record, maxPDU);
        a->connection = fd;
        a->protocolState = Sta6;
        a->sendLimit = maxPDU;
        return a;
    }
};

struct PairedAssociation {
    Network network;
    DUL_AssociationHandle association = nullptr;
    int peer = -1;
    explicit PairedAssociation(uint32_t maxPDU = 32768) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        association = network.open(fds[0], maxPDU);
        peer = fds[1];
    }
    ~PairedAssociation() {
        if (association) DUL_DropAssociation(&association);
        if (peer >= 0) ::close(peer);
    }
    PairedAssociation(const PairedAssociation&) = delete;
    PairedAssociation& operator=(const PairedAssociation&) = delete;
    void send(const Bytes& b) const { sendAll(peer, b); }
    int state() const { return association->protocolState; }
};

inline constexpr const char* kPatientFind = "1.2.840.10008.5.1.4.1.2.1.1";
inline constexpr const char* kPatientMove = "1.2.840.10008.5.1.4.1.2.1.2";
inline constexpr const char* kStudyFind = "1.2.840.10008.5.1.4.1.2.2.1";
inline constexpr const char* kStudyMove = "1.2.840.10008.5.1.4.1.2.2.2";
inline constexpr const char* kWorklist = "1.2.840.10008.5.1.4.31";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";

// PDV message control headers: bit 0 command (else data set), bit 1 last
// fragment.
inline constexpr uint8_t kCommandBit = 0x01;
inline constexpr uint8_t kLastBit = 0x02;
inline constexpr uint8_t kCommandMore = 0x01;
inline constexpr uint8_t kCommandLast = 0x03;
inline constexpr uint8_t kDataMore = 0x00;
inline constexpr uint8_t kDataLast = 0x02;

// A C-FIND request with an identifier to follow.
inline MSG_CFindRq findRequest(uint16_t id, const char* sopClass = kPatientFind) {
    MSG_CFindRq rq{};
    rq.type = MSG_TYPE_C_FIND_RQ;
    rq.messageID = id;
    rq.dataSetType = MSG_DATASET_PRESENT;
    std::snprintf(rq.classUID, sizeof rq.classUID, "%s", sopClass);
    return rq;
}

struct ContextSpec {
    uint8_t id;
    const char* abstractSyntax;
    uint8_t result = DUL_PRESENTATION_ACCEPT;
    const char* transferSyntax = "1.2.840.10008.1.2";
};

// Parameters whose accepted list answers the given contexts.
struct Params {
    DUL_AssociationParameters p{};
    explicit Params(std::vector<ContextSpec> contexts = {}) {
        DUL_InitParameters(&p);
        for (const ContextSpec& c : contexts)
            add(c);
    }
    ~Params() { DUL_FreeParameterLists(&p); }
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
    void add(const ContextSpec& c) {
        if (p.acceptedContexts == nullptr) p.acceptedContexts = LST_Create();
        DUL_PresentationContext* ctx = nullptr;
        DUL_MakePresentationCtx(&ctx, DUL_ROLE_DEFAULT, DUL_ROLE_DEFAULT, c.id, c.result,
                                c.abstractSyntax, c.transferSyntax, c.transferSyntax, nullptr);
        LST_Enqueue(&p.acceptedContexts, ctx);
    }
    DUL_PresentationContext* context(uint8_t id) const {
        DUL_PresentationContext* found = nullptr;
        DULPRV_forEach<DUL_PresentationContext>(p.acceptedContexts,
                                                [&](DUL_PresentationContext& c) {
                                                    if (c.contextID == id && found == nullptr)
                                                        found = &c;
                                                });
        return found;
    }
};

inline CONDITION collect(void* buffer, uint32_t length, int, void* ctx) {
    auto* out = static_cast<Bytes*>(ctx);
    auto* b = static_cast<uint8_t*>(buffer);
    out->insert(out->end(), b, b + length);
    return DCM_NORMAL;
}

inline Bytes encode(DCM_Object* object) {
    Bytes out;
    unsigned char buffer[4096];
    DCM_ExportStream(object, DCM_LITTLE_IMPLICIT, buffer, sizeof buffer, collect, &out);
    return out;
}

inline Bytes commandBytes(const void* message) {
    DCM_Object object = nullptr;
    MSG_BuildCommand(message, &object);
    Bytes out = encode(&object);
    DCM_CloseObject(&object);
    return out;
}

// One implicit little endian element, written by hand.
inline Bytes element(uint16_t group, uint16_t elem, const std::string& value) {
    Bytes b{uint8_t(group), uint8_t(group >> 8), uint8_t(elem), uint8_t(elem >> 8)};
    uint32_t n = uint32_t(value.size());
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(n >> (8 * i)));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// An identifier from (tag, text) pairs; the caller closes it.
struct Key {
    DCM_Tag tag;
    std::string value;
};
inline DCM_Object identifier(const std::vector<Key>& keys) {
    DCM_Object object = nullptr;
    DCM_CreateObject(&object, 0);
    for (const Key& k : keys) {
        DCM_ElementSpec e{
            k.tag, DCM_UK, "", 1, uint32_t(k.value.size()), const_cast<char*>(k.value.c_str())};
        DCM_LookupElement(&e);
        DCM_AddElement(&object, &e);
    }
    return object;
}
// The identifier of the keys as the last data PDV on context 1.
inline Bytes identifierPDU(const std::vector<Key>& keys) {
    DCM_Object query = identifier(keys);
    Bytes bytes = pdataPDU({{1, kDataLast, encode(&query)}});
    DCM_CloseObject(&query);
    return bytes;
}

inline std::string text(DCM_Object* object, DCM_Tag tag) {
    char* value = DCM_GetValueText(object, tag);
    std::string out = value ? value : "<none>";
    std::free(value);
    return out;
}

// Reads one whole PDU from fd (blocking); empty when the socket closed.
inline Bytes readPDU(int fd) {
    auto readFull = [fd](uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    };
    Bytes head(6);
    if (!readFull(head.data(), 6)) return {};
    uint32_t length =
        uint32_t(head[2]) << 24 | uint32_t(head[3]) << 16 | uint32_t(head[4]) << 8 | head[5];
    Bytes pdu = head;
    pdu.resize(6 + length);
    if (!readFull(pdu.data() + 6, length)) return {};
    return pdu;
}

inline bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The PDVs of a P-DATA-TF PDU.
inline std::vector<PdvSpec> pdvsOf(const Bytes& pdu) {
    std::vector<PdvSpec> out;
    size_t at = 6;
    while (pdu.size() >= 6 && pdu[0] == DUL_TYPEDATA && at + 6 <= pdu.size()) {
        uint32_t n = uint32_t(pdu[at]) << 24 | uint32_t(pdu[at + 1]) << 16 |
                     uint32_t(pdu[at + 2]) << 8 | pdu[at + 3];
        if (n < 2 || at + 4 + n > pdu.size()) break;
        out.push_back({pdu[at + 4], pdu[at + 5],
                       Bytes(pdu.begin() + long(at) + 6, pdu.begin() + long(at) + 4 + n)});
        at += 4 + n;
    }
    return out;
}

// Everything the peer sent as PDVs until (and including) the PDV with the
// last flag, for commands (command = true) or data sets.
struct Received {
    std::vector<PdvSpec> pdvs;
    Bytes bytes() const {
        Bytes all;
        for (const PdvSpec& p : pdvs)
            all.insert(all.end(), p.data.begin(), p.data.end());
        return all;
    }
};

// Reads PDUs from fd and splits them into objects (commands and data sets).
struct PeerReader {
    explicit PeerReader(int peer) : fd(peer) {}
    int fd;
    std::vector<PdvSpec> queue;
    Received next() {
        Received r;
        for (;;) {
            if (queue.empty()) {
                Bytes pdu = readPDU(fd);
                if (pdu.empty()) return r;
                queue = pdvsOf(pdu);
                if (queue.empty()) return r;
            }
            PdvSpec p = queue.front();
            queue.erase(queue.begin());
            r.pdvs.push_back(p);
            if (p.control & kLastBit) return r;
        }
    }
    // Decodes the next object; the caller closes it.
    DCM_Object nextObject() {
        Bytes b = next().bytes();
        DCM_Object object = nullptr;
        DCM_ImportStream(b.data(), uint32_t(b.size()), DCM_LITTLE_IMPLICIT, &object);
        return object;
    }
    // Parses the next command into a malloc'ed record (MSG_Free it).
    template <class Record> Record* nextCommand() {
        DCM_Object object = nextObject();
        if (object == nullptr) return nullptr;
        Record* message = nullptr;
        MSG_ParseCommand(&object, &message);
        DCM_CloseObject(&object);
        return message;
    }
};

// A command (and optional data set) as one P-DATA PDU on context id.
inline Bytes messagePDU(uint8_t id, const void* message, DCM_Object* dataSet = nullptr) {
    std::vector<PdvSpec> pdvs{{id, kCommandLast, commandBytes(message)}};
    if (dataSet != nullptr) pdvs.push_back({id, kDataLast, encode(dataSet)});
    return pdataPDU(pdvs);
}

// A malloc'ed copy, as SRV_ReceiveCommand hands requests out.
template <class Record> Record* received(const Record& record) {
    auto* copy = static_cast<Record*>(std::malloc(sizeof(Record)));
    std::memcpy(static_cast<void*>(copy), &record, sizeof(Record));
    return copy;
}

inline constexpr DCM_Tag kLevel = DCM_MAKETAG(0x0008, 0x0052);
inline constexpr DCM_Tag kPatientName = DCM_MAKETAG(0x0010, 0x0010);
inline constexpr DCM_Tag kPatientID = DCM_MAKETAG(0x0010, 0x0020);
inline constexpr DCM_Tag kStudyUID = DCM_MAKETAG(0x0020, 0x000D);

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// A variable item: type, reserved, 16-bit length, body.
// Built at its final size: growing a short vector here trips a false
// -Warray-bounds of GCC 12 at -O3.
inline Bytes item(uint8_t type, const Bytes& body) {
    Bytes b(4 + body.size());
    b[0] = type;
    b[2] = uint8_t(body.size() >> 8);
    b[3] = uint8_t(body.size());
    std::copy(body.begin(), body.end(), b.begin() + 4);
    return b;
}
inline Bytes title16(const std::string& t) {
    Bytes b = text(t);
    b.resize(16, ' ');
    return b;
}

// A-ASSOCIATE-AC accepting contexts 1, 3, 5, ... (one per syntax, in the
// order proposed) with Implicit VR Little Endian.
inline Bytes associateAC(size_t contexts, uint32_t maxPDU = 16384) {
    Bytes body{0, 1, 0, 0};                                           // 6-9 version, reserved
    body = concat({body, title16("ACCEPTOR"), title16("REQUESTOR")}); // 10-41 titles
    body.resize(body.size() + 32, 0);                                 // 42-73 reserved
    Bytes items = item(0x10, text("1.2.840.10008.3.1.1.1"));          // application context
    for (size_t i = 0; i < contexts; i++) {
        Bytes ctx{uint8_t(2 * i + 1), 0, DUL_PRESENTATION_ACCEPT,
                  0}; // id, reserved, result, reserved
        items = concat({items, item(0x21, concat({ctx, item(0x40, text("1.2.840.10008.1.2"))}))});
    }
    Bytes max;
    putU32(max, maxPDU);
    items = concat({items, item(0x50, concat({item(0x51, max), item(0x52, text("1.2.3.4"))}))});
    return pdu(DUL_TYPEASSOCIATEAC, concat({body, items}));
}

// The command record carried by the PDVs of a PDU, or null (MSG_Free it).
template <class Record> Record* commandOf(const Bytes& pdu) {
    Received r{pdvsOf(pdu)};
    if (r.pdvs.empty() || !(r.pdvs.front().control & kCommandBit)) return nullptr;
    Bytes b = r.bytes();
    DCM_Object object = nullptr;
    if (DCM_ImportStream(b.data(), uint32_t(b.size()), DCM_LITTLE_IMPLICIT, &object) != DCM_NORMAL)
        return nullptr;
    Record* message = nullptr;
    MSG_ParseCommand(&object, &message);
    DCM_CloseObject(&object);
    return message;
}

struct JoinedAssociations {
    Network network;
    DUL_AssociationHandle left = nullptr;
    DUL_AssociationHandle right = nullptr;
    explicit JoinedAssociations(uint32_t maxPDU = 16384) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        left = network.open(fds[0], maxPDU);
        right = network.open(fds[1], maxPDU);
    }
    ~JoinedAssociations() {
        if (left) DUL_DropAssociation(&left);
        if (right) DUL_DropAssociation(&right);
    }
    // The next request on the right, as the acceptor receives it (null if
    // none came); *id is its context.
    template <class Request> Request* receiveRequest(const Params& params, uint8_t* id) {
        MSG_Type type = MSG_TYPE_ANY;
        void* message = nullptr;
        if (SRV_ReceiveCommand(&right, &params.p, DUL_BLOCKING, 0, id, nullptr, &type, &message) !=
            SRV_NORMAL)
            return nullptr;
        return static_cast<Request*>(message);
    }
};

} // namespace srvtest
