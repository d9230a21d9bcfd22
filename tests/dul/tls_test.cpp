// Associations over TLS: settings that are refused, our requestor against
// our acceptor, handshakes that must fail with words a user can act on, and
// DCMTK's programs with +tls on either side. Certificates are made by the
// openssl program for each run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <thread>

#include "dul/echo_fixture.h"
#include "support/certificates.h"
#include "support/command.h"
#include "support/process.h"
#include "thr/vktthread.h"

using namespace dultest;

namespace {

// Both ends of a handshake put their conditions on one stack, from two threads, so the locking has
// to be switched on before the first Acceptor starts. gtest runs SetUp once, ahead of all tests.
class Environment : public testing::Environment {
    // Requestor and acceptor run on two threads: the condition stack must lock.
    void SetUp() override { THR_Init(); }
};
// The assignment makes the registration happen during static initialization. gtest takes the
// object over and deletes it at the end.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new Environment);

using ldtest::Certificates;

// Calling the result with a file name gives that file's path, as in c("ca.pem"). Whether the files
// could be made at all is told by its made member, which NEED_CERTIFICATES looks at.
const Certificates& certificates() {
    return ldtest::testCertificates();
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and a
// helper would only leave itself. It belongs at the top of a test, before any certificate path is
// used.
#define NEED_CERTIFICATES()                                                                        \
    if (!certificates().made) GTEST_SKIP() << "no test certificates: " << certificates().error

// Opens on a given address, so that the IPv6 loopback can be tried as well, and on a port the
// system picks. The limits are cut to 10, so a handshake that gets no answer does not hold up the
// run.
struct Network {
    DUL_NetworkHandle handle = nullptr;
    explicit Network(const char* function, const char* address = "127.0.0.1") {
        int port = 0;
        EXPECT_EQ(DUL_OpenNetworkAt(DUL_NETWORK_TCP, function, address, &port, 30, 0, &handle),
                  DUL_NORMAL);
        DUL_SetTimeouts(&handle, 10, 10, 10);
    }
    ~Network() { DUL_DropNetwork(&handle); }
    int port() const { return handle->listenPort; }
    // Hands back the condition instead of checking it, since some tests want the settings refused.
    CONDITION secure(const DUL_TLSSettings& s) { return DUL_SetTLS(&handle, &s); }
};

// Frees the parameter lists when the scope ends, also after a failed ASSERT.
struct Params {
    DUL_AssociationParameters p;
    explicit Params(DUL_AssociationParameters init) : p(init) {}
    ~Params() { DUL_FreeParameterLists(&p); }
};

// The acceptor's side on its own thread: receive (its result kept), accept
// everything, run the script, drop.
class Acceptor {
  public:
    // The thread writes to this object and uses the network by reference, so the Network has to be
    // declared first and an Acceptor must stay where it was built.
    Acceptor(Network& net, std::function<void(DUL_AssociationHandle*)> script = nullptr)
        : thread_([this, &net, script] {
              Params params(acceptParams());
              DUL_AssociationHandle a = nullptr;
              // Stored and not asserted, because in the tests of refused handshakes a failure here
              // is the expected outcome. The association is answered only if the receive
              // succeeded.
              received = DUL_ReceiveAssociationRQ(&net.handle, DUL_BLOCKING, &params.p, &a);
              if (received == DUL_NORMAL) {
                  acceptAll(&params.p);
                  EXPECT_EQ(DUL_AcknowledgeAssociationRQ(&a, &params.p), DUL_NORMAL);
                  if (script) script(&a);
              }
              DUL_DropAssociation(&a);
          }) {}
    ~Acceptor() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Declared before thread_ on purpose: members are initialized in order of declaration, so this
    // default is set before the thread can write its result. The other way round, the default
    // could overwrite that result. Read it only after join(), which also makes the thread's write
    // visible.
    CONDITION received = DUL_NORMAL;

  private:
    std::thread thread_;
};

// What the server shows and trusts, and what a client trusts and shows.
DUL_TLSSettings serverSide(bool demandClient = true) {
    const Certificates& c = certificates();
    static std::string ca, cert, key;
    ca = c("ca.pem"), cert = c("server.pem"), key = c("server.key");
    return {ca.c_str(), cert.c_str(), key.c_str(), nullptr, demandClient};
}

// Owns the paths that a DUL_TLSSettings only points to. The settings are good as long as this
// object lives and is not changed, so it must not be a temporary when they are kept in a variable.
struct Texts {
    std::string trusted, certificate, key;
    DUL_TLSSettings settings() const {
        // An empty path becomes a null pointer, meaning that the setting is not given. The
        // parameter is a reference, so the pointer returned leads into the member itself and not
        // into a copy.
        auto z = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        // The final false is requirePeerCertificate. The refusal test overwrites it where the
        // acceptor has to demand a certificate.
        return {z(trusted), z(certificate), z(key), nullptr, false};
    }
};

Texts clientSide() {
    const Certificates& c = certificates();
    return {c("ca.pem"), c("client.pem"), c("client.key")};
}

// Looks through the whole stack, as the conditions of both threads end up there and their order
// depends on which side fails first.
bool anyTextHas(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts)
        out += t + "\n";
    return out;
}

// A command and a data set of the given size, sent as one PDV list.
struct Message {
    // The PDVs point into these vectors and the list at the PDVs, so a Message must not be copied
    // or have its vectors resized. A message of the given size carries size + 10 value bytes,
    // because the command always adds 10.
    Bytes command = Bytes(10, 0x11);
    Bytes data;
    DUL_Pdv pdvs[2];
    DUL_PdvList list{2, pdvs};
    explicit Message(size_t size) : data(size, 0x22) {
        pdvs[0] = {uint32_t(command.size()), 1, DUL_PDV_COMMAND, 1, command.data()};
        pdvs[1] = {uint32_t(data.size()), 1, DUL_PDV_DATASET, 1, data.data()};
    }
};

// Adds up the value bytes of the command and the data set over as many PDUs as they take, and
// stops at the data set's last fragment.
size_t readMessage(DUL_AssociationHandle* a) {
    size_t bytes = 0;
    for (;;) {
        CONDITION c = DUL_ReadPDVs(a, nullptr, DUL_TIMED, 30);
        EXPECT_EQ(c, DUL_PDATA_ARRIVED);
        // Return what has come so far when a read fails. The caller then sees a wrong count, and
        // the loop does not go on reading from a broken association.
        if (c != DUL_PDATA_ARRIVED) return bytes;
        DUL_Pdv pdv;
        while (DUL_NextPDV(a, &pdv) == DUL_NORMAL) {
            bytes += pdv.length;
            if (pdv.type == DUL_PDV_DATASET && pdv.last) return bytes;
        }
        COND_PopCondition(0); // the end of this PDU's PDVs
    }
}

} // namespace

