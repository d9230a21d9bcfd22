// An in-process acceptor with a provider that answers from fields the test
// sets, and a C-FIND of our requestor that records what came back.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apps/common/acceptor.h"

namespace peertest {

inline constexpr DCM_Tag kPatientName = DCM_MAKETAG(0x0010, 0x0010);
inline constexpr DCM_Tag kPatientID = DCM_MAKETAG(0x0010, 0x0020);
inline constexpr DCM_Tag kBirthDate = DCM_MAKETAG(0x0010, 0x0030);
inline constexpr DCM_Tag kStudyUID = DCM_MAKETAG(0x0020, 0x000D);

// The acceptor calls this from its own threads while the test runs in another. lock_ guards what
// was seen; the public fields are written by the tests without it, so set them only while no
// request is being served.
class TableProvider : public ldpeer::Provider {
  public:
    ldpeer::FindAnswer findAnswer;
    ldpeer::Retrieval retrieval;
    std::map<std::string, ldpeer::Endpoint> destinations;
    bool throwOnFind = false;

    ldpeer::FindAnswer find(const ldpeer::Caller& caller, const char*, const std::string& level,
                            DCM_Object* query) override {
        std::lock_guard guard(lock_);
        seen_.callingTitle = caller.callingTitle;
        seen_.level = level;
        seen_.keys = ldpeer::queryKeys(query);
        // Thrown after the request was recorded, so seen() shows a failing find too. The guard
        // gives the lock back as the exception leaves.
        if (throwOnFind) throw std::runtime_error("no table today");
        return findAnswer;
    }
    bool moveDestination(const ldpeer::Caller&, const std::string& ae,
                         ldpeer::Endpoint* where) override {
        auto d = destinations.find(ae);
        // An unknown title leaves *where untouched, and false is what the acceptor turns into
        // "Move destination unknown".
        if (d == destinations.end()) return false;
        *where = d->second;
        return true;
    }
    ldpeer::Retrieval retrieve(const ldpeer::Caller&, const char*, const std::string& level,
                               const std::string& destination, DCM_Object*) override {
        // Records only the level and the destination; the calling title and keys in seen_ remain
        // those of the last find.
        std::lock_guard guard(lock_);
        seen_.level = level;
        seen_.destination = destination;
        return retrieval;
    }

    struct Seen {
        std::string callingTitle, level, destination;
        std::vector<ldpeer::QueryKey> keys;
    };
    // Returns a copy made under the lock, so the test can read it while further requests come in.
    Seen seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }

  private:
    std::mutex lock_;
    Seen seen_;
};

// A provider and an acceptor serving it on a free port, quietly.
struct Server {
    // Declared before the acceptor, which is built on it: members are destroyed in reverse order,
    // so the provider is still there while the acceptor shuts down.
    TableProvider provider;
    ldpeer::Acceptor acceptor;
    explicit Server(ldpeer::AcceptPolicy policy = {}, ldpeer::AcceptorOptions options = quiet())
        : acceptor(provider, std::move(policy), std::move(options)) {
        // EXPECT, because ASSERT returns from its function and cannot be used in a constructor.
        // Listening comes before start(), and gives endpoint() a port to report.
        EXPECT_TRUE(acceptor.listen());
        acceptor.start();
    }
    // Static because it serves as a default argument of the constructor, before there is an
    // object.
    static ldpeer::AcceptorOptions quiet() {
        ldpeer::AcceptorOptions o;
        o.verbose = false;
        return o;
    }
    ldpeer::Endpoint endpoint(const char* calledTitle = "ANY-SCP") const {
        ldpeer::Endpoint e;
        e.port = acceptor.port();
        e.calledTitle = calledTitle;
        return e;
    }
};

struct Found {
    CONDITION cond = 0;
    std::vector<ldpeer::Attributes> matches;
    MSG_CFindRsp last{};
};

inline CONDITION keep(MSG_CFindRq*, MSG_CFindRsp* rsp, int, const char*, const char*, void* ctx) {
    // A response without an identifier, such as a final one, holds no match. It is skipped here
    // and its status is read from Found::last.
    if (rsp->identifier == nullptr) return SRV_NORMAL;
    ldpeer::Attributes match;
    for (const ldpeer::QueryKey& k : ldpeer::queryKeys(&rsp->identifier))
        match.emplace_back(k.tag, k.value);
    // ctx is the Found that find passes along with this callback, so the two must agree on its
    // type.
    static_cast<Found*>(ctx)->matches.push_back(match);
    return SRV_NORMAL;
}

inline Found find(ldpeer::Requestor& r, const ldpeer::Attributes& keys,
                  const char* sopClass = ldpeer::kPatientRootFind) {
    DCM_Object query = nullptr;
    DCM_CreateObject(&query, 0);
    ldpeer::setAttributes(&query, keys);
    MSG_CFindRq rq = ldpeer::findRequest(sopClass, query);
    Found f;
    // Fills f from two sides: keep adds the matches as they arrive, and the final response goes to
    // f.last. The request refers to query, which is therefore closed only afterwards.
    f.cond = SRV_CFindRequest(r.association(), r.params(), &rq, &f.last, keep, &f, "");
    DCM_CloseObject(&query);
    return f;
}

// Whether a TCP connection to the IPv4 address and port is taken.
inline bool connects(const char* ip, int port) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port goes into the address in network byte order.
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(sock);
    return ok;
}

// A C-MOVE of our requestor; the final response.
inline MSG_CMoveRsp move(ldpeer::Requestor& r, const char* destination,
                         const ldpeer::Attributes& keys, CONDITION* cond = nullptr) {
    DCM_Object query = nullptr;
    DCM_CreateObject(&query, 0);
    ldpeer::setAttributes(&query, keys);
    MSG_CMoveRq rq = ldpeer::moveRequest(ldpeer::kPatientRootMove, destination, query);
    MSG_CMoveRsp last{};
    // The pending responses are let through unread, since callers of this helper look at the final
    // one only. The lambda captures nothing, so it converts to a plain function pointer.
    CONDITION c = SRV_CMoveRequest(
        r.association(), r.params(), &rq, &last,
        [](MSG_CMoveRq*, MSG_CMoveRsp*, int, const char*, const char*, void*) -> CONDITION {
            return SRV_NORMAL;
        },
        nullptr, "");
    if (cond != nullptr) *cond = c;
    DCM_CloseObject(&query);
    return last;
}

} // namespace peertest
