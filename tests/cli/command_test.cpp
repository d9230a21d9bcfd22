// The program's command line as a script sees it: exit statuses, usage
// texts, and the server book kept by `lookup_desk servers`.
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lookup_desk/version.h"
#include "support/command.h"
#include "support/process.h"

namespace {

using ldtest::CommandResult;

// Each test runs the real program as a child process and judges it by exit status, standard output
// and standard error. The config folder is set up anew for each test, so no test sees servers that
// another one added.
class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        config = ldtest::makeTempDir("cli_config");
        // The program inherits these: a private book, and no display, which a
        // subcommand must never need.
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            unsetenv(v);
    }

    // The list is taken by value, so putting the program's path in front leaves the caller's
    // vector as it was; the tables below rely on that when they print their arguments after the
    // run.
    CommandResult run(std::vector<std::string> args) {
        args.insert(args.begin(), LD_PROGRAM);
        return ldtest::runCommand(args);
    }
    // Built from the same folder that SetUp puts in XDG_CONFIG_HOME. It must match the program's
    // own spelling, since tests compare it with the path in messages and in the JSON.
    std::string bookPath() const { return config + "/lookup_desk/servers.conf"; }

    std::string config;
};

// Binary mode keeps each byte as stored, so two results can be compared to prove that a file was
// not touched. A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(CommandLine, VersionAndHelpNeedNoDisplay) {
    CommandResult r = run({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    // LD_VERSION is a string literal that the compiler joins to its neighbours. The whole output
    // is compared, so an extra line would fail too.
    EXPECT_EQ(r.out, "lookup_desk " LD_VERSION "\n");
    r = run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("servers"), std::string::npos);
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
}

TEST_F(CommandLine, UsageErrorsExitTwoWithAUsageText) {
    struct Case {
        std::vector<std::string> args;
        // A fragment to look for in standard error, not the full message.
        std::string says;
    } cases[] = {
        {{"bogus"}, "unknown subcommand \"bogus\""},
        {{"servers"}, "list, add or remove?"},
        {{"servers", "list", "extra"}, "list takes no name"},
        {{"servers", "add", "x", "--host", "h", "--port", "104"}, "add needs --called"},
        {{"servers", "add", "x", "--host", "h", "--port", "104", "--called", "A", "--frob"},
         "unknown option --frob"},
        {{"servers", "add", "x", "--host", "h", "--port", "1", "--called", "A", "--port", "2"},
         "--port is given twice"},
        {{"servers", "add", "x", "--host"}, "--host needs a value"},
        {{"servers", "list", "--host", "h"}, "--host is for add"},
        {{"retrieve", "--host", "h", "--port", "104", "--called", "A", "--patient-id", "X"},
         "--study-uid is missing"},
        {{"receive"}, "no calling AE title is allowed"},
        {{"receive", "--allow-any", "--port", "70000"}, "--port is not a number"},
    };
    for (const Case& c : cases) {
        CommandResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A script that reads standard output must not take a usage text for data.
        EXPECT_EQ(r.out, "");
    }
    // Several cases are add commands that fail only at a late option, so a program that saved
    // before it had checked everything would leave a book here.
    EXPECT_FALSE(std::ifstream(bookPath()).good()) << "nothing is stored unless saved";
}

TEST_F(CommandLine, ServersAddListRemoveRoundTrip) {
    CommandResult r = run({"servers", "add", "main pacs", "--host", "pacs.example.org", "--port",
                           "104", "--called", "PACS_QR", "--dest", "MY_STORE"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first server was given as "--host value", this one as "--host=value"; both spellings
    // must be understood.
    r = run({"servers", "add", "demo", "--host=127.0.0.1", "--port=11112", "--called=DEMO_QR",
             "--calling=ME", "--model=patient"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(bookPath().c_str(), &st), 0);
    // The mask drops the file type bits. What is left must be 0600: the owner may read and write,
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Host, port and title differ from the stored entry, so the name alone decides that it exists
    // already. The command is well formed, hence status 1 and not 2.
    r = run({"servers", "add", "demo", "--host", "h", "--port", "1", "--called", "A"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("already in"), std::string::npos) << r.err;

    r = run({"servers", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The run of spaces is part of the check, because the listing pads its columns.
    EXPECT_NE(r.out.find("main pacs            pacs.example.org:104           PACS_QR          -"),
              std::string::npos)
        << r.out;

    r = run({"servers", "list", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["servers"].size(), 2u);
    EXPECT_EQ(doc["file"], bookPath());
    // Entries keep the order in which they were added: "main pacs" comes before "demo", which
    // sorting by name would turn round.
    EXPECT_EQ(doc["servers"][0]["name"], "main pacs");
    // The port is a JSON number; the string "104" would not compare equal.
    EXPECT_EQ(doc["servers"][0]["port"], 104);
    EXPECT_EQ(doc["servers"][0]["moveDestination"], "MY_STORE");
    EXPECT_EQ(doc["servers"][1]["calling"], "ME");

    r = run({"servers", "remove", "main pacs"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = run({"servers", "remove", "main pacs"});
    EXPECT_EQ(r.exitCode, 1);
    doc = nlohmann::json::parse(run({"servers", "list", "--json"}).out);
    ASSERT_EQ(doc["servers"].size(), 1u);
    EXPECT_EQ(doc["servers"][0]["name"], "demo");
}

TEST_F(CommandLine, ADamagedBookIsReportedAndNeverWrittenOver) {
    ASSERT_EQ(run({"servers", "add", "a", "--host", "h", "--port", "1", "--called", "A"}).exitCode,
              0);
    // Adds a section that has a host but no port or called title, after an entry that is good. The
    // unnamed stream closes at the end of the statement, so the text is on disk before the next
    // line reads it.
    std::ofstream(bookPath(), std::ios::app) << "[b]\nhost = h\n";
    const std::string damaged = slurp(bookPath());
    // Reading, adding and removing must each refuse the book, even the removal of "a", whose own
    // entry is intact.
    for (auto args : {std::vector<std::string>{"servers", "list"},
                      {"servers", "add", "c", "--host", "h", "--port", "1", "--called", "A"},
                      {"servers", "remove", "a"}}) {
        CommandResult r = run(args);
        EXPECT_EQ(r.exitCode, 1) << args[1];
        EXPECT_NE(r.err.find(bookPath() + " is damaged"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("server [b]"), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(bookPath()), damaged);
}

TEST_F(CommandLine, ABookThatCannotBeWrittenFailsWithTheReason) {
    // A plain file takes the place of the book's folder, so no path below it can be opened. Unlike
    // withdrawn permissions, this stops root as well.
    std::ofstream(config + "/lookup_desk") << "a file, not a folder";
    CommandResult r = run({"servers", "add", "a", "--host", "h", "--port", "1", "--called", "A"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
}

} // namespace
