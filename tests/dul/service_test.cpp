// Public upper layer functions: argument and handle checks, and our
// requestor against our acceptor over loopback for the usual sequences.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "dul/assoc_fixtures.h"
#include "support/process.h"
#include "thr/vktthread.h"

using namespace dultest;

namespace {

// gtest calls SetUp once, before the first test runs, so the stack's locking is in place before an
// Acceptor starts its thread.
class Environment : public testing::Environment {
    // Two associations run on two threads: the condition stack must lock.
    void SetUp() override { THR_Init(); }
};
// The pointer is kept only so that the registration runs during static initialization, ahead of
// the test run. gtest owns the object and deletes it, so nothing here may.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new Environment);

// Owns a network handle for the length of a test. It asks for port 0, so the system picks a free
// port and port() reads back which one. That number is of use only for a network that listens: one
// opened as a requestor has no listening socket.
struct Network {
    DUL_NetworkHandle handle = nullptr;
    // EXPECT, since the ASSERT macros return from the enclosing function and cannot be used in a
    // constructor. After a failed open the object still exists, but its handle is not usable.
    explicit Network(const char* function, int timeout = 30) {
        int port = 0;
        EXPECT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, function, &port, timeout, 0, &handle),
                  DUL_NORMAL);
    }
    ~Network() { DUL_DropNetwork(&handle); }
    int port() const { return handle->listenPort; }
};

// Frees the parameter lists on every way out of a scope, including the early return of a failed
// ASSERT.
struct Params {
    DUL_AssociationParameters p;
    explicit Params(DUL_AssociationParameters init) : p(init) {}
    ~Params() { DUL_FreeParameterLists(&p); }
};

// The size passed, 4, has to match the int32_t; ParameterRetrieval shows that a 2-byte buffer is
// refused. Starting from -1 keeps a failed call from looking like a real PDU length.
int32_t peerMax(DUL_AssociationHandle* a) {
    int32_t v = -1;
    EXPECT_EQ(DUL_AssociationParameter(a, DUL_K_MAX_PDU_XMIT, DUL_K_TYPE_INT, &v, 4), DUL_NORMAL);
    return v;
}

