// Hand-made upper-layer and command bytes for the benchmark's own peers (the
// fast find server and the raw drain). They never go through the toolkit, so
// what they cost stays the same while the toolkit under test changes.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";
inline constexpr const char* kApplicationContext = "1.2.840.10008.3.1.1.1";
inline constexpr const char* kPatientRootFind = "1.2.840.10008.5.1.4.1.2.1.1";
inline constexpr const char* kStudyRootFind = "1.2.840.10008.5.1.4.1.2.2.1";
inline constexpr const char* kImplementationClass = "1.2.826.0.1.3680043.10.1021.2.1";

// PDU types.
inline constexpr uint8_t kAssociateRq = 0x01, kAssociateAc = 0x02, kPData = 0x04, kReleaseRq = 0x05,
                         kReleaseRp = 0x06, kAbort = 0x07;
// Message control header bits of a PDV.
inline constexpr uint8_t kCommand = 0x01, kLast = 0x02;

inline void be16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void be32(Bytes& b, uint32_t v) {
    be16(b, uint16_t(v >> 16));
    be16(b, uint16_t(v));
}
inline void le16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void le32(Bytes& b, uint32_t v) {
    le16(b, uint16_t(v));
    le16(b, uint16_t(v >> 16));
}
inline void patchBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline uint16_t getBe16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t getBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t getLe16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Implicit VR little endian elements; text is padded to an even length
// (UIDs with NUL, everything else with a space).
inline void text(Bytes& b, uint16_t group, uint16_t element, std::string_view value,
                 bool uid = false) {
    size_t n = value.size() + (value.size() & 1);
    le16(b, group);
    le16(b, element);
    le32(b, uint32_t(n));
    b.insert(b.end(), value.begin(), value.end());
    if (n != value.size()) b.push_back(uid ? 0 : ' ');
}
inline void us(Bytes& b, uint16_t group, uint16_t element, uint16_t value) {
    le16(b, group);
    le16(b, element);
    le32(b, 2);
    le16(b, value);
}

// A command group: the elements after (0000,0000), with the group length put in front.
inline Bytes command(const Bytes& elements) {
    Bytes b;
    le16(b, 0x0000);
    le16(b, 0x0000);
    le32(b, 4);
    le32(b, uint32_t(elements.size()));
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}

// One P-DATA-TF PDU holding one PDV; returns the offset of the PDV's
// presentation context ID in b.
inline size_t pdata(Bytes& b, uint8_t contextID, uint8_t control, const Bytes& value) {
    b.push_back(kPData);
    b.push_back(0);
    be32(b, uint32_t(value.size() + 6));
    be32(b, uint32_t(value.size() + 2));
    size_t at = b.size();
    b.push_back(contextID);
    b.push_back(control);
    b.insert(b.end(), value.begin(), value.end());
    return at;
}

// An AE title as its 16-byte space-padded field.
inline void title(Bytes& b, std::string_view t) {
    for (size_t i = 0; i < 16; i++)
        b.push_back(i < t.size() ? uint8_t(t[i]) : uint8_t(' '));
}

// An item or sub-item: type, reserved, 16-bit length, then the value.
inline void item(Bytes& b, uint8_t type, std::string_view value) {
    b.push_back(type);
    b.push_back(0);
    be16(b, uint16_t(value.size()));
    b.insert(b.end(), value.begin(), value.end());
}
inline void item(Bytes& b, uint8_t type, const Bytes& value) {
    item(b, type, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

// The user information item: maximum length, implementation class and name.
inline void userInfo(Bytes& b, uint32_t maxLength, std::string_view name) {
    Bytes u, len;
    be32(len, maxLength);
    item(u, 0x51, len);
    item(u, 0x52, kImplementationClass);
    item(u, 0x55, name);
    item(b, 0x50, u);
}

// Whole PDU from its type and body.
inline Bytes pdu(uint8_t type, const Bytes& body) {
    Bytes b{type, 0};
    be32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Writes everything, continuing short sends.
inline bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}
inline bool sendAll(int fd, const Bytes& b) {
    return sendAll(fd, b.data(), b.size());
}

// Reads exactly size bytes; false on end of stream or error.
inline bool readAll(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// One whole PDU (type and body), refusing bodies over limit.
inline bool readPdu(int fd, uint8_t* type, Bytes* body, uint32_t limit = 1u << 24) {
    uint8_t head[6];
    if (!readAll(fd, head, sizeof head)) return false;
    uint32_t length = getBe32(head + 2);
    if (length > limit) return false;
    *type = head[0];
    body->resize(length);
    return readAll(fd, body->data(), length);
}

// A connection to host:port with Nagle off, as the programs under test use; -1 when none.
inline int connectTo(const char* host, const char* port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(host, port, &hints, &found) != 0) return -1;
    int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    int on = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

} // namespace wire
