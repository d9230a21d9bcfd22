// store_floor: the fastest a C-STORE sender can be into a given receiver. It
// opens one association with hand-made bytes, then for each part-10 file
// reads the data set a chunk at a time into one buffer, lays P-DATA heads of
// the receiver's maximum size around it without copying it, sends each chunk
// (the first behind the command) with one call and waits for the response.
// Nothing is decoded beyond the file's meta group and the response's status.
//
//   store_floor [--chunk BYTES] HOST PORT FILE...   prints "N stored"
//
// BYTES (128 KB) is rounded down to whole PDUs, at least one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire.h"

namespace {

using wire::Bytes;

// What the sender needs of a file: its UIDs and where the data set starts.
struct Meta {
    std::string classUID, instanceUID, syntax;
    size_t dataSet = 0;
};

std::string trimmed(const uint8_t* p, size_t n) {
    while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' '))
        n--;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The explicit little endian meta group after the preamble; false if it is
// not there or runs past the bytes.
bool parseMeta(const uint8_t* b, size_t size, Meta* meta) {
    if (size < 132 || std::memcmp(b + 128, "DICM", 4) != 0) return false;
    size_t at = 132;
    while (at + 8 <= size && wire::getLe16(b + at) == 0x0002) {
        uint16_t element = wire::getLe16(b + at + 2);
        bool longForm = std::memcmp(b + at + 4, "OB", 2) == 0 ||
                        std::memcmp(b + at + 4, "OW", 2) == 0 ||
                        std::memcmp(b + at + 4, "UN", 2) == 0;
        size_t length = longForm ? (at + 12 <= size ? wire::getLe32(b + at + 8) : size)
                                 : wire::getLe16(b + at + 6);
        size_t value = at + (longForm ? 12 : 8);
        if (value + length > size) return false;
        if (element == 0x0002) meta->classUID = trimmed(b + value, length);
        if (element == 0x0003) meta->instanceUID = trimmed(b + value, length);
        if (element == 0x0010) meta->syntax = trimmed(b + value, length);
        at = value + length;
    }
    meta->dataSet = at;
    return !meta->classUID.empty() && !meta->instanceUID.empty() && !meta->syntax.empty();
}

Bytes associateRq(const Meta& first) {
    Bytes body;
    wire::be16(body, 1);
    wire::be16(body, 0);
    wire::title(body, "STORESCP");
    wire::title(body, "STORE_FLOOR");
    body.insert(body.end(), 32, 0);
    wire::item(body, 0x10, wire::kApplicationContext);
    Bytes ctx{1, 0, 0, 0};
    wire::item(ctx, 0x30, first.classUID);
    wire::item(ctx, 0x40, first.syntax);
    wire::item(body, 0x20, ctx);
    wire::userInfo(body, 16384, "STORE_FLOOR");
    return wire::pdu(wire::kAssociateRq, body);
}

// The peer's maximum P-DATA length from its A-ASSOCIATE-AC, and whether it
// accepted context 1; 0 when it set no limit.
bool readAccept(const Bytes& ac, uint32_t* maxLength) {
    bool accepted = false;
    *maxLength = 0;
    for (size_t at = 68; at + 4 <= ac.size();) {
        uint8_t type = ac[at];
        size_t length = wire::getBe16(&ac[at + 2]);
        if (at + 4 + length > ac.size()) return false;
        const uint8_t* value = &ac[at + 4];
        if (type == 0x21 && length >= 4 && value[0] == 1) accepted = value[2] == 0;
        if (type == 0x50)
            for (size_t s = 0; s + 4 <= length;) {
                size_t sub = wire::getBe16(value + s + 2);
                if (s + 4 + sub > length) return false;
                if (value[s] == 0x51 && sub == 4) *maxLength = wire::getBe32(value + s + 4);
                s += 4 + sub;
            }
        at += 4 + length;
    }
    return accepted;
}

Bytes storeCommand(const Meta& meta, uint16_t messageID) {
    Bytes e;
    wire::text(e, 0x0000, 0x0002, meta.classUID, true);
    wire::us(e, 0x0000, 0x0100, 0x0001); // C-STORE-RQ
    wire::us(e, 0x0000, 0x0110, messageID);
    wire::us(e, 0x0000, 0x0700, 0);
    wire::us(e, 0x0000, 0x0800, 0x0000); // a data set follows
    wire::text(e, 0x0000, 0x1000, meta.instanceUID, true);
    Bytes b;
    wire::pdata(b, 1, wire::kCommand | wire::kLast, wire::command(e));
    return b;
}

// Sends every byte of the pieces in as few calls as the socket allows.
bool sendPieces(int fd, std::vector<iovec>& pieces) {
    iovec* p = pieces.data();
    size_t count = pieces.size();
    while (count > 0) {
        msghdr m{};
        m.msg_iov = p;
        m.msg_iovlen = count < 1024 ? count : 1024;
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t done = size_t(n);
        while (count > 0 && done >= p->iov_len) {
            done -= p->iov_len;
            ++p;
            --count;
        }
        if (count > 0) {
            p->iov_base = static_cast<uint8_t*>(p->iov_base) + done;
            p->iov_len -= done;
        }
    }
    return true;
}