// Runs the acceptor's side on its own thread: receive, accept everything
// with the given maximum PDU, then `script`, then drop.
class Acceptor {
  public:
    // The thread uses net by reference, so the Network must outlive it. Declaring the Network
    // before the Acceptor is enough: locals are destroyed in reverse order, and the destructor
    // here joins first. The script is copied into the thread. The requestor may connect at once,
    // as the socket has been listening since the Network was built.
    Acceptor(Network& net, std::function<void(DUL_AssociationHandle*)> script, int maxPDU = 16384,
             bool reject = false)
        : thread_([&net, script, maxPDU, reject] {
              Params params(acceptParams(maxPDU));
              DUL_AssociationHandle a = nullptr;
              // Blocks until a requestor calls. A failed ASSERT ends only this thread's function,
              // while the test's own side goes on.
              ASSERT_EQ(DUL_ReceiveAssociationRQ(&net.handle, DUL_BLOCKING, &params.p, &a),
                        DUL_NORMAL);
              if (reject) {
                  // Result, source and reason, in that order. RejectedRequest expects the same 1,
                  // 1 and 7 to come back in the requestor's parameters.
                  DUL_RejectItems items{1, 1, 7};
                  EXPECT_EQ(DUL_RejectAssociationRQ(&a, &items), DUL_NORMAL);
              } else {
                  // The contexts are decided in params before the acknowledgement, which is given
                  // the same params to answer from.
                  acceptAll(&params.p);
                  ASSERT_EQ(DUL_AcknowledgeAssociationRQ(&a, &params.p), DUL_NORMAL);
                  script(&a);
              }
              // Reached after a rejection and after a script alike. The scripts have usually
              // brought the association to Sta1 by a release or an abort, and the drop then gives
              // up the handle.
              DUL_DropAssociation(&a);
          }) {}
    // Destroying a std::thread that is still joinable ends the program, so the join must happen
    // even when a test returns early.
    ~Acceptor() { join(); }
    // May be called more than once: after the first join the thread is no longer joinable. Tests
    // call it before they look at the condition stack, so that the acceptor's conditions are
    // already there.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

// A command and a data set, sent as one PDV list.
struct Message {
    // The PDVs point into these two vectors and the list points at the PDVs. A copied Message
    // would still refer to the original's memory, and resizing a vector would leave its PDV
    // pointing at freed bytes, so a Message is built in place and left as it is. Its value bytes
    // are 10 + 5000 = 5010, the number the loopback test expects from readMessage.
    Bytes command = Bytes(10, 0x11);
    Bytes data = Bytes(5000, 0x22);
    DUL_Pdv pdvs[2];
    DUL_PdvList list{2, pdvs};
    Message() {
        // Both PDVs are marked as last fragments, by the 1 after the type. Without that mark on
        // the data set, readMessage on the other side would keep waiting for more.
        pdvs[0] = {uint32_t(command.size()), 1, DUL_PDV_COMMAND, 1, command.data()};
        pdvs[1] = {uint32_t(data.size()), 1, DUL_PDV_DATASET, 1, data.data()};
    }
};

// Reads PDVs until the data set's last fragment; the number of value bytes.
size_t readMessage(DUL_AssociationHandle* a) {
    // The sum runs over the command and the data set, across as many PDUs as the sender needed.
    // The outer loop takes one PDU per turn, the inner one the PDVs in it. A last command fragment
    // does not end the message, only a last data set fragment does.
    size_t bytes = 0;
    for (;;) {
        EXPECT_EQ(DUL_ReadPDVs(a, nullptr, DUL_BLOCKING, -1), DUL_PDATA_ARRIVED);
        DUL_Pdv pdv;
        // DUL_NextPDV reports the end of a PDU by a result other than DUL_NORMAL, which also puts
        // a condition on the stack. That one is popped below, or a later check for an empty stack
        // would fail.
        while (DUL_NextPDV(a, &pdv) == DUL_NORMAL) {
            bytes += pdv.length;
            if (pdv.type == DUL_PDV_DATASET && pdv.last) return bytes;
        }
        COND_PopCondition(0); // the end of this PDU's PDVs
    }
}

// Returns null if the request failed. ASSERT cannot be used in a function that returns a value, so
// callers follow this with ASSERT_NE before they use the handle.
DUL_AssociationHandle request(Network& requestor, Params& params) {
    DUL_AssociationHandle a = nullptr;
    EXPECT_EQ(DUL_RequestAssociation(&requestor.handle, &params.p, &a), DUL_NORMAL);
    return a;
}

} // namespace

TEST(OpenNetwork, TypeFunctionAndTimeout) {
    // A value that is neither null nor a real handle: only a call that clears its output on
    // failure passes the null check below.
    DUL_NetworkHandle net = reinterpret_cast<DUL_NetworkHandle>(1);
    // The port pointer may be null here, because a requestor has no port to listen on.
    EXPECT_EQ(DUL_OpenNetwork("NETWORK UDP", DUL_AEREQUESTOR, nullptr, 30, 0, &net),
              DUL_UNSUPPORTED_NETWORK);
    EXPECT_EQ(net, nullptr);
    EXPECT_EQ(stackTexts().back(), "Unsupported network type: NETWORK UDP");
    EXPECT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, "AE SNOOPER", nullptr, 30, 0, &net),
              DUL_UNKNOWN_AE_FUNCTION);
    EXPECT_EQ(stackTexts().back(), "Unrecognized Application Entity: AE SNOOPER");
    clearStack();

    // A limit of zero or less is replaced by 100, while a positive one is kept as given: -5
    // becomes 100, 1 stays 1.
    struct Case {
        int timeout, kept;
    } cases[] = {{0, 100}, {-5, 100}, {1, 1}, {180, 180}};
    for (const Case& c : cases) {
        ASSERT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEREQUESTOR, nullptr, c.timeout, 0, &net),
                  DUL_NORMAL);
        EXPECT_EQ(net->timeout, c.kept);
        EXPECT_EQ(net->listenSocket, DUL_NO_SOCKET); // a requestor does not listen
        // Dropping also sets the caller's handle to null, so a second drop would meet a null key
        // and not freed memory.
        EXPECT_EQ(DUL_DropNetwork(&net), DUL_NORMAL);
        EXPECT_EQ(net, nullptr);
    }
}

