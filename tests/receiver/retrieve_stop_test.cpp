// Stop during the dialog's Retrieve from dcmqrscp, caught in the middle of
// an instance: a relay holds the instances' stream there while Stop is
// pressed. One C-CANCEL goes out while the dialog waits, the retrieve ends
// as stopped with the counts the server confirmed, and no half file is
// left, also when the connection is lost after the stop.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "apps/lookup_desk/dialog_platform.h"
#include "apps/lookup_desk/lookup_deskdlg.h"
#include "pdu_gate.h"
#include "receiver_peers.h"
#include "support/qt_app.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

using namespace rcvtest;
namespace fs = std::filesystem;

namespace {

QApplication* app() {
    return ldtest::testApplication("retrieve_stop_test");
}

bool waitFor(const std::function<bool()>& condition, int milliseconds = 60000) {
    return QTest::qWaitFor(condition, milliseconds);
}

std::string statusOf(QWidget& dialog) {
    return qobject_cast<QLabel*>(dlg::control(&dialog, IDC_STATUS))->text().toStdString();
}

enum class Then { LetGo, Drop };

struct Case {
    const char* what;
    bool byMove; // dcmqrscp without C-GET, so the study comes by C-MOVE to the receiver
    Then then;
    // The status line: how it begins, and the counts before " in <folder>".
    const char* begins;
    const char* counts;
    size_t kept;
};

// ctest lists each case by its name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class RetrieveStop : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        for (const char* program : {"dcmqrscp", "dcmqridx"})
            if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
        app();
        setenv("XDG_CONFIG_HOME", ldtest::makeTempDir("retrieve-stop-config").c_str(), 1);
        to_ = ldtest::makeTempDir("retrieve-stop") + "/received";
    }

    std::string to_;
    QRServer qr_;
};

TEST_P(RetrieveStop, StopMidInstanceCancelsOnceAndLeavesOnlyWholeFiles) {
    const Case& c = GetParam();
    const int receiverPort = ldtest::freePort();
    // The stream that carries the instances is the one held: the C-GET's
    // association, or the C-MOVE's own one to the receiver.
    PduGate instances(receiverPort);
    qr_.receiverPort = instances.port();
    ASSERT_TRUE(qr_.prepare("81", kHeldSide));
    ASSERT_TRUE(qr_.start(!c.byMove)) << ldtest::readFile(qr_.peer.log);
    PduGate server(qr_.peer.port);
    PduGate& held = c.byMove ? instances : server;
    DialogDefaults d{"127.0.0.1", QString::number(server.port()), "QRSCP", "LDDESK", ""};
    d.receiverOn = c.byMove;
    d.receiverPort = QString::number(receiverPort);
    d.receiverFolder = QString::fromStdString(to_);

    LookupDeskDialog dialog(d);
    bool listed = false;
    dialog.runDemo(false, [&] { listed = true; });
    ASSERT_TRUE(waitFor([&] { return listed; })) << statusOf(dialog);
    ASSERT_EQ(dlg::listBoxCurSel(&dialog, IDC_STUDY_LIST), 0) << statusOf(dialog);

    held.holdInDataSet(2, kHeldAfter);
    auto* stop = qobject_cast<QPushButton*>(dlg::control(&dialog, IDC_STOP));
    qobject_cast<QPushButton*>(dlg::control(&dialog, IDC_RETRIEVE))->click();
    ASSERT_TRUE(waitFor([&] { return held.held(); })) << statusOf(dialog);

    // In the middle of the second instance: the first is kept, the second
    // is being written, and the dialog still answers.
    EXPECT_EQ(dialog.running(), DialogOperation::Retrieve);
    EXPECT_TRUE(waitFor([&] {
        const Files f = entriesBelow(to_);
        return f.kept.size() == 1 && f.hidden.size() == 1;
    })) << entriesBelow(to_).kept.size()
        << " kept, " << entriesBelow(to_).hidden.size() << " unfinished";
    EXPECT_TRUE(stop->isEnabled());
    bool ticked = false;
    QTimer::singleShot(0, &dialog, [&] { ticked = true; });
    EXPECT_TRUE(waitFor([&] { return ticked; }, 5000));
    // A C-MOVE's response for the first comes on another association.
    EXPECT_TRUE(waitFor([&] {
        return statusOf(dialog).find("Retrieving: 1 completed") != std::string::npos;
    })) << statusOf(dialog);

    stop->click();
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(statusOf(dialog), "Stopping: waiting for the server to confirm the cancel ...");
    // The cancel goes out while the instance is still under way.
    EXPECT_TRUE(waitFor([&] { return server.cancels() == 1; }, 20000)) << statusOf(dialog);
    EXPECT_TRUE(dialog.busy());

    if (c.then == Then::LetGo)
        held.letGo();
    else
        held.drop();
    ASSERT_TRUE(waitFor([&] { return !dialog.busy(); })) << statusOf(dialog);
    const OperationOutcome o = dialog.lastOutcome();
    EXPECT_EQ(o.outcomeClass, OutcomeClass::Stopped) << o.statusLine;
    EXPECT_EQ(statusOf(dialog), o.statusLine);
    EXPECT_EQ(server.cancels(), 1);
    const std::string folder = studyFolder(to_);
    const Files after = entriesBelow(to_);
    EXPECT_TRUE(after.hidden.empty()) << after.hidden.front();
    for (const std::string& file : after.kept)
        EXPECT_EQ(fs::path(file).parent_path().string(), folder);
    EXPECT_EQ(after.kept.size(), c.kept);
    const std::string ending = std::string(c.counts) + " in " + folder;
    EXPECT_TRUE(o.statusLine.starts_with(c.begins) && o.statusLine.ends_with(ending))
        << o.statusLine;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetrieveStop,
    // Let go, the held instance is finished before the
    // server sees the cancel; dropped, it is lost.
    ::testing::Values(
        Case{"GetLetGo", false, Then::LetGo,
             "Retrieve stopped: ", "2 completed, 0 failed, 0 warnings, 1 not sent", 2},
        Case{"GetDropped", false, Then::Drop, "Stopped. ", "1 completed, 0 failed, 0 warnings", 1},
        Case{"MoveLetGo", true, Then::LetGo,
             "Retrieve stopped: ", "2 completed, 0 failed, 0 warnings, 1 not sent", 2},
        Case{"MoveDropped", true, Then::Drop,
             "Retrieve stopped: ", "1 completed, 1 failed, 0 warnings, 1 not sent", 1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.what); });

} // namespace
