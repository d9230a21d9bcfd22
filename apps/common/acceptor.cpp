// Listening, the policy check of each association request, the answer to
// its contexts, and the threads that serve accepted associations.
#include "apps/common/acceptor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "apps/common/acceptor_private.h"
#include "thr/vktthread.h"

namespace ldpeer {
namespace {

// The first address of the listening address (loopback for "every
// interface"), with the port; false when it does not resolve.
bool socketAddress(const std::string& address, int port, sockaddr_storage* out, socklen_t* len) {
    std::string host = address.empty() ? "127.0.0.1" : address;
    // getaddrinfo wants an IPv6 literal without brackets, so "[::1]" is looked up as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *len = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

// A port nobody listens on at the moment on the address.
int probeFreePort(const std::string& address) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (!socketAddress(address, 0, &a, &len)) return 0;
    int sock = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    int port = 0;
    // Port 0 lets the system choose, and getsockname writes its choice back into a. Closing the
    // socket gives the port up again, so another process can take it before the caller binds it.
    // Every failure gives 0.
    if (::bind(sock, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    ::close(sock);
    return port;
}

// Connects and leaves at once, so that a blocked accept returns.
void knock(const std::string& address, int port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    // An empty listening address is knocked on through loopback, which a listener on every
    // interface also hears.
    if (!socketAddress(address, port, &a, &len)) return;
    int sock = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return;
    ::connect(sock, reinterpret_cast<sockaddr*>(&a), len);
    ::close(sock);
}

// The calling address is the peer's host name (cut at its first dot) or,
// without one, its numeric address.
bool onThisMachine(const std::string& address) {
    if (address == "localhost" || address == "localhost6" || address == "::1" ||
        address.rfind("127.", 0) == 0 || address.rfind("ip6-localhost", 0) == 0)
        return true;
    // Zero-filled and offered at one byte less than its size, the buffer ends in a NUL even when a
    // long name is cut.
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) != 0) return false;
    // Our own name is cut like the peer's: "desk.example" becomes "desk" and can equal a caller
    // address of "desk".
    host[std::strcspn(host, ".")] = '\0';
    return address == host;
}

// Compares the text, not the pointers, and letter case counts.
bool contains(const std::vector<std::string>& list, const char* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The answer to one proposed context.
CONDITION answerContext(const DUL_PresentationContext* rq, const AcceptPolicy& policy,
                        DUL_AssociationParameters& params) {
    // The policy's own classes come first: a storage class listed there is accepted here and never
    // reaches the role and syntax choices below.
    if (contains(policy.classes, rq->abstractSyntax))
        return SRV_AcceptServiceClass(rq, DUL_ROLE_DEFAULT, &params);
    if (SRV_IsStorageClass(rq->abstractSyntax)) {
        const bool peerReceives =
            rq->proposedRole == DUL_ROLE_SCP || rq->proposedRole == DUL_ROLE_SCUSCP;
        // A C-GET peer proposes to be SCP on storage contexts because our C-STORE sub-operations
        // flow towards it. With no C-GET class in the policy there is nothing to send on them, so
        // such a context goes on to the plain storage test.
        const bool servesGet =
            contains(policy.classes, kPatientRootGet) || contains(policy.classes, kStudyRootGet);
        // What we send goes out uncompressed; what we receive is stored as it comes.
        if (peerReceives && servesGet)
            return SRV_AcceptServiceClassIn(rq, rq->proposedRole, SRV_UNCOMPRESSED_SYNTAXES,
                                            &params);
        if (policy.storage)
            return SRV_AcceptServiceClassIn(rq, DUL_ROLE_DEFAULT, SRV_STORAGE_SYNTAXES, &params);
    }
    return SRV_RejectServiceClass(rq, DUL_PRESENTATION_ABSTRACT_SYNTAX_NOT_SUPPORTED, &params);
}

// Accepts the contexts of the classes we serve and answers the others.
void answerContexts(DUL_AssociationParameters& params, const AcceptPolicy& policy) {
    if (params.requestedContexts == nullptr) return;
    // The cast relies on a context beginning with its list links, so that a node's address is also
    // the context's.
    for (LST_Node* n = params.requestedContexts->head; n != nullptr; n = n->next) {
        CONDITION cond =
            answerContext(reinterpret_cast<DUL_PresentationContext*>(n), policy, params);
        // A context answered with a refusal leaves its reasons on the stack.
        if (cond == SRV_CONTEXT_NOT_ACCEPTED) {
            // Each call with 0 takes one condition off, so two go and older ones stay.
            COND_PopCondition(0);
            COND_PopCondition(0);
        } else if (cond != SRV_NORMAL) {
            // Any other failure is reported and the loop goes on, so that one bad context does not
            // leave the later ones unanswered.
            COND_DumpConditions();
        }
    }
}

// The service user's reason to refuse the request with, or 0.
uint8_t refusal(const Session& s, const AcceptPolicy& policy) {
    // The first failing test gives the reason: a peer on another machine that also uses a wrong
    // called title gets "no reason", not the title's. An empty title, list or function skips its
    // test.
    if (policy.thisMachineOnly && !onThisMachine(s.caller.address))
        return DUL_REJECT_USER_NO_REASON;
    if (!policy.calledTitle.empty() && policy.calledTitle != s.caller.calledTitle)
        return DUL_REJECT_CALLED_TITLE_NOT_RECOGNIZED;
    if (!policy.callingTitles.empty() && !contains(policy.callingTitles, s.params.callingTitle))
        return DUL_REJECT_CALLING_TITLE_NOT_RECOGNIZED;
    if (policy.admits && !policy.admits(s.caller)) return DUL_REJECT_CALLING_TITLE_NOT_RECOGNIZED;
    return 0;
}

} // namespace

// DUL_InitParameters presets the structure, so the policy's values must go in after it. Texts too
// long for their fields are cut by snprintf and still terminated.
Session::Session(const AcceptPolicy& policy) {
    DUL_InitParameters(&params);
    params.maxPDU = policy.maxPDU;
    std::snprintf(params.acceptorClassUID, sizeof params.acceptorClassUID, "%s",
                  policy.implementationClassUID.c_str());
    std::snprintf(params.acceptorVersion, sizeof params.acceptorVersion, "%s",
                  policy.implementationVersion.c_str());
}

// The association may be null here, for instance when no request arrived. The parameter lists are
// freed either way, since the constructor prepared them.
Session::~Session() {
    if (association != nullptr) DUL_DropAssociation(&association);
    DUL_FreeParameterLists(&params);
}

// Provider's own methods refuse, so a derived class overrides just the services it offers.
FindAnswer Provider::find(const Caller&, const char*, const std::string&, DCM_Object*) {
    FindAnswer a;
    a.status = MSG_DIMSE_UNABLE_TO_PROCESS;
    a.errorComment = "C-FIND is not served here";
    return a;
}

Retrieval Provider::retrieve(const Caller&, const char*, const std::string&,
                             const std::string& destination, DCM_Object*) {
    Retrieval r;
    r.status = MSG_DIMSE_UNABLE_TO_PROCESS;
    // Only a C-MOVE names a destination, which tells the two services apart.
    r.errorComment = destination.empty() ? "C-GET is not served here" : "C-MOVE is not served here";
    return r;
}

bool Provider::moveDestination(const Caller&, const std::string&, Endpoint*) {
    return false;
}

CONDITION Provider::store(const Caller&, MSG_CStoreRq*, MSG_CStoreRsp* response) {
    response->status = MSG_DIMSE_UNABLE_TO_PROCESS;
    std::snprintf(response->errorComment, sizeof response->errorComment, "%s",
                  "C-STORE is not served here");
    // The comment is an optional field of the response; this flag marks it as present.
    response->conditionalFields |= MSG_K_C_STORERSP_ERRORCOMMENT;
    return SRV_NORMAL;
}

std::string Provider::storeFolder(const Caller&) {
    return std::string();
}

// Shared by the accepting thread and the workers. lock guards waiting and taken; stopping is
// atomic, so the loops can read it without the lock. provider is held by reference and must
// outlive the acceptor.
struct Acceptor::Impl {
    Impl(Provider& p, AcceptPolicy a, AcceptorOptions o)
        : provider(p), policy(std::move(a)), options(std::move(o)) {}
    Provider& provider;
    AcceptPolicy policy;
    AcceptorOptions options;
    DUL_NetworkHandle network = nullptr;
    std::atomic<bool> stopping{false};
    std::thread background; // of start()

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Session>> waiting; // received, for a worker to answer
    // Raised by dispatch() and lowered by worker() once the session is freed, so it is never less
    // than waiting.size().
    int taken = 0;                                // sessions waiting or being served

