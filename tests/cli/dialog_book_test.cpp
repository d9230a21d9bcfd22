// The server book in the dialog: the chooser above the form, the server
// chosen last filling the fields unless the command line gave a server,
// and the dialog's own --server and --model options.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QThread>
#include <gtest/gtest.h>

#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "apps/lookup_desk/server_book/server_chooser.h"
#include "cli_test_util.h"
#include "support/certificates.h"
#include "support/qt_app.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its unmangled name, hence the C linkage, and leaves out
    // leaks whose call stack passes through a module matching the pattern.
    return "leak:libfontconfig.so\n";
}

namespace {

QApplication* app() {
    return ldtest::testApplication("dialog_book_test");
}

// Runs the program to fill the book, then builds the dialog inside the test process. Both find the
// same book because both see the XDG_CONFIG_HOME set here.
class DialogBook : public ::testing::Test {
  protected:
    void SetUp() override {
        // Qt allows no widget before the QApplication exists, so this comes ahead of any dialog.
        app();
        // Must precede the run below: the child inherits the variable, and would otherwise add
        // "pacs" to some other book.
        setenv("XDG_CONFIG_HOME", ldtest::makeTempDir("cli_dialog_book").c_str(), 1);
        ASSERT_EQ(clitest::runProgram({"servers", "add", "pacs", "--host", "pacs.example.org",
                                       "--port", "104", "--called", "PACS_QR", "--dest", "STORE"})
                      .exitCode,
                  0);
    }
    // The id must belong to a QLineEdit, since the result of the cast is used at once.
    static QString text(QWidget* dialog, int id) {
        return qobject_cast<QLineEdit*>(dlg::control(dialog, id))->text();
    }
};

TEST_F(DialogBook, TheServerChosenLastFillsAnEmptyFormOnly) {
    {
        // The block's end destroys this dialog before the next is built, so the next one can know
        // the choice only from what was stored.
        LookupDeskDialog dialog;
        auto* chooser = dialog.findChild<ServerChooser*>();
        ASSERT_NE(chooser, nullptr);
        EXPECT_TRUE(text(&dialog, 1000).isEmpty()) << "nothing chosen yet";
        auto* list = chooser->findChild<QComboBox*>("serverList");
        // Setting the index from code does not emit activated, which Qt keeps for a choice made by
        // the user; the test emits it itself. The book's only server sits at index 1, so index 0
        // is no server.
        list->setCurrentIndex(1);
        emit list->activated(1);
        EXPECT_EQ(text(&dialog, 1000), "pacs.example.org");
        EXPECT_EQ(text(&dialog, 1012), "STORE");
    }
    {
        // Nothing is chosen here: the fields must be filled by the time the constructor returns.
        LookupDeskDialog dialog;
        EXPECT_EQ(text(&dialog, 1000), "pacs.example.org");
        EXPECT_EQ(text(&dialog, 1002), "104");
        EXPECT_EQ(text(&dialog, 1003), "PACS_QR");
    }
    // "pacs" is still the stored choice at this point, so these values show which of the two
    // sources wins.
    LookupDeskDialog given(DialogDefaults{"127.0.0.1", "11112", "DEMO_QR", "ME", "DEST"});
    EXPECT_EQ(text(&given, 1000), "127.0.0.1") << "the command line's server wins";
    EXPECT_EQ(text(&given, 1003), "DEMO_QR");
}

TEST_F(DialogBook, TheDialogsServerAndModelOptionsAreChecked) {
    // Without a subcommand the program takes the dialog's path, and the offscreen platform lets Qt
    // start there with no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ldtest::CommandResult r = clitest::runProgram({"--server", "nosuch"});
    // A well-formed name that the book lacks gives 1; a value that --model does not accept, below,
    // gives 2.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no server named \"nosuch\""), std::string::npos) << r.err;
    r = clitest::runProgram({"--host", "h", "--model", "worklist"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--model is auto, patient or study"), std::string::npos) << r.err;
}

TEST_F(DialogBook, AServerWithTlsInTheBookIsReachedOverTls) {
    const ldtest::Certificates& c = ldtest::testCertificates();
    if (!c.made) GTEST_SKIP() << "no test certificates: " << c.error;
    // In a process of its own: the condition stack is the process's, and an
    // acceptor's thread here would take the reasons off it.
    const int serverPort = ldtest::freePort();
    const std::string port = std::to_string(serverPort);
    const std::string log = ldtest::makeTempDir("cli_dialog_tls") + "/server.log";
    // The server demands a client certificate and checks it against ca.pem. The entries below
    // therefore differ only in what they trust and what they present.
    pid_t server = ldtest::spawnProcess({LD_DEMO_SERVER, "--port", port, "--ae", "ANY", "--cert",
                                         c("server.pem"), "--key", c("server.key"), "--ca",
                                         c("ca.pem"), "--require-client-cert"},
                                        "", log);
    // A failed ASSERT returns from the test in the middle; the destructor stops the server on that
    // way out too.
    struct Stop {
        pid_t pid;
        ~Stop() { ldtest::stopProcess(pid); }
    } stop{server};
    ASSERT_TRUE(ldtest::waitForPort(serverPort, server)) << ldtest::readFile(log);
    // The same address under four names: the one chosen decides, and the
    // status line says why it failed.
    struct Entry {
        const char* name;
        std::vector<std::string> options;
        std::string says;
    } entries[] = {
        {"secure",
         {"--ca", c("ca.pem"), "--cert", c("client.pem"), "--key", c("client.key")},
         "server answered in"},
        {"untrusted",
         {"--ca", c("other.pem"), "--cert", c("client.pem"), "--key", c("client.key")},
         "TLS handshake with 127.0.0.1:" + port + " failed: certificate verify failed: "},
        {"nocert",
         {"--ca", c("ca.pem")},
         "the peer demands a client certificate and none was given"},
        {"plain", {}, "aborted the association request"},
    };
    // The entries go into the book before the dialog is built, so that its chooser lists them.
    for (const Entry& e : entries) {
        std::vector<std::string> add{"servers",   "add",       e.name, "--host",
                                     "127.0.0.1", "--port",    port,   "--called",
                                     "ANY",       "--calling", "DESK"};
        add.insert(add.end(), e.options.begin(), e.options.end());
        ASSERT_EQ(clitest::runProgram(add).exitCode, 0);
    }
    LookupDeskDialog dialog;
    auto* list = dialog.findChild<ServerChooser*>()->findChild<QComboBox*>("serverList");
    for (const Entry& e : entries) {
        const char* name = e.name;
        SCOPED_TRACE(name);
        const int index = list->findText(name);
        // findText gives -1 for a missing name and 0 is the line that is no server, so an entry
        // must be above both.
        ASSERT_GT(index, 0);
        list->setCurrentIndex(index);
        emit list->activated(index);
        qobject_cast<QAbstractButton*>(dlg::control(&dialog, 1020))->click(); // Verify
        QElapsedTimer clock;
        clock.start();
        // The verification goes on after click() returns and needs the event loop, which no one
        // else runs here. Events are handled in slices of up to 10 ms with a 5 ms rest; after 30
        // seconds the loop gives up and the next check fails.
        while (dialog.busy() && clock.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        ASSERT_FALSE(dialog.busy());
        const QString status =
            qobject_cast<QLabel*>(dlg::control(&dialog, 1015))->text(); // the status line
        // Compares two truths: "secure" must succeed and the other three must not, so an unwanted
        // success fails as surely as an unwanted error.
        EXPECT_EQ(status.startsWith("server answered in"), std::string(name) == "secure")
            << status.toStdString();
        EXPECT_NE(status.toStdString().find(e.says), std::string::npos) << status.toStdString();
    }
}

} // namespace