// Both calls create their record through the DULPRV_calloc hook. With a hook that always returns
// null, each must report DUL_KEY_CREATE_FAILED and leave its output handle null.
TEST(OpenNetwork, RecordsThatCannotBeAllocated) {
    auto* const realCalloc = DULPRV_calloc;
    // Built before the hook is swapped, since opening a network allocates through it as well.
    Network net(DUL_AEREQUESTOR);
    Params params(requestParams(ldtest::freePort()));
    DULPRV_calloc = [](size_t, size_t) -> void* { return nullptr; };
    DUL_NetworkHandle other = nullptr;
    // The results are only stored while the hook is in place and are checked once the real
    // allocator is back, so the failing hook covers these two calls and nothing else.
    CONDITION openResult = DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEBOTH, nullptr, 30, 0, &other);
    DUL_AssociationHandle a = nullptr;
    CONDITION requestResult = DUL_RequestAssociation(&net.handle, &params.p, &a);
    DULPRV_calloc = realCalloc;
    EXPECT_EQ(openResult, DUL_KEY_CREATE_FAILED);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(requestResult, DUL_KEY_CREATE_FAILED);
    EXPECT_EQ(a, nullptr);
    // One text for each failed call. The request adds no general failure on top, unlike a request
    // that fails while connecting.
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{"Failed to create key", "Failed to create key"}));
    clearStack();
}

// The first network holds a port the system chose, and the second asks for that same number.
// DUL_AEBOTH listens as well, so its bind must fail and its handle stay null.
TEST(OpenNetwork, PortInUse) {
    Network first(DUL_AEACCEPTOR);
    int port = first.port();
    DUL_NetworkHandle second = nullptr;
    EXPECT_EQ(DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AEBOTH, &port, 30, 0, &second),
              DUL_TCP_INIT_ERROR);
    EXPECT_EQ(second, nullptr);
    // The end of the text is the system's own wording for the bind error.
    EXPECT_EQ(stackTexts().back(), "TCP Initialization Error: Address already in use");
    clearStack();
}

