// Retrieve in the dialog against dcmqrscp: by C-GET with the receiver off,
// by C-MOVE to the receiver when C-GET is off there, and the receiver's
// settings window, which stores nothing unless Save is pressed.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <functional>

#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "apps/lookup_desk/receiver/receiver_panel.h"
#include "receiver_peers.h"
#include "support/qt_app.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its unmangled name, hence the C linkage. The pattern drops
    // only leaks whose stack passes through that library, so others still fail the run.
    return "leak:libfontconfig.so\n";
}

using namespace rcvtest;

namespace {

QApplication* app() {
    return ldtest::testApplication("retrieve_dialog_test");
}

// Keeps the Qt event loop turning while it polls, so the dialog's own work goes on during the
// wait. A timeout gives false and fails nothing by itself, which is why callers wrap the call in
// an expectation.
bool waitFor(const std::function<bool()>& condition, int milliseconds = 60000) {
    return QTest::qWaitFor(condition, milliseconds);
}

class RetrieveDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here returns from SetUp and the test body does not run, so the server is never
        // prepared without its programs.
        for (const char* program : {"dcmqrscp", "dcmqridx"})
            if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
        app();
        // Has to come before any dialog or settings path is made, so that each test begins with an
        // empty configuration directory of its own.
        setenv("XDG_CONFIG_HOME", ldtest::makeTempDir("receiver-dialog-config").c_str(), 1);
        // Only the parent directory is made here; "received" itself does not exist yet when a test
        // starts.
        to_ = ldtest::makeTempDir("receiver-dialog") + "/received";
        ASSERT_TRUE(qr_.prepare("73"));
    }

    // The receiver gets the port held by the server fixture, because a C-MOVE makes the server
    // open its own association to that port. With the receiver off, the port and folder are still
    // filled in.
    DialogDefaults defaults(bool receiverOn) const {
        DialogDefaults d{"127.0.0.1", QString::number(qr_.peer.port), "QRSCP", "LDDESK", ""};
        d.receiverOn = receiverOn;
        d.receiverPort = QString::number(qr_.receiverPort);
        d.receiverFolder = QString::fromStdString(to_);
        return d;
    }

    // Lists the study as a user would, then presses Retrieve; the outcome.
    OperationOutcome retrieve(LookupDeskDialog& dialog) {
        // The checks in this helper are EXPECT ones because it returns a value, and gtest's ASSERT
        // macros need a void function.
        bool listed = false;
        dialog.runDemo(false, [&] { listed = true; });
        EXPECT_TRUE(waitFor([&] { return listed; }));
        // Row 0 must be selected after the listing, since Retrieve is pressed without choosing a
        // study first.
        EXPECT_EQ(dlg::listBoxCurSel(&dialog, IDC_STUDY_LIST), 0) << status(dialog);
        qobject_cast<QPushButton*>(dlg::control(&dialog, IDC_RETRIEVE))->click();
        // The click runs its handler before returning, so the operation is already marked as
        // running here, while the transfer itself goes on during the wait below.
        EXPECT_EQ(dialog.running(), DialogOperation::Retrieve);
        EXPECT_TRUE(waitFor([&] { return !dialog.busy(); }));
        return dialog.lastOutcome();
    }

    static std::string status(QWidget& dialog) {
        return qobject_cast<QLabel*>(dlg::control(&dialog, IDC_STATUS))->text().toStdString();
    }

    // The count catches missing and surplus files; the loop then finds each sent instance under
    // its instance UID and compares pixels, not whole files, so other differences in the stored
    // file do not matter.
    void expectTheStudy() {
        EXPECT_EQ(filesIn(studyFolder(to_)).size(), qr_.files.size());
        for (const std::string& file : qr_.files)
            EXPECT_EQ(
                pixelsOf(studyFolder(to_) + "/" + metaOf(readBytes(file)).instanceUID + ".dcm"),
                pixelsOf(file));
    }

    QRServer qr_;
    std::string to_;
};

