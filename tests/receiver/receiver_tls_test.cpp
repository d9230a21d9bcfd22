// The receiver's TLS settings wherever a user sets them: the server book's
// receiver keys for `lookup_desk receive`, for the receiver `lookup_desk
// retrieve` starts for a C-MOVE and for the dialog's receiver, and the
// dialog's receiver settings window. The C-MOVE comes from Orthanc or from
// our acceptor, which send their sub-operations over TLS (dcmqrscp has no
// TLS).
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/common/acceptor.h"
#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "apps/lookup_desk/receiver/receiver_panel.h"
#include "receiver_peers.h"
#include "support/certificates.h"
#include "support/command.h"
#include "support/orthanc.h"
#include "support/process.h"
#include "support/qt_app.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // The leak sanitizer looks this function up by its plain C name, hence extern "C". In a build
    // without the sanitizer nothing calls it.
    return "leak:libfontconfig.so\n";
}

using namespace srvtest;
using nlohmann::json;
using rcvtest::studyFolder;

namespace {

// Qt needs its application object before the first widget is made, so each test with a dialog or
// window calls this first. The tests that only run commands do without it.
QApplication* app() {
    return ldtest::testApplication("receiver_tls_test");
}

ldtest::CommandResult runTool(const std::vector<std::string>& argv) {
    return ldtest::runCommand(argv, {"TCP_NODELAY=1"});
}

// The program's path goes in front of the arguments, so callers start with the subcommand. The
// list is taken by value because it is changed here.
ldtest::CommandResult runProgram(std::vector<std::string> args) {
    args.insert(args.begin(), LD_PROGRAM);
    return runTool(args);
}

// storescu sending files to LOOKUP_DESK at port, as STORESCU: plain, or
// over TLS with the client certificate.
ldtest::CommandResult storescu(int port, const std::vector<std::string>& files, bool tls) {
    // The certificates object turns a file name into its full path when called, as in
    // c("client.key"). After +tls storescu wants the key first and the certificate second; +cf
    // adds the authority that the receiver's certificate is checked against.
    const ldtest::Certificates& c = ldtest::testCertificates();
    std::vector<std::string> argv{"storescu", "-aet", "STORESCU", "-aec", "LOOKUP_DESK"};
    if (tls)
        argv.insert(argv.end(), {"+tls", c("client.key"), c("client.pem"), "+cf", c("ca.pem")});
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
    argv.insert(argv.end(), files.begin(), files.end());
    return runTool(argv);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class ReceiverTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also skips the test's body, so the tests below may count on these
        // programs, the certificates and the three files.
        for (const char* program : {"storescu", "dcmdump"})
            if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
        if (!certs().made) GTEST_SKIP() << "no test certificates: " << certs().error;
        COND_PopCondition(1);
        dir_ = ldtest::makeTempDir("receiver-tls");
        // The server book is looked up below this directory, both by the dialog in this process
        // and by the commands started from it. Each test thus has its own book, and the user's
        // real one is neither read nor written.
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        // The folder is not created here. Several tests take a missing study folder below it as
        // proof that nothing has been stored.
        to_ = dir_ + "/received";
        files_ = rcvtest::writeStudy(dir_, "74");
        ASSERT_EQ(files_.size(), 3u);
    }
    static const ldtest::Certificates& certs() { return ldtest::testCertificates(); }

    // The server book with the receiver's TLS settings (and whatever more).
    void writeBook(const std::string& more = "") {
        ::mkdir((dir_ + "/config").c_str(), 0700);
        ::mkdir((dir_ + "/config/lookup_desk").c_str(), 0700);
        // Opening the stream empties the file, so a second call replaces the book and does not add
        // to it. The temporary stream is closed at the end of the statement, so the book is
        // complete before a program is started on it.
        std::ofstream(dir_ + "/config/lookup_desk/servers.conf")
            << "receiver-tls = on\nreceiver-tls-cert = " << certs()("server.pem")
            << "\nreceiver-tls-key = " << certs()("server.key")
            << "\nreceiver-tls-ca = " << certs()("ca.pem")
            << "\nreceiver-require-client-cert = yes\n"
            << more;
    }

