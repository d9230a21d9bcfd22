// Ctrl-C during `retrieve` from dcmqrscp, caught in the middle of an
// instance: a relay holds the instances' stream there while the signal comes. The first one
// sends one C-CANCEL and the command ends as stopped (exit 3) with the
// counts the server confirmed; a second one ends the program at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <filesystem>

#include "cli_test_util.h"
#include "receiver/pdu_gate.h"
#include "receiver/receiver_peers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How the process ended: its exit status, 128 + the signal that ended it,
// or -1 when it went on past the limit (it is then killed).
int endOf(pid_t pid, int limitSeconds = 60) {
    for (int i = 0; i < limitSeconds * 100; i++) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10 * 1000);
    }
    ldtest::stopProcess(pid);
    return -1;
}

bool waitUntil(const std::function<bool()>& condition, int seconds = 60) {
    for (int i = 0; i < seconds * 100; i++) {
        if (condition()) return true;
        usleep(10 * 1000);
    }
    return condition();
}

struct Case {
    const char* what;
    bool byMove; // dcmqrscp without C-GET, so the study comes by C-MOVE to its own receiver
    int interrupts;
};

// ctest lists each case by its name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class RetrieveInterrupt : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        for (const char* program : {"dcmqrscp", "dcmqridx"})
            if (!ldtest::haveProgram(program)) GTEST_SKIP() << program << " not installed";
        setenv("XDG_CONFIG_HOME", ldtest::makeTempDir("cli_retrieve_config").c_str(), 1);
        dir_ = ldtest::makeTempDir("cli_retrieve_interrupt");
        to_ = dir_ + "/received";
    }

    std::string dir_, to_;
    rcvtest::QRServer qr_;
};

TEST_P(RetrieveInterrupt, CtrlCMidInstanceCancelsOnceAndASecondEndsAtOnce) {
    const Case& c = GetParam();
    const int receiverPort = ldtest::freePort();
    // The stream that carries the instances is the one held: the C-GET's
    // association, or the C-MOVE's own one to the command's receiver.
    rcvtest::PduGate instances(receiverPort);
    qr_.receiverPort = instances.port();
    ASSERT_TRUE(qr_.prepare("82", rcvtest::kHeldSide));
    ASSERT_TRUE(qr_.start(!c.byMove)) << ldtest::readFile(qr_.peer.log);
    rcvtest::PduGate server(qr_.peer.port);
    rcvtest::PduGate& held = c.byMove ? instances : server;
    held.holdInDataSet(2, rcvtest::kHeldAfter);
    const std::string log = dir_ + "/out.log";
    const pid_t pid =
        ldtest::spawnProcess({LD_PROGRAM, "retrieve", "--to", to_, "--json", "--host", "127.0.0.1",
                              "--port", std::to_string(server.port()), "--called", "QRSCP",
                              "--receiver-port", std::to_string(receiverPort), "--patient-id", "P1",
                              "--study-uid", rcvtest::kUIDRoot + "1"},
                             "", log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return held.held(); })) << ldtest::readFile(log);
    // In the middle of the second instance: the first is kept.
    EXPECT_TRUE(waitUntil([&] {
        const rcvtest::Files f = rcvtest::entriesBelow(to_);
        return f.kept.size() == 1 && f.hidden.size() == 1;
    })) << ldtest::readFile(log);

    ::kill(pid, SIGINT);
    EXPECT_TRUE(waitUntil([&] { return server.cancels() == 1; }, 20)) << ldtest::readFile(log);
    if (c.interrupts == 2) {
        ::kill(pid, SIGINT);
        EXPECT_EQ(endOf(pid), 128 + SIGINT) << ldtest::readFile(log);
        held.drop();
        // What it was writing stays under its hidden temporary name.
        EXPECT_EQ(rcvtest::entriesBelow(to_).kept.size(), 1u);
        return;
    }
    held.letGo();
    EXPECT_EQ(endOf(pid), 3) << ldtest::readFile(log);
    EXPECT_EQ(server.cancels(), 1);

    // The held instance was finished before the server saw the cancel.
    const std::string out = ldtest::readFile(log);
    const size_t start = out.find("{\"operation\"");
    ASSERT_NE(start, std::string::npos) << out;
    const size_t end = out.find("}}\n", start);
    ASSERT_NE(end, std::string::npos) << out;
    const json doc = json::parse(out.substr(start, end + 2 - start));
    EXPECT_EQ(doc["status"]["outcome"], "stopped");
    EXPECT_EQ(doc["method"], c.byMove ? "C-MOVE" : "C-GET");
    const json& n = doc["counts"];
    EXPECT_EQ(n["completed"], 2);
    EXPECT_EQ(n["failed"], 0);
    EXPECT_EQ(n["remaining"], 1);
    const std::string folder = rcvtest::studyFolder(to_);
    EXPECT_EQ(doc["folder"], folder);
    const std::string line =
        "Retrieve stopped: 2 completed, 0 failed, 0 warnings, 1 not sent in " + folder;
    EXPECT_EQ(doc["status"]["text"], line);
    EXPECT_NE(out.find("lookup_desk retrieve: " + line + "\n"), std::string::npos) << out;

    const rcvtest::Files after = rcvtest::entriesBelow(to_);
    EXPECT_EQ(after.kept.size(), 2u);
    EXPECT_TRUE(after.hidden.empty()) << after.hidden.front();
    for (const std::string& file : after.kept)
        EXPECT_EQ(fs::path(file).parent_path().string(), folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetrieveInterrupt,
                         ::testing::Values(Case{"GetOnce", false, 1}, Case{"MoveOnce", true, 1},
                                           Case{"GetTwice", false, 2}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.what);
                         });

} // namespace