// Every public function that takes a handle must check it before anything else. Each is called
// with a null pointer, with a pointer to a null handle, and with a record whose key type is not
// the one it wants.
TEST(Handles, NullAndForeignKeys) {
    DUL_NetworkRecord foreignNet{};
    std::snprintf(foreignNet.keyType, sizeof foreignNet.keyType, "KEY SOMETHING");
    DUL_AssociationRecord foreignAssoc{};
    // A genuine key of the wrong kind: a network's key in an association record. It shows that the
    // key is compared with the kind expected, not merely with being a known one.
    std::snprintf(foreignAssoc.keyType, sizeof foreignAssoc.keyType, "%s", KEY_NETWORK);
    DUL_AssociationParameters params = acceptParams();
    DUL_RejectItems items{1, 1, 1};
    DUL_PdvList list{0, nullptr};
    DUL_Pdv pdv;
    int32_t value;
    using NetCall = std::function<CONDITION(DUL_NetworkHandle*)>;
    using AssocCall = std::function<CONDITION(DUL_AssociationHandle*)>;
    DUL_AssociationHandle out = nullptr;
    // Each name must be spelled as the function spells it in its own message, because the text is
    // compared in full.
    std::pair<const char*, NetCall> netCalls[] = {
        {"DUL_DropNetwork", [](DUL_NetworkHandle* n) { return DUL_DropNetwork(n); }},
        {"DUL_RequestAssociation",
         [&](DUL_NetworkHandle* n) { return DUL_RequestAssociation(n, &params, &out); }},
        {"DUL_ReceiveAssociationRQ",
         [&](DUL_NetworkHandle* n) {
             return DUL_ReceiveAssociationRQ(n, DUL_TIMED, &params, &out);
         }},
    };
    std::pair<const char*, AssocCall> assocCalls[] = {
        {"DUL_AcknowledgeAssociationRQ",
         [&](DUL_AssociationHandle* a) { return DUL_AcknowledgeAssociationRQ(a, &params); }},
        {"DUL_RejectAssociationRQ",
         [&](DUL_AssociationHandle* a) { return DUL_RejectAssociationRQ(a, &items); }},
        {"DUL_ReleaseAssociation",
         [](DUL_AssociationHandle* a) { return DUL_ReleaseAssociation(a); }},
        {"DUL_AcknowledgeRelease",
         [](DUL_AssociationHandle* a) { return DUL_AcknowledgeRelease(a); }},
        {"DUL_AbortAssociation", [](DUL_AssociationHandle* a) { return DUL_AbortAssociation(a); }},
        {"DUL_DropAssociation", [](DUL_AssociationHandle* a) { return DUL_DropAssociation(a); }},
        {"DUL_WritePDVs", [&](DUL_AssociationHandle* a) { return DUL_WritePDVs(a, &list); }},
        {"DUL_ReadPDVs",
         [](DUL_AssociationHandle* a) { return DUL_ReadPDVs(a, nullptr, DUL_TIMED, 0); }},
        {"DUL_NextPDV", [&](DUL_AssociationHandle* a) { return DUL_NextPDV(a, &pdv); }},
        {"DUL_AssociationParameter",
         [&](DUL_AssociationHandle* a) {
             return DUL_AssociationParameter(a, DUL_K_MAX_PDU_XMIT, DUL_K_TYPE_INT, &value, 4);
         }},
    };
    // Works for both tables: the type of foreign decides the type of the null handle. A null
    // pointer and a pointer to a null handle both count as a null key.
    auto expectKeys = [](const char* name, auto call, auto foreign) {
        decltype(foreign) none = nullptr;
        EXPECT_EQ(call(nullptr), DUL_NULL_KEY) << name;
        EXPECT_EQ(stackTexts().back(), std::string("NULL key passed to routine: ") + name);
        EXPECT_EQ(call(&none), DUL_NULL_KEY) << name;
        EXPECT_EQ(call(&foreign), DUL_ILLEGAL_KEY) << name;
        EXPECT_EQ(stackTexts().back(), std::string("Illegal key passed to routine: ") + name);
        // A refused handle stays as it was. This matters most for the drop functions, which
        // otherwise free the record and clear the handle; these records live on the test's stack.
        EXPECT_NE(foreign, nullptr) << name;
        clearStack();
    };
    for (auto& [name, call] : netCalls)
        expectKeys(name, call, &foreignNet);
    for (auto& [name, call] : assocCalls)
        expectKeys(name, call, &foreignAssoc);
}

// The range is inclusive at both ends: 4096 and 131072 pass, while 4095 and 131073 are refused.
TEST(RequestAssociation, MaxPduLimits) {
    Network net(DUL_AEREQUESTOR);
    // Nobody listens on this port, so a value that passes the check fails soon afterwards with a
    // different condition, and no server is needed.
    int closedPort = ldtest::freePort();
    struct Case {
        int maxPDU;
        bool inRange;
    } cases[] = {{4095, false}, {4096, true}, {131072, true}, {131073, false}};
    for (const Case& c : cases) {
        Params params(requestParams(closedPort, {kVerification}, c.maxPDU));
        DUL_AssociationHandle a = nullptr;
        CONDITION cond = DUL_RequestAssociation(&net.handle, &params.p, &a);
        if (c.inRange) {
            // Past the check: the connect to a closed port is what fails.
            EXPECT_EQ(cond, DUL_ASSOCIATION_FAILED) << c.maxPDU;
        } else {
            EXPECT_EQ(cond, DUL_ILLEGAL_PARAMETER) << c.maxPDU;
            EXPECT_EQ(stackTexts().back(),
                      "DUL Illegal parameter (maxPDU) in function DUL_RequestAssociation");
        }
        EXPECT_EQ(a, nullptr);
        clearStack();
    }
}