    void expectTheStudy() {
        // The kept file is found through the instance UID in the source's meta header. Pixels are
        // compared and not whole files, and dcmdump, a reader independent of our code, must have
        // nothing to complain about.
        for (const std::string& file : files_) {
            std::string kept =
                studyFolder(to_) + "/" + metaOf(readBytes(file)).instanceUID + ".dcm";
            EXPECT_EQ(pixelsOf(kept), pixelsOf(file)) << kept;
            EXPECT_EQ(runTool({"dcmdump", "-q", kept}).err, "") << kept;
        }
    }

    std::string dir_, to_;
    std::vector<std::string> files_;
};

TEST_F(ReceiverTls, TheReceiveCommandTakesTlsFromTheBookAndOptionsOverrideIt) {
    writeBook();
    // The port is chosen in advance, since both storescu and waitForPort must know it and the
    // receiver runs in another process.
    const int port = ldtest::freePort();
    const std::string log = dir_ + "/receive.log";
    pid_t pid = ldtest::spawnProcess(
        {LD_PROGRAM, "receive", "--port", std::to_string(port), "--to", to_, "--allow", "STORESCU"},
        dir_, log);
    ASSERT_TRUE(ldtest::waitForPort(port, pid)) << ldtest::readFile(log);
    // The plain attempt comes first: once the TLS transfer has created the study folder, its
    // absence could no longer show that the plain sender stored nothing.
    ldtest::CommandResult plain = storescu(port, {files_[0]}, false);
    EXPECT_NE(plain.exitCode, 0) << plain.out << plain.err;
    EXPECT_FALSE(exists(studyFolder(to_))) << "a plain sender is turned away";
    ldtest::CommandResult sent = storescu(port, files_, true);
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    ::kill(pid, SIGINT);
    // SIGINT is the normal way to end the command, so it must exit with 0. The log is read only
    // after the process has gone, when nothing more can be added to it.
    EXPECT_EQ(ldtest::waitProcess(pid, 30), 0);
    const std::string said = ldtest::readFile(log);
    EXPECT_NE(said.find("port " + std::to_string(port) +
                        " over TLS (client certificates required), storing into"),
              std::string::npos)
        << said;
    // The total counts the three files sent over TLS and nothing of the plain attempt before them.
    EXPECT_NE(said.find("3 instances stored"), std::string::npos) << said;
    expectTheStudy();

    // The options override the book: usage errors name them.
    struct Case {
        std::vector<std::string> options;
        std::string says;
    } cases[] = {
        {{"--no-tls", "--require-client-cert"}, "--no-tls goes with none of --tls"},
        {{"--cert", certs()("client.pem")}, "--tls needs --cert FILE and --key FILE"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"receive", "--port", "0", "--to", to_, "--allow-any"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ldtest::CommandResult r = runProgram(argv);
        // Exit code 2 marks a usage error, as against 1 for an operation that was tried and
        // failed.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(ReceiverTls, OrthancMovesOverTlsIntoTheReceiveCommand) {
    for (const char* program : {"Orthanc", "storescu"})
        if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
    // Orthanc reads its destinations when it starts, so the receiver's port has to be fixed before
    // that. The receiver itself need not listen until the move is asked for.
    const int receiverPort = ldtest::freePort();
    const ldtest::Certificates& c = certs();
    // Orthanc speaks TLS only, with its certificate both ways.
    std::string settings = "\"DicomAlwaysAllowStore\": true, \"DicomAlwaysAllowMove\": true, "
                           "\"DicomTlsEnabled\": true, \"DicomTlsCertificate\": \"" +
                           c("server.pem") + "\", \"DicomTlsPrivateKey\": \"" + c("server.key") +
                           "\", \"DicomTlsTrustedCertificates\": \"" + c("ca.pem") +
                           "\", \"DicomModalities\": {\"desk\": {\"AET\": \"LOOKUP_DESK\", "
                           "\"Host\": \"127.0.0.1\", \"Port\": " +
                           std::to_string(receiverPort) + ", \"UseDicomTls\": true}}";
    ldtest::Orthanc orthanc;
    ASSERT_TRUE(orthanc.start(dir_, "LDTLSMOVE", settings)) << ldtest::readFile(orthanc.log);
    // A failed ASSERT returns from the test at once. Stopping the server in a destructor makes
    // sure that it is stopped on those paths too.
    struct Stop {
        ldtest::Orthanc& orthanc;
        ~Stop() { orthanc.stop(); }
    } stop{orthanc};
    // This sends the study to Orthanc to fill it, so the storescu helper, which calls LOOKUP_DESK,
    // does not fit.
    std::vector<std::string> store{
        "storescu",      "-aec", "ORTHANC",   "+tls",      c("client.key"),
        c("client.pem"), "+cf",  c("ca.pem"), "127.0.0.1", std::to_string(orthanc.port)};
    store.insert(store.end(), files_.begin(), files_.end());
    ldtest::CommandResult r = runTool(store);
    // Without the study in Orthanc there would be nothing to move, so a failure here ends the
    // test.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << ldtest::readFile(orthanc.log);

    writeBook(); // client certificates required: Orthanc shows its own
    const std::string log = dir_ + "/receive-orthanc.log";
    // The sender seen by the receiver is Orthanc and not the program that asks for the move, so
    // ORTHANC is the title to allow.
    pid_t pid = ldtest::spawnProcess({LD_PROGRAM, "receive", "--port", std::to_string(receiverPort),
                                      "--to", to_, "--allow", "ORTHANC"},
                                     dir_, log);
    ASSERT_TRUE(ldtest::waitForPort(receiverPort, pid)) << ldtest::readFile(log);
    r = runProgram({"move-study",
                    "--host",
                    "127.0.0.1",
                    "--port",
                    std::to_string(orthanc.port),
                    "--called",
                    "ORTHANC",
                    "--tls",
                    "--ca",
                    c("ca.pem"),
                    "--cert",
                    c("client.pem"),
                    "--key",
                    c("client.key"),
                    "--patient-id",
                    "P1",
                    "--study-uid",
                    kUIDRoot + "1",
                    "--dest",
                    "LOOKUP_DESK",
                    "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << ldtest::readFile(orthanc.log);
    ::kill(pid, SIGINT);
    EXPECT_EQ(ldtest::waitProcess(pid, 30), 0);
    EXPECT_NE(ldtest::readFile(log).find("3 instances stored"), std::string::npos)
        << ldtest::readFile(log);
    expectTheStudy();
}

// Our acceptor as a server without C-GET that moves the study to
// LOOKUP_DESK over TLS with the client certificate (or plain).
class TlsMover : public ldpeer::Provider {
  public:
    TlsMover(std::vector<std::string> files, int port, bool tls)
        : files_(std::move(files)), port_(port), tls_(tls) {}
    // The request is not looked at: whatever is asked for, the answer is the files given to the
    // constructor. The tests must therefore ask for the study those files belong to.
    ldpeer::Retrieval retrieve(const ldpeer::Caller&, const char*, const std::string&,
                               const std::string&, DCM_Object*) override {
        ldpeer::Retrieval r;
        r.files = files_;
        return r;
    }
    // The study's patient and the study, for a dialog that lists first.
    ldpeer::FindAnswer find(const ldpeer::Caller&, const char*, const std::string& level,
                            DCM_Object*) override {
        ldpeer::FindAnswer a;
        const ldpeer::Attributes patient{{DCM_MAKETAG(0x0010, 0x0020), "P1"},
                                         {DCM_MAKETAG(0x0010, 0x0010), "TLS^MOVE"}};
        if (level == "PATIENT") a.matches.push_back(patient);
        if (level == "STUDY") {
            // A study match repeats the patient's attributes and adds the study UID and date to
            // that copy, leaving the patient's list as it was.
            a.matches.push_back(patient);
            a.matches.back().push_back({DCM_MAKETAG(0x0020, 0x000D), kUIDRoot + "1"});
            a.matches.back().push_back({DCM_MAKETAG(0x0008, 0x0020), "20240102"});
        }
        return a;
    }
    bool moveDestination(const ldpeer::Caller&, const std::string& ae,
                         ldpeer::Endpoint* where) override {
        // Any other title is an unknown destination, and where is left untouched. For LOOKUP_DESK
        // the port and TLS settings are filled in, while the host keeps the default of the
        // endpoint.
        if (ae != "LOOKUP_DESK") return false;
        const ldtest::Certificates& c = ldtest::testCertificates();
        where->port = port_;
        where->tls = {tls_, c("ca.pem"), c("client.pem"), c("client.key"), false};
        return true;
    }

  private:
    std::vector<std::string> files_;
    int port_;
    bool tls_;
};

TEST_F(ReceiverTls, RetrieveByCMoveOverTlsIntoItsOwnReceiver) {
    const int receiverPort = ldtest::freePort();
    // The mover is told the port before anything listens there. Each retrieve below must open its
    // receiver on this same port, which is why it is passed as --receiver-port.
    TlsMover mover(files_, receiverPort, true);
    ldpeer::AcceptorOptions o;
    o.verbose = false;
    // The server is declared after the mover and so is destroyed first, which matters because it
    // calls the mover to answer requests.
    ldpeer::Acceptor server(mover, ldpeer::AcceptPolicy{}, o);
    ASSERT_TRUE(server.listen());
    server.start();
    // Each call runs the program once, from starting its receiver to leaving. The receiver's port
    // is free again afterwards, so the next call can use it.
    auto retrieve = [&](const std::vector<std::string>& more) {
        std::vector<std::string> argv{"retrieve",
                                      "--host",
                                      "127.0.0.1",
                                      "--port",
                                      std::to_string(server.port()),
                                      "--called",
                                      "ANY",
                                      "--patient-id",
                                      "P1",
                                      "--study-uid",
                                      kUIDRoot + "1",
                                      "--to",
                                      to_,
                                      "--receiver-port",
                                      std::to_string(receiverPort),
                                      "--json",
                                      "--quiet"};
        argv.insert(argv.end(), more.begin(), more.end());
        return runProgram(argv);
    };
    const std::vector<std::string> options{"--receiver-cert",
                                           certs()("server.pem"),
                                           "--receiver-key",
                                           certs()("server.key"),
                                           "--receiver-ca",
                                           certs()("ca.pem"),
                                           "--receiver-require-client-cert"};
    // The book's receiver is plain: the options alone make it listen over TLS.
    ldtest::CommandResult r = retrieve(options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // With the last argument false a parse error throws nothing but gives a discarded value. That
    // is not an object, so the check below fails and prints what the program really said.
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(doc["method"], "C-MOVE");
    EXPECT_EQ(doc["counts"]["completed"], 3);
    expectTheStudy();

    // From the book, and --receiver-no-tls over it: the TLS mover finds no
    // TLS there and sends nothing.
    writeBook();
    // The first run left the study here. Without removing it, expectTheStudy would pass on the old
    // files even if the second run stored nothing.
    ASSERT_EQ(runTool({"rm", "-rf", to_}).exitCode, 0);
    r = retrieve({});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    expectTheStudy();
    // The book still turns TLS on, so this shows that the option wins over it. The move runs, but
    // each of the three transfers fails: 0 completed, 3 failed, exit code 1.
    r = retrieve({"--receiver-no-tls"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(doc["counts"]["completed"], 0);
    EXPECT_EQ(doc["counts"]["failed"], 3);

    // The book has a certificate, yet a key given alone is a usage error: certificate and key are
    // taken as a pair from one place and not mixed.
    r = retrieve({"--receiver-key", certs()("server.key")});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("--receiver-tls needs --receiver-cert FILE and --receiver-key FILE"),
              std::string::npos)
        << r.err;
    // A key others may read: the receiver does not start, and the line says why.
    const std::string open = dir_ + "/open.key";
    // The copy is the right key for the certificate, so its mode is the only thing wrong with it.
    // The mode is set explicitly, since what cp gives depends on the source and the umask.
    ASSERT_EQ(runTool({"cp", certs()("server.key"), open}).exitCode, 0);
    ::chmod(open.c_str(), 0644);
    // Certificate and key are both given, so the options pass and the failure comes only when the
    // receiver tries to listen. That makes it exit code 1 and not 2.
    r = retrieve({"--receiver-cert", certs()("server.pem"), "--receiver-key", open});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("the receiver for a C-MOVE cannot start: cannot listen on 127.0.0.1 "
                         "port " +
                         std::to_string(receiverPort) + ": TLS set-up failed: the private key " +
                         open + " is open to others"),
              std::string::npos)
        << r.err;
    r = runProgram({"retrieve", "--help"});
    EXPECT_NE(r.out.find("--receiver-require-client-cert"), std::string::npos) << r.out;
}

TEST_F(ReceiverTls, TheDialogsRetrieveByCMoveComesOverTlsToItsReceiverFromTheBook) {
    app();
    const int receiverPort = ldtest::freePort();
    TlsMover mover(files_, receiverPort, true);
    ldpeer::AcceptorOptions o;
    o.verbose = false;
    ldpeer::Acceptor server(mover, ldpeer::AcceptPolicy{}, o);
    ASSERT_TRUE(server.listen());
    server.start();
    // The book must be written before the dialog is built, because the receiver is expected to be
    // running as soon as the constructor returns.
    writeBook("receiver = on\nreceiver-port = " + std::to_string(receiverPort) +
              "\nreceiver-folder = " + to_ + "\n");
    LookupDeskDialog dialog(
        DialogDefaults{"127.0.0.1", QString::number(server.port()), "ANY", "LDDESK", ""});
    // The status line is kept for the message of the check below: if the receiver did not start,
    // it is the place where the reason may be read.
    const QString status = qobject_cast<QLabel*>(dlg::control(&dialog, IDC_STATUS))->text();
    ASSERT_NE(dialog.receiver().running(), nullptr) << status.toStdString();
    EXPECT_TRUE(dialog.receiver().running()->settings().tls.enabled);
    bool listed = false;
    dialog.runDemo(false, [&] { listed = true; });
    // qWaitFor keeps the event loop running while it waits, which the listing needs to make
    // progress, and gives up after 60 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed; }, 60000));
    // The mover reports a single study, so index 0 must be selected before the click, or there
    // would be nothing to retrieve.
    ASSERT_EQ(dlg::listBoxCurSel(&dialog, IDC_STUDY_LIST), 0)
        << qobject_cast<QLabel*>(dlg::control(&dialog, IDC_STATUS))->text().toStdString();
    qobject_cast<QPushButton*>(dlg::control(&dialog, IDC_RETRIEVE))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.busy(); }, 60000));
    EXPECT_EQ(dialog.lastOutcome().statusLine,
              "Retrieved by C-MOVE to LOOKUP_DESK: 3 completed, 0 failed, 0 warnings in " +
                  studyFolder(to_));
    expectTheStudy();
}

// The settings window, filled by a user.
struct WindowFields {
    bool tls = true;
    std::string cert, key, ca;
    bool requireClientCert = true;
};

// Every field used by the tests is set, whatever the window showed before. Any caller is allowed,
// so a refusal in these tests comes from TLS and not from the calling title.
void fill(QWidget* w, const WindowFields& f, int port, const std::string& folder) {
    auto edit = [w](int id) { return qobject_cast<QLineEdit*>(dlg::control(w, id)); };
    auto box = [w](int id) { return qobject_cast<QCheckBox*>(dlg::control(w, id)); };
    box(IDC_RECEIVER_ON)->setChecked(true);
    box(IDC_RECEIVER_ALLOW_ANY)->setChecked(true);
    edit(IDC_RECEIVER_PORT)->setText(QString::number(port));
    edit(IDC_RECEIVER_FOLDER)->setText(QString::fromStdString(folder));
    box(IDC_RECEIVER_TLS)->setChecked(f.tls);
    edit(IDC_RECEIVER_TLS_CERT)->setText(QString::fromStdString(f.cert));
    edit(IDC_RECEIVER_TLS_KEY)->setText(QString::fromStdString(f.key));
    edit(IDC_RECEIVER_TLS_CA)->setText(QString::fromStdString(f.ca));
    box(IDC_RECEIVER_REQUIRE_CLIENT_CERT)->setChecked(f.requireClientCert);
}

TEST_F(ReceiverTls, TheDialogsReceiverSetInItsWindowTakesStorescuOverTls) {
    app();
    LookupDeskDialog dialog(DialogDefaults{"127.0.0.1", "104", "QRSCP", "LDDESK", ""});
    const int port = ldtest::freePort();
    // Four values are given; the fifth, requireClientCert, keeps its default of true. The status
    // line checked below depends on that.
    const WindowFields f{true, certs()("server.pem"), certs()("server.key"), certs()("ca.pem")};
    auto answer = [&](bool save) {
        // onReceiverSettings() does not return until its modal window closes, so the answer is
        // queued beforehand. The timer fires inside the window's own event loop, when the window
        // is the active modal one.
        QTimer::singleShot(0, [&, save] {
            QWidget* w = QApplication::activeModalWidget();
            ASSERT_NE(w, nullptr);
            fill(w, f, port, to_);
            for (QPushButton* b : w->findChildren<QPushButton*>())
                if (save ? dlg::control(w, IDC_RECEIVER_SAVE) == b
                         : b->text() == QStringLiteral("Use")) {
                    b->click();
                    return;
                }
        });
        dialog.onReceiverSettings();
    };
    answer(false);
    ASSERT_NE(dialog.receiver().running(), nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(dlg::control(&dialog, IDC_STATUS))->text().toStdString(),
              "Receiver LOOKUP_DESK on 127.0.0.1 port " + std::to_string(port) +
                  " over TLS (client certificates required), into " + to_);
    // A book that does not exist reads as empty, so this holds when Use has created no file at
    // all.
    EXPECT_TRUE(ldtest::readFile(book::serverBookPath()).empty()) << "Use stores nothing";
    EXPECT_NE(storescu(port, {files_[0]}, false).exitCode, 0);
    // As with the command, this is checked before the TLS transfer, which creates the folder.
    EXPECT_FALSE(exists(studyFolder(to_))) << "a plain sender is turned away";
    ldtest::CommandResult sent = storescu(port, files_, true);
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    expectTheStudy();

    answer(true);
    const std::string saved = ldtest::readFile(book::serverBookPath());
    // Each line is searched with its line end, so a longer value that merely starts the same does
    // not match. The two fixed lines are wrapped in std::string because all elements of such a
    // list must have one type.
    for (const std::string& line :
         {std::string("receiver-tls = on\n"), "receiver-tls-cert = " + f.cert + "\n",
          "receiver-tls-key = " + f.key + "\n", "receiver-tls-ca = " + f.ca + "\n",
          std::string("receiver-require-client-cert = yes\n")})
        EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
}

TEST_F(ReceiverTls, TheWindowRefusesFilesTheReceiverCouldNotUse) {
    app();
    const std::string open = dir_ + "/open.key";
    ASSERT_EQ(runTool({"cp", certs()("server.key"), open}).exitCode, 0);
    ::chmod(open.c_str(), 0644);
    // Each case has one thing wrong: no key, a relative path, a key open to others, a key of
    // another certificate, a missing CA file. The last shows that a certificate without its key is
    // refused even with TLS off.
    struct Case {
        WindowFields fields;
        std::string says;
    } cases[] = {
        {{true, certs()("server.pem"), "", ""},
         "TLS needs the receiver's certificate and its "
         "private key"},
        {{true, "server.pem", certs()("server.key"), ""},
         "the certificate file must be a full path"},
        {{true, certs()("server.pem"), open, ""}, "the private key " + open + " is open to others"},
        {{true, certs()("server.pem"), certs()("client.key"), ""},
         "does not belong to the "
         "certificate"},
        {{true, certs()("server.pem"), certs()("server.key"), dir_ + "/none.pem"},
         "cannot read the trusted certificates"},
        {{false, certs()("server.pem"), "", ""},
         "receiver-tls-cert and receiver-tls-key go "
         "together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // A new window for each case keeps the fields of one from reaching the next. It is never
        // shown: read() is called directly, as the fields are already filled in.
        ReceiverSettingsDialog window(receiver::Config{});
        fill(&window, c.fields, 11112, to_);
        receiver::Config config;
        std::string error;
        // Besides refusing, read() must name the reason, which is compared by a part of the text,
        // so the paths around it may vary.
        EXPECT_FALSE(window.read(&config, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

} // namespace
