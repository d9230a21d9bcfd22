// The receiver and retrieve against real peers, as a user runs them:
// storescu into `lookup_desk receive`; `lookup_desk retrieve` from dcmqrscp
// by C-GET and (with C-GET turned off there) by C-MOVE to the receiver it
// starts; Orthanc's C-GET and its C-MOVE to `lookup_desk receive`, compared
// with the files Orthanc hands out over its REST API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "receiver_peers.h"
#include "support/certificates.h"
#include "support/command.h"
#include "support/orthanc.h"
#include "support/process.h"

using namespace srvtest;
using nlohmann::json;

namespace {

// Runs made through here carry the TCP_NODELAY=1 setting. The dcmqridx and curl calls further down
// use runCommand directly and go without it.
ldtest::CommandResult runTool(const std::vector<std::string>& argv) {
    return ldtest::runCommand(argv, {"TCP_NODELAY=1"});
}

// The arguments are taken by value, so putting the program in front does not change the caller's
// list.
ldtest::CommandResult runProgram(std::vector<std::string> args) {
    args.insert(args.begin(), LD_PROGRAM);
    return runTool(args);
}

// dcmdump's verdict on a file: empty when it read it without a word on
// standard error.
std::string dumpErrors(const std::string& file) {
    // A missing file makes dcmdump exit with an error, so a comparison with the empty string also
    // proves that the file is there.
    ldtest::CommandResult r = runTool({"dcmdump", "-q", file});
    if (r.exitCode != 0) return "exit " + std::to_string(r.exitCode) + ": " + r.err;
    return r.err;
}

// `lookup_desk receive` as a process; ready once its port answers.
struct ReceiveCommand {
    // Above zero only while a process is running that the destructor would have to stop.
    pid_t pid = -1;
    // Chosen when the object is made. A test whose peer already has a port configured for the
    // receiver overwrites it before start().
    int port = ldtest::freePort();
    std::string log;
    bool start(const std::string& dir, const std::string& to, const std::vector<std::string>& allow,
               const std::vector<std::string>& more = {}) {
        // The port in the name keeps the logs of several receivers in the shared directory apart.
        log = dir + "/receive-" + std::to_string(port) + ".log";
        std::vector<std::string> argv{LD_PROGRAM, "receive",     "--port", std::to_string(port),
                                      "--ae",     "LOOKUP_DESK", "--to",   to};
        // Each permitted AE title takes an --allow option of its own.
        for (const std::string& a : allow) {
            argv.push_back("--allow");
            argv.push_back(a);
        }
        argv.insert(argv.end(), more.begin(), more.end());
        pid = ldtest::spawnProcess(argv, dir, log);
        // The process id goes along with the port, so the wait concerns this process and not just
        // any listener.
        return ldtest::waitForPort(port, pid);
    }
    // SIGINT, as Ctrl-C: its exit status.
    int interrupt() {
        ::kill(pid, SIGINT);
        int status = ldtest::waitProcess(pid, 30);
        // The process has been waited for and its number may be reused, so the destructor must not
        // act on it any more.
        pid = -1;
        return status;
    }
    // Reached with a live process when a fatal assertion leaves the test before interrupt().
    ~ReceiveCommand() {
        if (pid > 0) ldtest::stopProcess(pid);
    }
};

using rcvtest::studyFolder;
using rcvtest::writeStudy;

// The derived fixtures build on this one: they inherit or call its suite setup, and they run its
// SetUp() before their own.
class ReceiverInterop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Each suite that runs this setup gets a fresh directory. The variable set below belongs
        // to the whole test process, and the programs it starts inherit it.
        dir_ = ldtest::makeTempDir("receiver-interop");
        // No server book: the callers allowed are those on the command line.
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    }
    void SetUp() override {
        // A skip here returns from this function only. googletest then leaves out the test body,
        // but a derived SetUp() goes on unless it asks IsSkipped().
        for (const char* program : {"storescu", "dcmdump", "dcmqrscp", "dcmqridx", "movescu"})
            if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
        COND_PopCondition(1);
    }
    static inline std::string dir_;
};