// The stack holds the cause first and the general failure on top of it. An address without a port
// and one with a port above 65535 are refused as they are written, with no connection attempted.
TEST(RequestAssociation, UnreachableServerOrBadAddress) {
    Network net(DUL_AEREQUESTOR);
    std::string closed = "127.0.0.1:" + std::to_string(ldtest::freePort());
    struct Case {
        std::string address;
        std::string cause; // start of the text under the general failure
    } cases[] = {{closed, "TCP Initialization Error: Connection refused"},
                 {"127.0.0.1", "Illegal service parameter: 127.0.0.1"},
                 {"127.0.0.1:70000", "Illegal service parameter: 127.0.0.1:70000"}};
    for (const Case& c : cases) {
        // The address built from port 0 is overwritten at once by the whole address of the case.
        Params params(requestParams(0));
        std::snprintf(params.p.calledAddress, sizeof params.p.calledAddress, "%s",
                      c.address.c_str());
        DUL_AssociationHandle a = nullptr;
        EXPECT_EQ(DUL_RequestAssociation(&net.handle, &params.p, &a), DUL_ASSOCIATION_FAILED);
        EXPECT_EQ(a, nullptr);
        std::vector<std::string> texts = stackTexts();
        // Exactly two texts: the cause must be neither lost nor reported twice. The ASSERT also
        // guards the indexing below.
        ASSERT_EQ(texts.size(), 2u) << c.address;
        EXPECT_EQ(texts[0], c.cause);
        EXPECT_EQ(texts[1], "Failed to establish association");
        clearStack();
    }
}

// The function given when a network is opened limits what it may do: an acceptor cannot request
// and a requestor cannot accept, while DUL_AEBOTH may accept too.
TEST(Functions, RequestorAndAcceptorRoles) {
    Network requestor(DUL_AEREQUESTOR), acceptor(DUL_AEACCEPTOR), both(DUL_AEBOTH);
    DUL_AssociationParameters params = acceptParams();
    DUL_AssociationHandle a = nullptr;
    EXPECT_EQ(DUL_RequestAssociation(&acceptor.handle, &params, &a), DUL_REQUEST_BY_ACCEPTOR);
    EXPECT_EQ(stackTexts().back(), "Attempt to request by acceptor");
    EXPECT_EQ(DUL_ReceiveAssociationRQ(&requestor.handle, DUL_TIMED, &params, &a),
              DUL_ACCEPT_BY_REQUESTOR);
    EXPECT_EQ(stackTexts().back(), "Attempt to accept by requestor");
    clearStack();
    // Both may accept; nobody is calling, so a timed accept returns at once.
    for (Network* n : {&acceptor, &both}) {
        EXPECT_EQ(DUL_ReceiveAssociationRQ(&n->handle, DUL_TIMED, &params, &a),
                  DUL_NO_ASSOCIATION_REQUEST);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(stackTexts().back(), "No requests for associations for this server");
        clearStack();
    }
    // One above the upper limit. Nobody is calling, yet the answer is not
    // DUL_NO_ASSOCIATION_REQUEST, so the parameters are checked before any look for a caller.
    params.maxPDU = 131073;
    EXPECT_EQ(DUL_ReceiveAssociationRQ(&acceptor.handle, DUL_TIMED, &params, &a),
              DUL_ILLEGAL_PARAMETER);
    EXPECT_EQ(stackTexts().back(),
              "DUL Illegal parameter (maxPDU) in function DUL_ReceiveAssociationRQ");
    clearStack();
}