// Each case breaks one thing in otherwise usable settings and looks for the words that name it.
// Several of the expected texts stop just before the path, which differs from run to run.
TEST(TlsSettings, RefusedWithTheReason) {
    NEED_CERTIFICATES();
    const Certificates& c = certificates();
    // A good key that group members may read. It matches client.pem, so its mode is the only thing
    // left to refuse.
    std::string open = c("open.key");
    ldtest::runCommand({"cp", c("client.key"), open});
    ::chmod(open.c_str(), 0640);
    // The opposite case: the mode is strict enough, but the file holds a certificate, so the
    // refusal must come from its contents.
    std::string notKey = c("not-a-key.pem");
    ldtest::runCommand({"cp", c("ca.pem"), notKey});
    ::chmod(notKey.c_str(), 0600);
    // The trusted certificates may also be given as a folder. An empty one has to be reported at
    // set-up, not later as a failed verification.
    std::string empty = ldtest::makeTempDir("tls-empty");
    struct Case {
        const char* function;
        Texts files;
        const char* says;
    } cases[] = {
        {DUL_AEREQUESTOR, {c("missing.pem"), "", ""}, "cannot read the trusted certificates "},
        {DUL_AEREQUESTOR, {c("client.key"), "", ""}, "no certificates in "},
        {DUL_AEREQUESTOR, {empty, "", ""}, "no certificates in the folder "},
        {DUL_AEACCEPTOR, {c("ca.pem"), "", ""}, "an acceptor needs its own certificate"},
        {DUL_AEREQUESTOR, {c("ca.pem"), c("client.pem"), ""}, "needs its private key"},
        {DUL_AEREQUESTOR, {c("ca.pem"), c("client.pem"), open}, "is open to others (mode 0640)"},
        {DUL_AEREQUESTOR,
         {c("ca.pem"), c("client.pem"), c("server.key")},
         "does not belong to the certificate"},
        {DUL_AEREQUESTOR, {c("ca.pem"), c("client.pem"), notKey}, "no private key in "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.says);
        Network net(k.function);
        // The pointers lead into the strings of the case, which live until the end of the test.
        DUL_TLSSettings s = k.files.settings();
        EXPECT_EQ(net.secure(s), DUL_TLS_SETUP_FAILED);
        std::vector<std::string> texts = stackTexts();
        ASSERT_FALSE(texts.empty());
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // text begins with the general words; the next line looks for the particular reason
        // anywhere in it.
        EXPECT_EQ(texts.back().rfind("TLS set-up failed: ", 0), 0u) << texts.back();
        EXPECT_NE(texts.back().find(k.says), std::string::npos) << texts.back();
        clearStack();
    }

    // A network whose settings were refused never falls back to plain TCP.
    Network acceptorNet(DUL_AEACCEPTOR), requestorNet(DUL_AEREQUESTOR);
    Texts bad{c("missing.pem"), "", ""};
    DUL_TLSSettings s = bad.settings();
    ASSERT_EQ(requestorNet.secure(s), DUL_TLS_SETUP_FAILED);
    clearStack();
    // This acceptor network listens without TLS, so a fallback to plain TCP would find a port to
    // connect to.
    Params params(requestParams(acceptorNet.port()));
    DUL_AssociationHandle a = nullptr;
    EXPECT_NE(DUL_RequestAssociation(&requestorNet.handle, &params.p, &a), DUL_NORMAL);
    EXPECT_EQ(a, nullptr);
    // The failure alone would prove little: nobody answers on that network, so a plain request
    // would fail as well, by running out of time. The words show that it was stopped because of
    // the settings.
    EXPECT_TRUE(anyTextHas(stackTexts(), "TLS settings were refused")) << joined(stackTexts());
    clearStack();
    // Good settings afterwards make it usable again.
    Texts good = clientSide();
    // The settings variable is used again, now pointing into good, which therefore has to stay
    // alive through the next call.
    s = good.settings();
    EXPECT_EQ(requestorNet.secure(s), DUL_NORMAL);
}

