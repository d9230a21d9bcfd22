// The README's run command end to end: scripts/run-client.sh starts the
// demo server and the dialog with its receiver on, from a build folder of
// links to ours and with a home of its own. A Retrieve (what it does by
// itself without a display) and a Move Study to LOOKUP_DESK each end with
// the study's files in build/received/<Patient ID>/<Study Instance UID>/,
// part-10 files that dcmdump reads without a word on standard error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/demo_server/demo_data.h"
#include "support/command.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string ROOT = "2.25.170141183460469231731687303715884105727";

// Whether the script has ended, leaving it unreaped, so that its session
// can still be named.
bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Waits up to the limit for the script, then ends what is left of its
// session and reaps it: its exit status, 128 + the signal that ended it, or
// -1 when it was still running at the limit.
int endOf(pid_t pid, int limitSeconds) {
    bool done = false;
    for (int i = 0; i < limitSeconds * 100 && !(done = ended(pid)); i++)
        usleep(10 * 1000);
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The instances of the first study of the first patient.
std::vector<const demo::Instance*> firstStudy() {
    std::vector<const demo::Instance*> out;
    for (const demo::Instance& i : demo::instances())
        if (i.patient == 0 && i.study == 0) out.push_back(&i);
    return out;
}

std::string sentAll(const std::string& what) {
    return what + " ended with status 0000: " + std::to_string(firstStudy().size()) +
           " completed, 0 failed, 0 warnings";
}

class RunCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ldtest::haveProgram("dcmdump")) GTEST_SKIP() << "dcmdump not installed";
        dir_ = ldtest::makeTempDir("run_command");
        build_ = dir_ + "/build";
        for (const char* program :
             {"apps/demo_server/demo_server", "apps/lookup_desk/lookup_desk"}) {
            fs::create_directories(fs::path(build_ + "/" + program).parent_path());
            fs::create_symlink(std::string(LD_BINARY_DIR) + "/" + program, build_ + "/" + program);
        }
        const std::string home = dir_ + "/home";
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "LOOKUP_DESK_RECEIVED"})
            unsetenv(v);
        setenv("LOOKUP_DESK_RECEIVER_PORT", std::to_string(ldtest::freePort()).c_str(), 1);
        // On a display, a sanitizer build's program would report what the
        // system libraries keep for the life of the process.
        const std::string suppressions = dir_ + "/lsan.supp";
        std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libfontconfig.so\n";
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    }

    // The script in a session of its own, so that it ends with what it started.
    pid_t start(const std::vector<std::string>& clientOptions) {
        std::vector<std::string> argv{"setsid", "bash", LD_SOURCE_DIR "/scripts/run-client.sh",
                                      build_};
        argv.insert(argv.end(), clientOptions.begin(), clientOptions.end());
        return ldtest::spawnProcess(argv, dir_, log());
    }
    std::string log() const { return dir_ + "/run.log"; }

    // The first study of the first patient, as the README says it lands.
    void expectTheFirstStudy() {
        const std::string received = build_ + "/received";
        const std::string study = received + "/DEMO001/" + ROOT + ".1.1.1";
        EXPECT_NE(ldtest::readFile(log()).find("retrieved studies go to " + received +
                                               "/<Patient ID>/<Study Instance UID>/"),
                  std::string::npos)
            << ldtest::readFile(log());
        std::set<std::string> wanted, found;
        for (const demo::Instance* i : firstStudy())
            wanted.insert(study + "/" + i->sopInstanceUID + ".dcm");
        ASSERT_FALSE(wanted.empty());
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(received, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_directory()) found.insert(it->path().string());
        EXPECT_EQ(found, wanted) << ldtest::readFile(log());
        for (const std::string& file : found) {
            ldtest::CommandResult dump = ldtest::runCommand({"dcmdump", "+P", "0008,0018", file});
            EXPECT_EQ(dump.exitCode, 0) << file;
            EXPECT_EQ(dump.err, "") << file;
            // Built in steps: GCC 12 at -O3 reports a false overlap for "[" + string + "]".
            std::string uid = "[";
            uid += fs::path(file).stem().string();
            uid += "]";
            EXPECT_NE(dump.out.find(uid), std::string::npos) << file << ": " << dump.out;
        }
    }

    std::string serverLog() const { return ldtest::readFile(build_ + "/demo-server.log"); }

    std::string dir_, build_;
};

TEST_F(RunCommand, MoveStudyToTheReceiverPutsTheStudyInBuildReceived) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const pid_t pid = start({"--demo-move", "--screenshot", dir_ + "/move.png"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(endOf(pid, 120), 0) << ldtest::readFile(log());
    EXPECT_NE(serverLog().find(sentAll("C-MOVE to LOOKUP_DESK")), std::string::npos) << serverLog();
    expectTheFirstStudy();
}

TEST_F(RunCommand, WithoutADisplayItRetrievesTheFirstStudyAndSavesAPicture) {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        unsetenv(v);
    const pid_t pid = start({});
    ASSERT_GT(pid, 0);
    // With a virtual display it then goes on showing the dialog (until
    // Ctrl-C); without one it ends by itself.
    const std::string goesOn = "== the dialog now runs on a virtual display";
    for (int i = 0; i < 12000 && !ended(pid); i++) {
        if (ldtest::readFile(log()).find(goesOn) != std::string::npos) {
            ::kill(-pid, SIGINT);
            break;
        }
        usleep(10 * 1000);
    }
    const int status = endOf(pid, 30);
    EXPECT_TRUE(status == 0 || status == 130) << status << "\n" << ldtest::readFile(log());
    EXPECT_TRUE(fs::exists(build_ + "/lookup_desk-demo.png")) << ldtest::readFile(log());
    EXPECT_NE(serverLog().find(sentAll("C-GET")), std::string::npos) << serverLog();
    expectTheFirstStudy();
}

} // namespace