// Reasons are printed in hexadecimal without a prefix: 0x1f appears as 1f. The association starts
// in Sta3, where the request has come in and is waiting for our answer.
TEST(Functions, RejectItemsAreChecked) {
    PairedAssociation p(Sta3);
    struct Case {
        DUL_RejectItems items;
        CONDITION cond;
        const char* text;
    } cases[] = {
        {{1, 1, 4}, DUL_ILLEGAL_REJECT_REASON, "DUL Illegal reason for rejecting Association: 4"},
        {{1, 1, 0x1f},
         DUL_ILLEGAL_REJECT_REASON,
         "DUL Illegal reason for rejecting Association: 1f"},
        {{3, 1, 1}, DUL_ILLEGAL_REJECT_RESULT, "DUL Illegal result for rejecting Association: 3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DUL_RejectAssociationRQ(&p.association, &c.items), c.cond);
        EXPECT_EQ(stackTexts().back(), c.text);
        clearStack();
    }
    // Refused items leave the state alone and send nothing to the peer, so the request is still
    // waiting for its answer.
    EXPECT_EQ(p.state(), Sta3);
    EXPECT_TRUE(p.pending().empty());
}

TEST(Functions, ParameterRetrieval) {
    PairedAssociation p;
    // Set by hand, because a paired association has not negotiated a limit; the parameter is read
    // from this field.
    p.association->sendLimit = 28672;
    int32_t value = 0;
    EXPECT_EQ(peerMax(&p.association), 28672);
    int16_t small;
    // The type is right and only the size is wrong; the second call below has the right size and
    // the wrong type. Each check is thus seen on its own.
    EXPECT_EQ(
        DUL_AssociationParameter(&p.association, DUL_K_MAX_PDU_XMIT, DUL_K_TYPE_INT, &small, 2),
        DUL_PARAMETER_NOT_RETRIEVED);
    std::vector<std::string> texts = stackTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "DUL Incorrect buffer space allocated for data");
    EXPECT_EQ(texts[1], "DUL Failed to retrieve parameter: DUL_K_MAX_PDU_XMIT");
    clearStack();
    EXPECT_EQ(
        DUL_AssociationParameter(&p.association, DUL_K_MAX_PDU_XMIT, DUL_K_TYPE_TEXT, &value, 4),
        DUL_PARAMETER_NOT_RETRIEVED);
    EXPECT_EQ(stackTexts().front(), "DUL Wrong Data Type Specified for Request");
    clearStack();
}