namespace {

// Runs one whole association between two secured networks. Both sides show a certificate:
// serverSide() demands one from the client by default, and clientSide() supplies it.
void exchangeOverTLS(const char* address) {
    Network acceptorNet(DUL_AEACCEPTOR, address), requestorNet(DUL_AEREQUESTOR);

    ASSERT_EQ(acceptorNet.secure(serverSide()), DUL_NORMAL);
    Texts client = clientSide();
    ASSERT_EQ(requestorNet.secure(client.settings()), DUL_NORMAL);
    // Messages that span many PDUs and records, then two small ones sent
    // together: the second waits inside TLS, where only DUL_WaitForData's
    // look at what TLS holds can see it.
    Acceptor acceptor(acceptorNet, [](DUL_AssociationHandle* a) {
        // The sides take turns: this one reads a message before it writes its reply, while the
        // requestor writes and then reads. If both wrote 300000 bytes at once, each could fill the
        // socket's buffers and wait for the other for ever.
        for (size_t size : {size_t(5000), size_t(300000)}) {
            EXPECT_EQ(readMessage(a), size + 10);
            Message reply(size);
            EXPECT_EQ(DUL_WritePDVs(a, &reply.list), DUL_NORMAL);
        }
        // 10 command bytes and 20 data bytes, hence the 30 the requestor expects from each of the
        // two.
        Message small(20);
        EXPECT_EQ(DUL_WritePDVs(a, &small.list), DUL_NORMAL);
        EXPECT_EQ(DUL_WritePDVs(a, &small.list), DUL_NORMAL);
        EXPECT_EQ(DUL_ReadPDVs(a, nullptr, DUL_TIMED, 30), DUL_PEER_REQUESTED_RELEASE);
        EXPECT_EQ(DUL_AcknowledgeRelease(a), DUL_NORMAL);
    });
    Params params(requestParams(acceptorNet.port()));
    // An IPv6 address has colons of its own, so brackets are needed to set off the port: ::1
    // becomes [::1] followed by a colon and the port.
    if (std::strchr(address, ':') != nullptr)
        std::snprintf(params.p.calledAddress, sizeof params.p.calledAddress, "[%s]:%d", address,
                      acceptorNet.port());
    DUL_AssociationHandle a = nullptr;
    ASSERT_EQ(DUL_RequestAssociation(&requestorNet.handle, &params.p, &a), DUL_NORMAL)
        << joined(stackTexts());
    EXPECT_EQ(a->protocolState, Sta6);
    for (size_t size : {size_t(5000), size_t(300000)}) {
        Message m(size);
        EXPECT_EQ(DUL_WritePDVs(&a, &m.list), DUL_NORMAL);
        EXPECT_EQ(readMessage(&a), size + 10);
    }
    // Reading the first small message may pull the second one off the socket along with it. The
    // wait that follows must then succeed although the socket itself has nothing more to offer.
    EXPECT_EQ(readMessage(&a), 30u);
    EXPECT_EQ(DUL_WaitForData(&a, 10000), DUL_NORMAL);
    EXPECT_EQ(readMessage(&a), 30u);
    EXPECT_EQ(DUL_ReleaseAssociation(&a), DUL_RELEASE_CONFIRMED);
    // Only after the join are received and the stack final; the empty stack at the end speaks for
    // both sides.
    acceptor.join();
    EXPECT_EQ(acceptor.received, DUL_NORMAL);
    DUL_DropAssociation(&a);
    EXPECT_TRUE(stackTexts().empty()) << joined(stackTexts());
}

} // namespace