// Reads PDUs until the last fragment of a command, and returns its status
// (0000,0900), or -1.
int readStatus(int fd) {
    Bytes command, body;
    for (;;) {
        uint8_t type = 0;
        if (!wire::readPdu(fd, &type, &body) || type != wire::kPData) return -1;
        bool last = false;
        for (size_t at = 0; at + 6 <= body.size();) {
            size_t length = wire::getBe32(&body[at]);
            if (length < 2 || at + 4 + length > body.size()) return -1;
            uint8_t control = body[at + 5];
            if (control & wire::kCommand) {
                command.insert(command.end(), body.begin() + long(at + 6),
                               body.begin() + long(at + 4 + length));
                last = last || (control & wire::kLast);
            }
            at += 4 + length;
        }
        if (last) break;
    }
    for (size_t at = 0; at + 8 <= command.size();) {
        uint32_t length = wire::getLe32(&command[at + 4]);
        if (at + 8 + length > command.size()) return -1;
        if (wire::getLe16(&command[at]) == 0x0000 && wire::getLe16(&command[at + 2]) == 0x0900 &&
            length == 2)
            return wire::getLe16(&command[at + 8]);
        at += 8 + length;
    }
    return -1;
}

bool readAt(int fd, uint8_t* bytes, size_t length, off_t at) {
    while (length > 0) {
        ssize_t n = ::pread(fd, bytes, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        at += n;
        length -= size_t(n);
    }
    return true;
}

// Meta groups of the files sent end within their first 4 KB.
constexpr size_t kHead = 4096;

// One open part-10 file; its first bytes (as many as the buffer holds) read
// and its meta group parsed.
struct File {
    int fd = -1;
    size_t size = 0;
    Meta meta;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    bool open(const char* name, Bytes* buffer) {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return false;
        size = size_t(st.st_size);
        size_t first = std::min(size, buffer->size());
        return readAt(fd, buffer->data(), first, 0) && parseMeta(buffer->data(), first, &meta) &&
               meta.dataSet <= kHead && meta.dataSet < size;
    }
};

} // namespace

int main(int argc, char** argv) {
    size_t chunk = 128 * 1024;
    if (argc > 2 && std::strcmp(argv[1], "--chunk") == 0) {
        chunk = size_t(std::atol(argv[2]));
        argv += 2;
        argc -= 2;
    }
    if (argc < 4 || chunk == 0) {
        std::fputs("usage: store_floor [--chunk BYTES] HOST PORT FILE...\n", stderr);
        return 2;
    }
    Bytes buffer(kHead);
    Meta first;
    {
        File file;
        if (!file.open(argv[3], &buffer)) {
            std::fprintf(stderr, "store_floor: %s is not a part-10 file\n", argv[3]);
            return 1;
        }
        first = file.meta;
    }
    int fd = wire::connectTo(argv[1], argv[2]);
    uint8_t type = 0;
    Bytes ac;
    uint32_t maxLength = 0;
    if (fd < 0 || !wire::sendAll(fd, associateRq(first)) || !wire::readPdu(fd, &type, &ac) ||
        type != wire::kAssociateAc || !readAccept(ac, &maxLength)) {
        std::fputs("store_floor: the association was not accepted\n", stderr);
        return 1;
    }
    // Each PDU holds the peer's maximum less the PDV's length and header; a
    // chunk is as many whole PDUs as fit, read into one buffer kept warm in
    // the cache and sent with its heads in one call.
    size_t fragment = maxLength > 6 ? maxLength - 6 : chunk;
    size_t perChunk = std::max<size_t>(1, chunk / fragment);
    buffer.resize(kHead + perChunk * fragment);
    std::vector<uint8_t> heads(perChunk * 12);
    std::vector<iovec> pieces;
    int stored = 0;
    for (int i = 3; i < argc; i++) {
        File file;
        if (!file.open(argv[i], &buffer)) {
            std::fprintf(stderr, "store_floor: %s is not a part-10 file\n", argv[i]);
            return 1;
        }
        if (file.meta.classUID != first.classUID || file.meta.syntax != first.syntax) {
            std::fprintf(stderr, "store_floor: %s needs another context\n", argv[i]);
            return 1;
        }
        Bytes command = storeCommand(file.meta, uint16_t(i - 2));
        size_t at = file.meta.dataSet;
        const uint8_t* bytes = buffer.data() + at; // the first chunk came with the meta group
        while (at < file.size) {
            size_t end = std::min(file.size, at + perChunk * fragment);
            if (at > file.meta.dataSet) {
                bytes = buffer.data();
                if (!readAt(file.fd, buffer.data(), end - at, off_t(at))) {
                    std::fprintf(stderr, "store_floor: %s ended early\n", argv[i]);
                    return 1;
                }
            }
            pieces.clear();
            if (at == file.meta.dataSet) pieces.push_back({command.data(), command.size()});
            for (size_t k = 0; at < end; k++) {
                size_t length = std::min(fragment, end - at);
                Bytes pdu;
                wire::pdata(pdu, 1, at + length == file.size ? wire::kLast : 0, {});
                wire::patchBe32(pdu, 2, uint32_t(length + 6));
                wire::patchBe32(pdu, 6, uint32_t(length + 2));
                std::memcpy(&heads[k * 12], pdu.data(), 12);
                pieces.push_back({&heads[k * 12], 12});
                pieces.push_back({const_cast<uint8_t*>(bytes), length});
                bytes += length;
                at += length;
            }
            if (!sendPieces(fd, pieces)) {
                std::fprintf(stderr, "store_floor: the peer went away during %s\n", argv[i]);
                return 1;
            }
        }
        int status = readStatus(fd);
        if (status != 0) {
            std::fprintf(stderr, "store_floor: %s: status %d\n", argv[i], status);
            return 1;
        }
        stored++;
    }
    Bytes rp;
    if (!wire::sendAll(fd, wire::pdu(wire::kReleaseRq, Bytes(4, 0))) ||
        !wire::readPdu(fd, &type, &rp) || type != wire::kReleaseRp) {
        std::fputs("store_floor: the release was not answered\n", stderr);
        return 1;
    }
    ::close(fd);
    std::printf("%d stored\n", stored);
    return 0;
}