// The two sides announce different maximum PDUs, 30000 from the acceptor and 20000 from the
// requestor. Each must then report the other's number, so a mix-up of own and peer limits shows.
TEST(Loopback, AcceptExchangeAndRelease) {
    Network acceptorNet(DUL_AEACCEPTOR), requestorNet(DUL_AEREQUESTOR);
    Acceptor acceptor(
        acceptorNet,
        [](DUL_AssociationHandle* a) {
            EXPECT_EQ((*a)->protocolState, Sta6);
            EXPECT_EQ(peerMax(a), 20000);
            EXPECT_EQ(readMessage(a), 5010u);
            Message reply;
            EXPECT_EQ(DUL_WritePDVs(a, &reply.list), DUL_NORMAL);
            // A release request from the peer arrives as the result of a read, not through a call
            // of its own. The association is then in Sta8 until the acknowledgement takes it to
            // Sta1.
            EXPECT_EQ(DUL_ReadPDVs(a, nullptr, DUL_BLOCKING, -1), DUL_PEER_REQUESTED_RELEASE);
            EXPECT_EQ((*a)->protocolState, Sta8);
            EXPECT_EQ(DUL_AcknowledgeRelease(a), DUL_NORMAL);
            EXPECT_EQ((*a)->protocolState, Sta1);
        },
        30000);
    Params params(requestParams(acceptorNet.port(), {kVerification}, 20000));
    DUL_AssociationHandle a = request(requestorNet, params);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->protocolState, Sta6);
    EXPECT_EQ(peerMax(&a), 30000);
    // The peer's limit is also handed back in the parameters of the request, beside the value kept
    // with the association.
    EXPECT_EQ(params.p.peerMaxPDU, 30000);
    ASSERT_EQ(LST_Count(&params.p.acceptedContexts), 1u);
    auto* ctx = static_cast<DUL_PresentationContext*>(LST_Head(&params.p.acceptedContexts));
    EXPECT_EQ(ctx->result, 0);
    EXPECT_STREQ(ctx->abstractSyntax, kVerification);
    EXPECT_STREQ(ctx->acceptedTransferSyntax, kImplicitLE);

    Message m;
    EXPECT_EQ(DUL_WritePDVs(&a, &m.list), DUL_NORMAL);
    EXPECT_EQ(readMessage(&a), 5010u);
    EXPECT_EQ(DUL_ReleaseAssociation(&a), DUL_RELEASE_CONFIRMED);
    EXPECT_EQ(a->protocolState, Sta1);
    // Wait for the acceptor before the stack is checked, so that conditions from its thread are
    // counted as well.
    acceptor.join();
    EXPECT_EQ(DUL_DropAssociation(&a), DUL_NORMAL);
    EXPECT_TRUE(stackTexts().empty());
}

// The script may be null because the rejecting branch never calls it; calling an empty
// std::function would throw. A rejected requestor gets no handle, so there is nothing to drop, and
// the three items come back in its parameters.
TEST(Loopback, RejectedRequest) {
    Network acceptorNet(DUL_AEACCEPTOR), requestorNet(DUL_AEREQUESTOR);
    Acceptor acceptor(acceptorNet, nullptr, 16384, true);
    Params params(requestParams(acceptorNet.port()));
    DUL_AssociationHandle a = nullptr;
    EXPECT_EQ(DUL_RequestAssociation(&requestorNet.handle, &params.p, &a),
              DUL_ASSOCIATION_REJECTED);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(params.p.rejectResult, 1);
    EXPECT_EQ(params.p.rejectSource, 1);
    EXPECT_EQ(params.p.rejectReason, 7);
    acceptor.join();
    clearStack();
}

// The side that aborts goes to Sta1 without waiting for an answer, and the other learns of it from
// its next read and ends in Sta1 too. Each run opens new networks, so nothing carries over.
TEST(Loopback, Aborts) {
    // Requestor aborts, then the acceptor; the other side sees the peer abort.
    for (bool requestorAborts : {true, false}) {
        Network acceptorNet(DUL_AEACCEPTOR), requestorNet(DUL_AEREQUESTOR);
        Acceptor acceptor(acceptorNet, [requestorAborts](DUL_AssociationHandle* a) {
            if (requestorAborts) {
                EXPECT_EQ(DUL_ReadPDVs(a, nullptr, DUL_BLOCKING, -1), DUL_PEER_ABORTED);
            } else {
                EXPECT_EQ(DUL_AbortAssociation(a), DUL_NORMAL);
            }
            EXPECT_EQ((*a)->protocolState, Sta1);
        });
        Params params(requestParams(acceptorNet.port()));
        DUL_AssociationHandle a = request(requestorNet, params);
        ASSERT_NE(a, nullptr);
        if (requestorAborts) {
            EXPECT_EQ(DUL_AbortAssociation(&a), DUL_NORMAL);
        } else {
            EXPECT_EQ(DUL_ReadPDVs(&a, nullptr, DUL_BLOCKING, -1), DUL_PEER_ABORTED);
        }
        EXPECT_EQ(a->protocolState, Sta1);
        acceptor.join();
        DUL_DropAssociation(&a);
        clearStack();
    }
}