TEST(TlsLoopback, MutualAuthenticationExchangeAndRelease) {
    NEED_CERTIFICATES();
    // The server's certificate names both loopback addresses.
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        // The second character tells the two addresses apart: a colon in ::1, a 2 in 127.0.0.1. A
        // machine without an IPv6 loopback skips that round and does not fail.
        if (address[1] == ':' && !haveIPv6Loopback()) continue;
        exchangeOverTLS(address);
    }
}

// In each case both networks accept their settings, and the fault shows only when the two meet.
// Neither side may end up with an association, and the words of each must point to the cause.
TEST(TlsRefusals, HandshakesThatFailSayWhyOnBothSides) {
    NEED_CERTIFICATES();
    const Certificates& c = certificates();
    // The expired and elsewhere certificates go with server.key, so they pass the check at set-up
    // and fail only when the client verifies them. In the case of a client certificate from
    // another CA the server trusts other.pem while the client shows one issued under ca.pem. The
    // client still trusts the server, so it is the server that refuses.
    struct Case {
        const char* name;
        Texts server;      // empty certificate: the acceptor speaks plain TCP
        bool demandClient; // the acceptor asks for a client certificate
        Texts client;      // empty trusted: the requestor speaks plain TCP
        const char* requestorSays;
        const char* acceptorSays; // null: the acceptor's words are not checked
    } cases[] = {
        {"wrong CA",
         {c("ca.pem"), c("server.pem"), c("server.key")},
         false,
         {c("other.pem"), "", ""},
         "certificate verify failed: ",
         "TLS handshake with "},
        {"expired",
         {c("ca.pem"), c("expired.pem"), c("server.key")},
         false,
         {c("ca.pem"), "", ""},
         "certificate verify failed: certificate has expired",
         "TLS handshake with "},
        {"other host",
         {c("ca.pem"), c("elsewhere.pem"), c("server.key")},
         false,
         {c("ca.pem"), "", ""},
         "(the certificate is not for 127.0.0.1)",
         "TLS handshake with "},
        {"no client certificate",
         {c("ca.pem"), c("server.pem"), c("server.key")},
         true,
         {c("ca.pem"), "", ""},
         "demands a client certificate",
         "peer sent no certificate"},
        {"client certificate from another CA",
         {c("other.pem"), c("server.pem"), c("server.key")},
         true,
         {c("ca.pem"), c("client.pem"), c("client.key")},
         "the peer refused our certificate",
         "certificate verify failed: "},
        {"plain TCP to a TLS port",
         {c("ca.pem"), c("server.pem"), c("server.key")},
         false,
         {"", "", ""},
         "",
         "the peer does not speak TLS"},
        {"TLS to a plain port",
         {"", "", ""},
         false,
         {c("ca.pem"), "", ""},
         "TLS handshake with ",
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Network acceptorNet(DUL_AEACCEPTOR), requestorNet(DUL_AEREQUESTOR);
        if (!k.server.certificate.empty()) {
            DUL_TLSSettings s = k.server.settings();
            // settings() always leaves this false, so the demand of the case has to be filled in
            // before the settings are applied.
            s.requirePeerCertificate = k.demandClient;
            ASSERT_EQ(acceptorNet.secure(s), DUL_NORMAL) << joined(stackTexts());
        }
        if (!k.client.trusted.empty()) {
            ASSERT_EQ(requestorNet.secure(k.client.settings()), DUL_NORMAL) << joined(stackTexts());
        }
        // No script is needed, as no association is expected to get that far.
        Acceptor acceptor(acceptorNet);
        Params params(requestParams(acceptorNet.port()));
        DUL_AssociationHandle a = nullptr;
        EXPECT_NE(DUL_RequestAssociation(&requestorNet.handle, &params.p, &a), DUL_NORMAL);
        EXPECT_EQ(a, nullptr);
        // The acceptor may still be adding its conditions when the request returns. Joining first
        // makes sure that the copy of the stack taken below holds the words of both sides.
        acceptor.join();
        EXPECT_NE(acceptor.received, DUL_NORMAL);
        std::vector<std::string> texts = stackTexts();
        EXPECT_TRUE(anyTextHas(texts, k.requestorSays)) << joined(texts);
        if (k.acceptorSays != nullptr) {
            EXPECT_TRUE(anyTextHas(texts, k.acceptorSays)) << joined(texts);
        }
        clearStack();
    }
}

// Here the other end is DCMTK's echoscu with a client certificate, so the handshake and the
// exchange are checked against an implementation that is not ours.
TEST(TlsInterop, EchoscuAgainstOurAcceptor) {
    NEED_CERTIFICATES();
    if (!ldtest::haveProgram("echoscu")) GTEST_SKIP() << "echoscu not installed";
    const Certificates& c = certificates();
    Network net(DUL_AEACCEPTOR);
    ASSERT_EQ(net.secure(serverSide()), DUL_NORMAL);
    std::string dir = ldtest::makeTempDir("echoscu-tls");
    // The program can be started before we wait for it, because the port has been listening since
    // the Network was built and its connection is held until the receive. It is given its key and
    // certificate after +tls and the CA to trust after +cf; its output goes to a log that is shown
    // if something fails.
    pid_t pid = ldtest::spawnProcess({"echoscu", "-aet", "ECHOSCU", "-aec", "LOOKUPDESK", "+tls",
                                      c("client.key"), c("client.pem"), "+cf", c("ca.pem"),
                                      "127.0.0.1", std::to_string(net.port())},
                                     dir, dir + "/echoscu.log");
    Params p(acceptParams());
    DUL_AssociationHandle a = nullptr;
    ASSERT_EQ(DUL_ReceiveAssociationRQ(&net.handle, DUL_BLOCKING, &p.p, &a), DUL_NORMAL)
        << joined(stackTexts()) << ldtest::readFile(dir + "/echoscu.log");
    EXPECT_STREQ(p.p.callingTitle, "ECHOSCU");
    acceptAll(&p.p);
    ASSERT_EQ(DUL_AcknowledgeAssociationRQ(&a, &p.p), DUL_NORMAL);
    answerEcho(&a);
    // Once the echo is answered, echoscu releases the association itself, and the request shows up
    // as the result of this read.
    EXPECT_EQ(DUL_ReadPDVs(&a, nullptr, DUL_TIMED, 30), DUL_PEER_REQUESTED_RELEASE);
    EXPECT_EQ(DUL_AcknowledgeRelease(&a), DUL_NORMAL);
    DUL_DropAssociation(&a);
    // Waits for the program to end. Its exit status of 0 is its own word that the echo went well,
    // which our side alone cannot tell.
    EXPECT_EQ(ldtest::waitProcess(pid), 0) << ldtest::readFile(dir + "/echoscu.log");
    EXPECT_TRUE(stackTexts().empty()) << joined(stackTexts());
}

// The roles are turned round: storescp listens and we request, once with a client certificate and
// once without, on the same network handle.
TEST(TlsInterop, OurRequestorAgainstStorescp) {
    NEED_CERTIFICATES();
    if (!ldtest::haveProgram("storescp")) GTEST_SKIP() << "storescp not installed";
    const Certificates& c = certificates();
    std::string dir = ldtest::makeTempDir("storescp-tls");
    int port = ldtest::freePort();
    // storescp demands and verifies our client certificate.
    pid_t pid = ldtest::spawnProcess({"storescp", "--aetitle", "STORESCP", "+tls", c("server.key"),
                                      c("server.pem"), "+cf", c("ca.pem"), "-od", dir,
                                      std::to_string(port)},
                                     dir, dir + "/storescp.log");
    // The process needs a moment before it listens. A request sent too early would be refused by
    // the system and say nothing about TLS.
    ASSERT_TRUE(ldtest::waitForPort(port, pid)) << ldtest::readFile(dir + "/storescp.log");
    Network net(DUL_AEREQUESTOR);
    Texts client = clientSide();
    ASSERT_EQ(net.secure(client.settings()), DUL_NORMAL);
    // The order matters: the round with a certificate comes first and shows that the server works.
    // The second then applies new settings to the same network, which must replace the old ones
    // fully. If the earlier certificate were still in use, the request would succeed.
    for (bool withCertificate : {true, false}) {
        SCOPED_TRACE(withCertificate ? "with a client certificate" : "without one");
        if (!withCertificate) {
            Texts bare{c("ca.pem"), "", ""};
            ASSERT_EQ(net.secure(bare.settings()), DUL_NORMAL);
        }
        Params params(requestParams(port));
        // Replaces the title set by requestParams with the one storescp was started under.
        std::snprintf(params.p.calledTitle, sizeof params.p.calledTitle, "STORESCP");
        DUL_AssociationHandle a = nullptr;
        CONDITION cond = DUL_RequestAssociation(&net.handle, &params.p, &a);
        if (withCertificate) {
            ASSERT_EQ(cond, DUL_NORMAL)
                << joined(stackTexts()) << ldtest::readFile(dir + "/storescp.log");
            EXPECT_EQ(DUL_ReleaseAssociation(&a), DUL_RELEASE_CONFIRMED);
            DUL_DropAssociation(&a);
            EXPECT_TRUE(stackTexts().empty()) << joined(stackTexts());
        } else {
            EXPECT_NE(cond, DUL_NORMAL);
            // The message must name the missing certificate, so that a user knows what to supply,
            // and not just report a closed connection.
            EXPECT_TRUE(anyTextHas(stackTexts(), "the peer demands a client certificate"))
                << joined(stackTexts());
        }
        clearStack();
    }
    // storescp goes on listening after an association ends, which the two rounds above rely on, so
    // it has to be stopped here.
    ldtest::stopProcess(pid);
}