    void worker();
    void answer(Session& s);
    // Hands the session to the workers; false when they have all they may serve.
    bool dispatch(std::unique_ptr<Session>& s);
};

Acceptor::Acceptor(Provider& provider, AcceptPolicy policy, AcceptorOptions options)
    : impl_(std::make_unique<Impl>(provider, std::move(policy), std::move(options))) {}

Acceptor::~Acceptor() {
    // The order matters: stop() makes run() return, the join waits for it and its workers, and
    // only then is the network dropped that run() receives on. If run() was called directly, its
    // thread must have left it before the destructor starts.
    stop();
    if (impl_->background.joinable()) impl_->background.join();
    if (impl_->network != nullptr) DUL_DropNetwork(&impl_->network);
}

bool Acceptor::listen() {
    THR_Init(); // associations run on several threads
    AcceptorOptions& o = impl_->options;
    const bool anyPort = o.port == 0;
    CONDITION cond = DUL_TCP_INIT_ERROR;
    // A probed port can be taken before we bind it: try another.
    for (int attempt = 0; attempt < 10 && cond != DUL_NORMAL; ++attempt) {
        int port = anyPort ? probeFreePort(o.address) : o.port;
        cond = DUL_OpenNetworkAt(DUL_NETWORK_TCP, DUL_AEACCEPTOR, o.address.c_str(), &port,
                                 o.requestSeconds, 0, &impl_->network);
        // Keeps the port really bound: port() reports it and stop() knocks on it.
        if (cond == DUL_NORMAL) o.port = port;
        // A fixed port gets one try, and its conditions stay for the caller.
        if (cond != DUL_NORMAL && !anyPort) break;
        // Clears this try's conditions before the next one; the tenth try leaves them for the
        // caller.
        if (cond != DUL_NORMAL && attempt < 9) COND_PopCondition(1);
    }
    if (cond == DUL_NORMAL && applyTls(&impl_->network, o.tls) != DUL_NORMAL) {
        DUL_DropNetwork(&impl_->network); // the reason stays on the stack
        return false;
    }
    return cond == DUL_NORMAL;
}

int Acceptor::port() const {
    return impl_->options.port;
}

const AcceptorOptions& Acceptor::options() const {
    return impl_->options;
}

void Acceptor::run() {
    Impl& m = *impl_;
    std::vector<std::thread> workers;
    // A thread count of 0 or less still gives one worker; dispatch() applies the same minimum to
    // its limit.
    for (int i = 0; i < std::max(1, m.options.threads); ++i)
        workers.emplace_back([&m] { m.worker(); });
    while (!m.stopping.load()) {
        // Each pass has a session of its own. If no worker takes it over, it is freed when the
        // pass ends.
        auto s = std::make_unique<Session>(m.policy);
        CONDITION cond =
            DUL_ReceiveAssociationRQ(&m.network, DUL_BLOCKING, &s->params, &s->association);
        // Tested before cond, because the knock from stop() also ends the receive and should not
        // be logged as a failed request.
        if (m.stopping.load()) break;
        if (cond != DUL_NORMAL) {
            // Readiness probes and peers that leave before asking end here.
            CONDITION top = 0;
            char text[COND_MAX_TEXT + 1] = "";
            COND_TopCondition(&top, text, sizeof text);
            COND_PopCondition(1);
            if (m.options.verbose) say("No association request: %s\n", text);
            continue;
        }
        s->caller = {s->params.callingTitle, s->params.calledTitle, s->params.callingAddress};
        // On refusal dispatch() leaves s in place, so the code below can still use it; on success
        // s has been moved away.
        if (!m.dispatch(s)) {
            say("Association from %s (%s) to %s refused: %d associations are being served\n",
                s->caller.callingTitle.c_str(), s->caller.address.c_str(),
                s->caller.calledTitle.c_str(), std::max(1, m.options.threads));
            // Transient, unlike the permanent rejections in answer(): the same request may succeed
            // once a worker is free.
            DUL_RejectItems busy{DUL_REJECT_TRANSIENT, DUL_REJECT_SOURCE_USER,
                                 DUL_REJECT_USER_NO_REASON};
            if (DUL_RejectAssociationRQ(&s->association, &busy) != DUL_NORMAL)
                COND_DumpConditions();
        }
    }
    {
        std::lock_guard guard(m.lock);
        m.stopping = true;
    }
    m.wake.notify_all();
    for (std::thread& t : workers)
        t.join();
    // The workers are joined, so the queue needs no lock here. These sessions were received but
    // never answered; they are aborted first and freed by clear().
    for (auto& s : m.waiting)
        DUL_AbortAssociation(&s->association);
    m.waiting.clear();
}

void Acceptor::start() {
    // Call it once: assigning to a thread that is still joinable ends the process through
    // std::terminate.
    impl_->background = std::thread([this] { run(); });
}

void Acceptor::stop() {
    Impl& m = *impl_;
    {
        std::lock_guard guard(m.lock);
        // Only the first call goes on to wake and knock; a later one, such as the destructor's,
        // returns here. Because the flag is set under the lock, a worker either sees it in its
        // test or is already asleep and gets the notification.
        if (m.stopping.exchange(true)) return;
    }
    m.wake.notify_all();
    // run() may be blocked in the receive, where it cannot see stopping, so a short connection
    // makes it return.
    if (m.network != nullptr) knock(m.options.address, m.options.port);
}

bool Acceptor::Impl::dispatch(std::unique_ptr<Session>& s) {
    {
        std::lock_guard guard(lock);
        // Waiting sessions count too: with threads = 4, three being served and one waiting reach
        // the limit, and a fifth is refused. So there are never more sessions than workers, and
        // none queues behind a long association.
        if (taken >= std::max(1, options.threads)) return false;
        taken++;
        waiting.push_back(std::move(s));
    }
    wake.notify_one();
    return true;
}

void Acceptor::Impl::worker() {
    for (;;) {
        std::unique_ptr<Session> s;
        {
            std::unique_lock guard(lock);
            wake.wait(guard, [this] { return stopping.load() || !waiting.empty(); });
            // Stopping wins over a filled queue; run() aborts what is left in it.
            if (stopping.load()) return;
            s = std::move(waiting.front());
            waiting.pop_front();
        }
        answer(*s);
        // The session is freed before its place is given back, and outside the lock, so that
        // closing an association does not hold up dispatch().
        s.reset();
        std::lock_guard guard(lock);
        taken--;
    }
}

void Acceptor::Impl::answer(Session& s) {
    if (options.verbose)
        say("Association from %s (%s) to %s\n", s.caller.callingTitle.c_str(),
            s.caller.address.c_str(), s.caller.calledTitle.c_str());
    if (uint8_t reason = refusal(s, policy)) {
        say("  rejected (reason %d)\n", reason);
        DUL_RejectItems reject{DUL_REJECT_PERMANENT, DUL_REJECT_SOURCE_USER, reason};
        if (DUL_RejectAssociationRQ(&s.association, &reject) != DUL_NORMAL) COND_DumpConditions();
        return;
    }
    // Must come before the acknowledgement, which takes the answers from the same params.
    answerContexts(s.params, policy);
    if (DUL_AcknowledgeAssociationRQ(&s.association, &s.params) != DUL_NORMAL) {
        COND_DumpConditions();
        return;
    }
    serveAssociation(s, provider, options, stopping);
}

} // namespace ldpeer