// The requestor goes from Sta9 by its acknowledgement to Sta11, then by reading the reply to Sta1.
// The acceptor goes the other way round: from Sta10 it must first read the reply, reaching Sta12,
// and only then acknowledge. The second case opens both networks as DUL_AEBOTH, so the side has to
// be taken from who asked for the association, not from the network's function.
TEST(Loopback, ReleaseCollision) {
    struct Case {
        const char* requestorFunction;
        const char* acceptorFunction;
    } cases[] = {{DUL_AEREQUESTOR, DUL_AEACCEPTOR}, {DUL_AEBOTH, DUL_AEBOTH}};
    for (const Case& c : cases) {
        Network acceptorNet(c.acceptorFunction), requestorNet(c.requestorFunction);
        // Each side sends its A-RELEASE-RQ before it reads anything, so the
        // two requests always cross.
        Acceptor acceptor(acceptorNet, [](DUL_AssociationHandle* a) {
            // Our own request is out, but what came back is the peer's request and not its reply,
            // hence this result instead of DUL_RELEASE_CONFIRMED.
            EXPECT_EQ(DUL_ReleaseAssociation(a), DUL_PEER_REQUESTED_RELEASE);
            EXPECT_EQ((*a)->protocolState, Sta10);
            EXPECT_EQ(DUL_ReadPDVs(a, nullptr, DUL_BLOCKING, -1), DUL_RELEASE_CONFIRMED);
            EXPECT_EQ((*a)->protocolState, Sta12);
            EXPECT_EQ(DUL_AcknowledgeRelease(a), DUL_NORMAL);
            EXPECT_EQ((*a)->protocolState, Sta1);
        });
        Params params(requestParams(acceptorNet.port()));
        DUL_AssociationHandle a = request(requestorNet, params);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(DUL_ReleaseAssociation(&a), DUL_PEER_REQUESTED_RELEASE);
        EXPECT_EQ(a->protocolState, Sta9);
        // The answer goes out and the peer's A-RELEASE-RP is still to come.
        testing::internal::CaptureStderr();
        // The acknowledgement must succeed without printing anything, so stderr is captured around
        // it. GetCapturedStderr also ends the capture.
        EXPECT_EQ(DUL_AcknowledgeRelease(&a), DUL_NORMAL);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(a->protocolState, Sta11);
        EXPECT_EQ(DUL_ReadPDVs(&a, nullptr, DUL_BLOCKING, -1), DUL_RELEASE_CONFIRMED);
        EXPECT_EQ(a->protocolState, Sta1);
        acceptor.join();
        DUL_DropAssociation(&a);
        clearStack();
    }
}

// A server that takes the connection and the request but never answers must
// not hold the requestor beyond the association limit; it is then aborted.
TEST(RequestAssociation, SilentServerTimesOut) {
    Network net(DUL_AEREQUESTOR, 30);
    // The 1 is the association limit in seconds. It must win over the 30 given when the network
    // was opened, or the test would take that long.
    ASSERT_EQ(DUL_SetTimeouts(&net.handle, 0, 1, 0), DUL_NORMAL);
    // The peer reads our request, says nothing, and then expects exactly an abort PDU followed by
    // the end of the connection. An abort that is missing, or a socket left open, makes finish()
    // return false.
    ldtest::ScriptPeer peer(
        {ldtest::readPDU(), ldtest::expectBytes(abortPDU(0, 0)), ldtest::expectEOF()});
    Params params(requestParams(peer.port()));
    DUL_AssociationHandle a = nullptr;
    EXPECT_EQ(DUL_RequestAssociation(&net.handle, &params.p, &a), DUL_ASSOCIATION_FAILED);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(stackTexts(),
              (std::vector<std::string>{"no answer to the association request within 1 second",
                                        "Failed to establish association"}));
    clearStack();
    EXPECT_TRUE(peer.finish()) << peer.failure();
}
