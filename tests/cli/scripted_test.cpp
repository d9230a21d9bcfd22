// The subcommands against a scripted server of our own, seen from its side:
// one association per operation, the message IDs, the C-CANCEL that Ctrl-C
// sends, and a move's progress.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/scripted_server.h"
#include "cli_test_util.h"

namespace {

using apptest::MoveStep;
using apptest::ScriptedResponse;
using apptest::ScriptedServer;
using apptest::ServerScript;
using clitest::countLines;
using clitest::rowsOf;

// A test writes down the answers it wants in a ServerScript, hands them to a local ScriptedServer
// and runs the program against that server's port. The answers then show up in the program's
// output, while the server's log and cancel list show what the program sent. The order matters:
// ready() has to succeed before the port is used, and finish() before the closing checks on the
// server's side. The tags here are the keys of the scripted matches.
constexpr DCM_Tag PATIENT_NAME = 0x00100010, PATIENT_ID = 0x00100020, STUDY_UID = 0x0020000D,
                  STUDY_DATE = 0x00080020, ACCESSION = 0x00080050, STUDY_ID = 0x00200010,
                  SERIES_UID = 0x0020000E, MODALITY = 0x00080060;

std::vector<std::string> serverOptions(const ScriptedServer& peer) {
    return {"--host", "127.0.0.1", "--port", std::to_string(peer.port()), "--called", "ANY"};
}

// Takes the arguments by value, so a braced list can be passed, and puts the connection options
// after the subcommand and its own options.
std::vector<std::string> with(std::vector<std::string> args, const ScriptedServer& peer) {
    for (const std::string& a : serverOptions(peer))
        args.push_back(a);
    return args;
}

// The "C-FIND message ID N" lines of the server's log.
std::vector<int> findIDs(const std::string& log) {
    std::vector<int> ids;
    const std::string start = "C-FIND message ID ";
    // stoi stops at the first character that is no digit, so the rest of the log after the number
    // does no harm. The IDs come out in log order, repeats included.
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1))
        ids.push_back(std::stoi(log.substr(at + start.size())));
    return ids;
}

class Scripted : public ::testing::Test {
  protected:
    // The program inherits this environment: an empty configuration folder keeps the user's own
    // server book out of the test, and without the display variables it has to work with no
    // screen.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", ldtest::makeTempDir("cli_scripted_config").c_str(), 1);
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            unsetenv(v);
    }
};

TEST_F(Scripted, AStudyListingIsOneAssociationWithConsecutiveMessageIDs) {
    std::vector<ScriptedResponse> studies;
    for (int i = 1; i <= 3; ++i)
        studies.push_back({0xFF00,
                           {{STUDY_DATE, "2024010" + std::to_string(i)},
                            {ACCESSION, "ACC" + std::to_string(i)},
                            {STUDY_ID, std::to_string(i)},
                            {STUDY_UID, "1.2.3." + std::to_string(i)}}});
    // 0xFF00 marks a match with more to come; 0x0000 carries no match and ends the search.
    studies.push_back({0x0000, {}});
    ServerScript script;
    // The one SERIES script serves the series searches of all three studies, so CT is expected in
    // the row of the third study too.
    script.find = {
        {"STUDY", studies},
        {"SERIES", {{0xFF00, {{SERIES_UID, "1.2.3.9"}, {MODALITY, "CT"}}}, {0x0000, {}}}}};
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    ldtest::CommandResult r =
        clitest::runProgram(with({"find-studies", "--patient-id", "P1"}, peer));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(peer.finish()) << peer.log();
    const std::string log = peer.log();
    EXPECT_EQ(countLines(log, "Association from"), 1) << log;
    // A fresh process: the study search is message 1, the series searches 2 to 4.
    EXPECT_EQ(findIDs(log), (std::vector<int>{1, 2, 3, 4})) << log;
    std::vector<std::string> rows = rowsOf(r.out);
    ASSERT_EQ(rows.size(), 3u);
    // The third row holds the values made with i = 3: ACC3, study ID 3 and 20240103, joined with
    // the modality from that study's series search.
    EXPECT_EQ(rows[2], "ACC3             3                20240103      CT");
}