TEST_F(ReceiverInterop, StorescuIntoTheReceiveCommandOnOneAssociation) {
    std::string in = ldtest::makeTempDir("receiver-storescu-in");
    // Only the parent directory is made here; creating the last part is left to the receive
    // command.
    std::string to = ldtest::makeTempDir("receiver-storescu-out") + "/received";
    std::vector<std::string> files = writeStudy(in, "70");
    ReceiveCommand receive;
    ASSERT_TRUE(receive.start(dir_, to, {"STORESCU"})) << ldtest::readFile(receive.log);

    std::vector<std::string> argv{"storescu",
                                  "-aet",
                                  "STORESCU",
                                  "-aec",
                                  "LOOKUP_DESK",
                                  "127.0.0.1",
                                  std::to_string(receive.port)};
    // The files go last, after the host and port, and all travel in one storescu run.
    argv.insert(argv.end(), files.begin(), files.end());
    ldtest::CommandResult sent = runTool(argv);
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    // A sender that is not allowed is refused at the association.
    argv[2] = "OTHER";
    // argv[2] is the value after -aet, so this run differs from the accepted one only in its
    // calling title.
    ldtest::CommandResult refused = runTool(argv);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE((refused.out + refused.err).find("Association Rejected"), std::string::npos)
        << refused.out << refused.err;
    // Stopped before the log is read, so that the closing tally is in it. Exit status 0 shows that
    // an interrupt counts as a normal end.
    EXPECT_EQ(receive.interrupt(), 0);

    std::string log = ldtest::readFile(receive.log);
    for (const std::string& file : files) {
        Bytes source = readBytes(file);
        // A stored file is named after its SOP Instance UID, so the expected path can be worked
        // out from the source file alone.
        std::string kept = studyFolder(to) + "/" + metaOf(source).instanceUID + ".dcm";
        EXPECT_EQ(dumpErrors(kept), "") << kept;
        Bytes received = readBytes(kept);
        // storescu sends each in its own syntax when it can, else converts it.
        if (std::string(metaOf(received).transferSyntax) == metaOf(source).transferSyntax)
            EXPECT_EQ(dataSetOf(received), dataSetOf(source)) << file;
        else
            EXPECT_EQ(pixelsOf(kept), pixelsOf(file)) << file;
        EXPECT_NE(log.find("stored " + kept + " (from STORESCU)"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("refused an association from OTHER"), std::string::npos) << log;
    // The rejected association is counted separately: the tally shows three instances stored and
    // none refused, even though OTHER offered the same files.
    EXPECT_NE(log.find("3 instances stored, 0 already there, 0 refused; 1 association refused"),
              std::string::npos)
        << log;
    EXPECT_EQ(ldtest::readFile(receive.log).find("aborted"), std::string::npos) << log;
}

TEST_F(ReceiverInterop, StorescuOverTlsIsStoredAndPlainStorescuTurnedAway) {
    const ldtest::Certificates& certs = ldtest::testCertificates();
    if (!certs.made) GTEST_SKIP() << "no test certificates: " << certs.error;
    std::string in = ldtest::makeTempDir("receiver-tls-in");
    std::string to = ldtest::makeTempDir("receiver-tls-out") + "/received";
    std::vector<std::string> files = writeStudy(in, "71");
    // Two images are enough here, and the tally at the end expects exactly two.
    files.resize(2);
    ReceiveCommand receive;
    // With --require-client-cert a sender has to use TLS and also show a certificate. The two
    // failing runs below each lack one of these.
    ASSERT_TRUE(receive.start(dir_, to, {"STORESCU"},
                              {"--tls", "--cert", certs("server.pem"), "--key", certs("server.key"),
                               "--ca", certs("ca.pem"), "--require-client-cert"}))
        << ldtest::readFile(receive.log);

    std::vector<std::string> plain{"storescu",
                                   "-aet",
                                   "STORESCU",
                                   "-aec",
                                   "LOOKUP_DESK",
                                   "127.0.0.1",
                                   std::to_string(receive.port)};
    plain.insert(plain.end(), files.begin(), files.end());
    std::vector<std::string> tls = plain;
    // Inserted just after the program name, because options must come before the host, port and
    // files.
    tls.insert(tls.begin() + 1,
               {"+tls", certs("client.key"), certs("client.pem"), "+cf", certs("ca.pem")});
    // First failure: no TLS at all, against a port that speaks only TLS.
    ldtest::CommandResult refused = runTool(plain);
    EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
    std::vector<std::string> noCertificate = plain;
    // Second failure: +tla uses TLS but presents no client certificate. The CA is still given, so
    // the server's certificate can be checked and the missing client certificate is what remains.
    noCertificate.insert(noCertificate.begin() + 1, {"+tla", "+cf", certs("ca.pem")});
    refused = runTool(noCertificate);
    EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
    struct stat st {};
    // Checked before the good sender runs, as that one creates the folder. Later the check could
    // no longer tell who had stored something.
    EXPECT_NE(::stat(studyFolder(to).c_str(), &st), 0) << "nothing kept before the TLS sender";

    // The same receiver takes this run after turning two away, so a failed handshake must not end
    // it.
    ldtest::CommandResult sent = runTool(tls);
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    EXPECT_EQ(receive.interrupt(), 0);
    std::string log = ldtest::readFile(receive.log);
    // The opening log line has to state both the TLS mode and the demand for client certificates,
    // so the user can see what is in force.
    EXPECT_NE(log.find("port " + std::to_string(receive.port) +
                       " over TLS (client certificates required), storing into"),
              std::string::npos)
        << log;
    for (const std::string& file : files) {
        Bytes source = readBytes(file);
        std::string kept = studyFolder(to) + "/" + metaOf(source).instanceUID + ".dcm";
        EXPECT_EQ(dumpErrors(kept), "") << kept;
        EXPECT_NE(log.find("stored " + kept + " (from STORESCU)"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("2 instances stored, 0 already there, 0 refused"), std::string::npos) << log;
}

TEST_F(ReceiverInterop, TheReceiveCommandsTlsOptionsGoTogether) {
    const ldtest::Certificates& certs = ldtest::testCertificates();
    if (!certs.made) GTEST_SKIP() << "no test certificates: " << certs.error;
    const std::string to = ldtest::makeTempDir("receiver-tls-usage");
    std::string open = to + "/open.key";
    // A copy, so that loosening its mode leaves the shared test key as it was. Mode 0644 lets
    // group and others read it, which is the condition the last case needs.
    runTool({"cp", certs("server.key"), open});
    ::chmod(open.c_str(), 0644);
    // Exit code 2 stands for options that do not fit together, 1 for a key file that is turned
    // down. The last case leaves out --tls and still gets as far as the key check, so a
    // certificate and key together are enough to ask for TLS.
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::string says;
    } cases[] = {
        {{"--tls"}, 2, "--tls needs --cert FILE and --key FILE"},
        {{"--cert", certs("server.pem")}, 2, "--tls needs --cert FILE and --key FILE"},
        {{"--cert", certs("server.pem"), "--key", open}, 1, "is open to others"},
    };
    for (const Case& c : cases) {
        // Every case must fail before serving starts: runProgram waits for the command to end, and
        // nothing here would interrupt it.
        std::vector<std::string> argv{"receive", "--port", "0", "--to", to, "--allow-any"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ldtest::CommandResult r = runProgram(argv);
        // The last option labels the failing case, since the cases carry no names.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.options.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// dcmqrscp holding one study; its move destination LOOKUP_DESK is at
// receiverPort_.
class DcmqrscpRetrieve : public ReceiverInterop {
  protected:
    void SetUp() override {
        ReceiverInterop::SetUp();
        // The skip in the base class does not stop this function, and without its programs the
        // server could not be prepared.
        if (IsSkipped()) return;
        ASSERT_TRUE(qr_.prepare("71"));
        receiverPort_ = qr_.receiverPort;
        files_ = qr_.files;
    }

    // Kept out of SetUp() because each test chooses whether C-GET is offered, and one adds an
    // instance to the storage first.
    bool startServer(bool get) { return qr_.start(get); }

    json retrieve(const std::string& to, int exitCode = 0) {
        // The receiver port is passed on every run but matters only for C-MOVE. Such a request
        // names its destination by AE title, so the program has to listen where the server's own
        // table says that title is.
        ldtest::CommandResult r = runProgram(
            {"retrieve", "--host", "127.0.0.1", "--port", std::to_string(qr_.peer.port), "--called",
             "QRSCP", "--calling", "LDDESK", "--patient-id", "P1", "--study-uid", kUIDRoot + "1",
             "--to", to, "--receiver-port", std::to_string(receiverPort_), "--json", "--quiet"});
        // Not fatal: the output is still parsed, and the server's log is printed with a mismatch.
        EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err << ldtest::readFile(qr_.peer.log);
        // With exceptions turned off, output that is not JSON gives a discarded value instead of a
        // throw. Callers therefore check is_object() before they look anything up.
        return json::parse(r.out, nullptr, false);
    }

    // Compares decoded pixels, not bytes, as the server may change the transfer syntax. It looks
    // only for the prepared files and would not notice an extra one.
    void expectTheStudyIn(const std::string& to) {
        for (const std::string& file : files_) {
            std::string kept = studyFolder(to) + "/" + metaOf(readBytes(file)).instanceUID + ".dcm";
            EXPECT_EQ(dumpErrors(kept), "") << kept;
            EXPECT_EQ(pixelsOf(kept), pixelsOf(file)) << kept;
        }
    }

    // An ordinary member: googletest makes a new fixture object for each test, so no test sees
    // another's server or stored files.
    rcvtest::QRServer qr_;
    int receiverPort_ = 0;
    std::vector<std::string> files_;
};

TEST_F(DcmqrscpRetrieve, ByCGetWhenTheServerOffersIt) {
    ASSERT_TRUE(startServer(true)) << ldtest::readFile(qr_.peer.log);
    std::string to = ldtest::makeTempDir("receiver-qr-get");
    json doc = retrieve(to);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["method"], "C-GET");
    EXPECT_EQ(doc["folder"], studyFolder(to));
    // The completed count is set beside the program's own stored count; on a first run into an
    // empty folder both are 3.
    EXPECT_EQ(doc["counts"]["completed"], 3);
    EXPECT_EQ(doc["counts"]["stored"], 3);
    expectTheStudyIn(to);

    // Again: the files are there with the same bytes, and stay as they are.
    doc = retrieve(to);
    EXPECT_EQ(doc["counts"]["alreadyThere"], 3);
    // Still three files, so the second run did not keep copies under other names.
    EXPECT_EQ(filesIn(studyFolder(to)).size(), 3u);
}

TEST_F(DcmqrscpRetrieve, InstancesRefusedHereAreCountedAsTheServerSentThem) {
    // A fourth instance whose SOP Instance UID cannot name a file.
    ImageSpec bad;
    // A UID consists of digits and dots, so the final letter makes this one invalid.
    bad.sopUID = "1.2.3.4x";
    const std::string storage = qr_.dir + "/QRSCP";
    ASSERT_TRUE(writeImage(storage + "/bad.dcm", bad));
    // dcmqrscp answers from its index, not from the folder's contents, so the new file has to be
    // registered before it can be retrieved.
    ASSERT_EQ(ldtest::runCommand({"dcmqridx", storage, storage + "/bad.dcm"}).exitCode, 0);
    ASSERT_TRUE(startServer(true)) << ldtest::readFile(qr_.peer.log);
    std::string to = ldtest::makeTempDir("receiver-qr-partial");
    json doc = retrieve(to, 1);
    ASSERT_TRUE(doc.is_object());
    // On the wire B000 is only a warning, but with one instance missing the program reports a
    // failure and exits with 1.
    EXPECT_EQ(doc["status"]["finalStatus"], "0xB000");
    EXPECT_EQ(doc["status"]["outcome"], "failure");
    // Completed and failed are the server's view, stored and refused the program's own. They agree
    // here: of four instances, three were kept and the one turned down came back as a failed
    // sub-operation.
    EXPECT_EQ(doc["counts"]["completed"], 3);
    EXPECT_EQ(doc["counts"]["failed"], 1);
    EXPECT_EQ(doc["counts"]["stored"], 3);
    EXPECT_EQ(doc["counts"]["refused"], 1);
    // Compared in full, as this is the sentence a user reads: the server's counts, its status and
    // then the local reason with the offending UID.
    EXPECT_EQ(doc["status"]["text"],
              "Retrieved by C-GET: 3 completed, 1 failed, 0 warnings in " + studyFolder(to) +
                  "; status B000 (Sub-operations complete; one or more failures); 1 instance "
                  "refused here (SOP Instance UID is not a UID: 1.2.3.4x)");
    // The bad instance must not cost the good ones: the three prepared files are still complete.
    expectTheStudyIn(to);
}

TEST_F(DcmqrscpRetrieve, ByCMoveToItsOwnReceiverWhenCGetIsOff) {
    // The retrieve arguments are the same as in the C-GET test; only the server's configuration
    // makes the program fall back to C-MOVE.
    ASSERT_TRUE(startServer(false)) << ldtest::readFile(qr_.peer.log);
    // No ReceiveCommand is started here, since the program has to open the receiver itself for the
    // duration of the move.
    std::string to = ldtest::makeTempDir("receiver-qr-move");
    json doc = retrieve(to);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["method"], "C-MOVE");
    EXPECT_EQ(doc["folder"], studyFolder(to));
    EXPECT_EQ(doc["counts"]["completed"], 3);
    expectTheStudyIn(to);
}

TEST_F(DcmqrscpRetrieve, MovescuSendsTheStudyToTheReceiveCommand) {
    ASSERT_TRUE(startServer(true)) << ldtest::readFile(qr_.peer.log);
    std::string to = ldtest::makeTempDir("receiver-qr-movescu");
    ReceiveCommand receive;
    // The server's configuration fixes where LOOKUP_DESK listens, so the receiver must use that
    // port and not the free one it picked.
    receive.port = receiverPort_;
    // The title to allow is the server's, as QRSCP opens the association that delivers the images.
    // MOVER only asks for the move.
    ASSERT_TRUE(receive.start(dir_, to, {"QRSCP"})) << ldtest::readFile(receive.log);
    ldtest::CommandResult moved =
        runTool({"movescu", "-S", "-aet", "MOVER", "-aec", "QRSCP", "-aem", "LOOKUP_DESK", "-k",
                 "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + kUIDRoot + "1",
                 "127.0.0.1", std::to_string(qr_.peer.port)});
    EXPECT_EQ(moved.exitCode, 0) << moved.out << moved.err;
    EXPECT_EQ(receive.interrupt(), 0);
    // dcmqrscp sends in explicit little endian what it can convert: equal
    // after decoding.
    expectTheStudyIn(to);
}

// Orthanc holding one study, with LOOKUP_DESK in its modalities at
// receiverPort_.
class OrthancRetrieveToReceiver : public ReceiverInterop {
  protected:
    static void SetUpTestSuite() {
        // This function hides the base version, so the base has to be called by name or dir_ would
        // not be set.
        ReceiverInterop::SetUpTestSuite();
        for (const char* program : {"Orthanc", "storescu", "curl", "movescu", "dcmdump"})
            if (!ldtest::haveProgram(program)) return;
        std::string in = ldtest::makeTempDir("receiver-orthanc-in");
        files_ = writeStudy(in, "72");
        // Has to be settled before Orthanc starts, because it is written into the configuration
        // the server starts with.
        receiverPort_ = ldtest::freePort();
        // MOVER is not among the modalities, so the permissions are opened for callers Orthanc
        // does not know. The text stops inside the desk entry, and the next statement adds the
        // port and closes both brackets.
        std::string settings = "\"DicomAlwaysAllowFind\": true, \"DicomAlwaysAllowMove\": true, "
                               "\"DicomAlwaysAllowGet\": true, "
                               "\"DicomModalities\": {\"desk\": [\"LOOKUP_DESK\", \"127.0.0.1\", ";
        settings.append(std::to_string(receiverPort_)).append("]}");
        ready_ = orthanc_.start(dir_, "LDTEST", settings);
        http_ = orthanc_.httpPort;
        if (!ready_) return;
        std::vector<std::string> store{"storescu", "-aec", "ORTHANC", "127.0.0.1",
                                       std::to_string(orthanc_.port)};
        store.insert(store.end(), files_.begin(), files_.end());
        // Ready means that the study is in Orthanc as well, not just that the server is up.
        ready_ = runTool(store).exitCode == 0;
    }
    // One server serves the whole suite, so it is stopped only after the last test.
    static void TearDownTestSuite() { orthanc_.stop(); }
    void SetUp() override {
        ReceiverInterop::SetUp();
        // Asks IsSkipped() first, so that a missing program is reported as the reason and not as a
        // missing Orthanc.
        if (!IsSkipped() && !ready_) GTEST_SKIP() << "Orthanc not available";
    }

    // The file Orthanc serves for the instance, through its REST API.
    static Bytes restFile(const std::string& sopUID) {
        std::string base = "http://127.0.0.1:" + std::to_string(http_);
        // Orthanc addresses instances by identifiers of its own. The lookup takes the SOP Instance
        // UID as the request body and answers with an array of matches.
        ldtest::CommandResult found =
            ldtest::runCommand({"curl", "-s", "-X", "POST", base + "/tools/lookup", "-d", sopUID});
        json answer = json::parse(found.out, nullptr, false);
        // An unreadable or empty answer gives empty bytes, which the caller reports together with
        // the UID.
        if (!answer.is_array() || answer.empty()) return {};
        std::string id = answer[0]["ID"];
        std::string file = dir_ + "/rest-" + id + ".dcm";
        ldtest::runCommand({"curl", "-s", "-o", file, base + "/instances/" + id + "/file"});
        return readBytes(file);
    }

    // Every instance of the study, and nothing else, in to's study folder;
    // each with the data set Orthanc keeps (same bytes when sameSyntax,
    // else the same pixels).
    void expectOrthancsStudyIn(const std::string& to, bool sameBytes) {
        // Together with the check of each name below, the equal count rules out extra files.
        EXPECT_EQ(filesIn(studyFolder(to)).size(), files_.size());
        for (const std::string& file : files_) {
            const std::string sop = metaOf(readBytes(file)).instanceUID;
            std::string kept = studyFolder(to) + "/" + sop + ".dcm";
            EXPECT_EQ(dumpErrors(kept), "") << kept;
            Bytes rest = restFile(sop);
            // Fatal inside a helper: it ends this function, not the calling test.
            ASSERT_FALSE(rest.empty()) << sop;
            Bytes got = readBytes(kept);
            // With sameBytes set, data sets are compared even when the syntaxes differ, so a
            // conversion on the way counts as a failure. Without it, a differing syntax falls back
            // to the pixels of the original file.
            if (sameBytes || std::string(metaOf(got).transferSyntax) == metaOf(rest).transferSyntax)
                EXPECT_EQ(dataSetOf(got), dataSetOf(rest)) << sop;
            else
                EXPECT_EQ(pixelsOf(kept), pixelsOf(file)) << sop;
        }
    }

    // Static because starting Orthanc and filling it is done once for the suite, while each test
    // gets a new fixture object.
    static inline ldtest::Orthanc orthanc_;
    static inline int http_ = 0, receiverPort_ = 0;
    static inline bool ready_ = false;
    static inline std::vector<std::string> files_;
};

TEST_F(OrthancRetrieveToReceiver, RetrieveByCGet) {
    std::string to = ldtest::makeTempDir("receiver-orthanc-get");
    // No receiver port is given: with C-GET the instances come back on the association the program
    // opened itself.
    ldtest::CommandResult r =
        runProgram({"retrieve", "--host", "127.0.0.1", "--port", std::to_string(orthanc_.port),
                    "--called", "ORTHANC", "--calling", "LOOKUP_DESK", "--patient-id", "P1",
                    "--study-uid", kUIDRoot + "1", "--to", to, "--json", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << ldtest::readFile(orthanc_.log);
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["method"], "C-GET");
    // Measured against the files sent to Orthanc, so an instance left out of the retrieve shows
    // here before the folder is looked at.
    EXPECT_EQ(doc["counts"]["completed"], files_.size());
    // A context in implicit alone beside the others: Orthanc sends each
    // instance as it keeps it.
    expectOrthancsStudyIn(to, true);
}

TEST_F(OrthancRetrieveToReceiver, MoveToTheReceiveCommand) {
    std::string to = ldtest::makeTempDir("receiver-orthanc-move");
    ReceiveCommand receive;
    // Must be the port already written into Orthanc's modalities, where it will look for
    // LOOKUP_DESK.
    receive.port = receiverPort_;
    // Orthanc delivers under its own title, so ORTHANC is the caller to allow.
    ASSERT_TRUE(receive.start(dir_, to, {"ORTHANC"})) << ldtest::readFile(receive.log);
    ldtest::CommandResult moved =
        runTool({"movescu", "-S", "-aet", "MOVER", "-aec", "ORTHANC", "-aem", "LOOKUP_DESK", "-k",
                 "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + kUIDRoot + "1",
                 "127.0.0.1", std::to_string(orthanc_.port)});
    EXPECT_EQ(moved.exitCode, 0) << moved.out << moved.err;
    EXPECT_EQ(receive.interrupt(), 0);
    // Orthanc proposes each instance in the syntax it keeps: the same bytes.
    expectOrthancsStudyIn(to, true);
}

} // namespace