TEST_F(RetrieveDialog, ByCGetWithTheReceiverOff) {
    ASSERT_TRUE(qr_.start(true)) << ldtest::readFile(qr_.peer.log);
    LookupDeskDialog dialog(defaults(false));
    // With no receiver listening, the instances can only arrive on the association the dialog
    // opened itself.
    EXPECT_EQ(dialog.receiver().running(), nullptr);
    OperationOutcome o = retrieve(dialog);
    const std::string line =
        "Retrieved by C-GET: 3 completed, 0 failed, 0 warnings in " + studyFolder(to_);
    EXPECT_EQ(o.statusLine, line);
    EXPECT_EQ(status(dialog), line);
    expectTheStudy();
}

TEST_F(RetrieveDialog, ByCMoveToTheReceiverWhenTheServerHasNoCGet) {
    ASSERT_TRUE(qr_.start(false)) << ldtest::readFile(qr_.peer.log);
    {
        // Neither way is open to this dialog: the server refuses C-GET and there is no receiver to
        // move to. It must fail with a hint, and it is destroyed before the second dialog starts.
        LookupDeskDialog off(defaults(false));
        OperationOutcome o = retrieve(off);
        EXPECT_EQ(o.outcomeClass, OutcomeClass::Failure);
        EXPECT_NE(o.statusLine.find("turn it on to retrieve by C-MOVE"), std::string::npos)
            << o.statusLine;
    }
    LookupDeskDialog dialog(defaults(true));
    ASSERT_NE(dialog.receiver().running(), nullptr) << status(dialog);
    OperationOutcome o = retrieve(dialog);
    EXPECT_EQ(o.statusLine, "Retrieved by C-MOVE to LOOKUP_DESK: 3 completed, 0 failed, 0 "
                            "warnings in " +
                                studyFolder(to_))
        << ldtest::readFile(qr_.peer.log);
    expectTheStudy();
}

TEST_F(RetrieveDialog, SettingsAreUsedAtOnceAndStoredOnlyWhenSaved) {
    LookupDeskDialog dialog(defaults(false));
    // Taken after SetUp has redirected the configuration directory, so it names a file of this
    // test alone.
    const std::string bookFile = book::serverBookPath();
    const int port = ldtest::freePort();
    // Fills the window when it shows, then presses the button.
    auto answer = [&](int button) {
        // Queued before the window opens, because onReceiverSettings blocks in the modal window's
        // own event loop and the timer fires inside that. The button number is copied; the
        // references stay valid since the call returns only after the window closes.
        QTimer::singleShot(0, [&, button] {
            QWidget* w = QApplication::activeModalWidget();
            ASSERT_NE(w, nullptr);
            qobject_cast<QCheckBox*>(dlg::control(w, IDC_RECEIVER_ON))->setChecked(true);
            qobject_cast<QLineEdit*>(dlg::control(w, IDC_RECEIVER_PORT))
                ->setText(QString::number(port));
            // Save is recognised by its control id and the other button by its text.
            for (QPushButton* b : w->findChildren<QPushButton*>())
                if ((button == 0 && b->text() == QStringLiteral("Use")) ||
                    (button == 1 && dlg::control(w, IDC_RECEIVER_SAVE) == b)) {
                    b->click();
                    return;
                }
        });
        dialog.onReceiverSettings();
    };
    answer(0);
    ASSERT_NE(dialog.receiver().running(), nullptr) << status(dialog);
    EXPECT_EQ(dialog.receiver().running()->port(), port);
    EXPECT_EQ(status(dialog),
              "Receiver LOOKUP_DESK on 127.0.0.1 port " + std::to_string(port) + ", into " + to_);
    // The new port is in use by now, yet the settings file is still missing or empty.
    EXPECT_TRUE(ldtest::readFile(bookFile).empty()) << "Use stores nothing";

    // Enters the port the receiver is already listening on, so saving must leave it running there
    // as well as write the file.
    answer(1);
    ASSERT_NE(dialog.receiver().running(), nullptr) << status(dialog);
    const std::string saved = ldtest::readFile(bookFile);
    EXPECT_NE(saved.find("receiver = on"), std::string::npos) << saved;
    EXPECT_NE(saved.find("receiver-port = " + std::to_string(port)), std::string::npos) << saved;
    EXPECT_NE(saved.find("receiver-folder = " + to_), std::string::npos) << saved;
}

} // namespace