// The patient search runs through the client core, the series search on a
// session of its own: Ctrl-C cancels both the same way.
TEST_F(Scripted, CtrlCDuringASlowSearchSendsOneCancelAndExitsThree) {
    struct Case {
        std::vector<std::string> args;
        std::string level;
        demo::Attributes match;
    } cases[] = {
        {{"find-patients"}, "PATIENT", {{PATIENT_NAME, "Doe^Jane"}, {PATIENT_ID, "P1"}}},
        {{"find-series", "--study-uid", "1.2.3"},
         "SERIES",
         {{SERIES_UID, "1.2.3.4"}, {MODALITY, "CT"}}},
    };
    for (const Case& c : cases) {
        ServerScript script;
        // A hundred pending answers and no final status: the script never completes the search,
        // and the delay leaves time for the signal to arrive in the middle of it.
        script.find = {{c.level, std::vector<ScriptedResponse>(100, {0xFF00, c.match})}};
        script.delayMilliseconds = 200;
        ScriptedServer peer(script);
        ASSERT_TRUE(peer.ready());

        const std::string dir = ldtest::makeTempDir("cli_sigint");
        std::vector<std::string> args{LD_PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--json");
        // Started with spawnProcess because the test needs the process ID while the program is
        // still running. The argument list therefore begins with the program itself, which
        // runProgram callers leave out.
        pid_t pid = ldtest::spawnProcess(with(args, peer), "", dir + "/out.log");
        ASSERT_GT(pid, 0);
        // Once the server has the request, the program is inside the search.
        for (int i = 0; i < 3000 && findIDs(peer.log()).empty(); ++i)
            usleep(10 * 1000);
        ASSERT_EQ(findIDs(peer.log()), std::vector<int>{1}) << peer.log();
        kill(pid, SIGINT);
        EXPECT_EQ(ldtest::waitProcess(pid, 120), 3) << ldtest::readFile(dir + "/out.log");
        ASSERT_TRUE(peer.finish()) << peer.log();
        // Comparing the whole list proves both that one cancel was sent and that it names message
        // 1, the search seen above.
        EXPECT_EQ(peer.cancels(), std::vector<int>{1}) << c.level << "\n" << peer.log();

        // The document still comes, with what arrived before the stop.
        const std::string out = ldtest::readFile(dir + "/out.log");
        size_t start = out.find("{\"operation\"");
        ASSERT_NE(start, std::string::npos) << out;
        size_t end = out.find("}}\n", start);
        ASSERT_NE(end, std::string::npos) << out;
        // end points at the first of the two closing braces, so the + 2 keeps both and drops the
        // line break. With start 10 and end 50, 42 characters are taken, 10 to 51.
        nlohmann::json doc = nlohmann::json::parse(out.substr(start, end + 2 - start));
        EXPECT_EQ(doc["status"]["outcome"], "stopped") << c.level;
        EXPECT_LT(doc["records"].size(), 100u);
    }
}

TEST_F(Scripted, AMoveShowsEachProgressStepAndAFailedOneExitsOne) {
    ServerScript script;
    // The fields are status, remaining, completed, failed and warning: {0xFF00, 2, 1, 0, 0}
    // becomes "2 remaining, 1 completed, 0 failed, 0 warning".
    script.move = {{0xFF00, 2, 1, 0, 0}, {0xFF00, 1, 2, 0, 0}, {0x0000, 0, 3, 0, 0}};
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    ldtest::CommandResult r = clitest::runProgram(
        with({"move-study", "--patient-id", "P1", "--study-uid", "1.2.3", "--dest", "DEST"}, peer));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(peer.finish()) << peer.log();
    // Not a terminal: one line per update.
    EXPECT_NE(r.err.find("move: 2 remaining, 1 completed, 0 failed, 0 warning\n"
                         "move: 1 remaining, 2 completed, 0 failed, 0 warning\n"
                         "move: 0 remaining, 3 completed, 0 failed, 0 warning\n"),
              std::string::npos)
        << r.err;

    ServerScript refused;
    // 0xA801 is the DICOM status for an unknown move destination. It comes as the first and last
    // answer, so the move fails without any progress.
    refused.move = {{0xA801, 0, 0, 0, 0}};
    ScriptedServer peer2(refused);
    ASSERT_TRUE(peer2.ready());
    r = clitest::runProgram(with(
        {"move-study", "--patient-id", "P1", "--study-uid", "1.2.3", "--dest", "DEST"}, peer2));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("lookup_desk move-study: "), std::string::npos) << r.err;
}

} // namespace
