// The subcommands with an association of their own (echo, find-series)
// against the demo server: answers, a rejection, a closed port, each with
// its exit status, and one association each.
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_test_util.h"

namespace {

using nlohmann::json;

// Runs the program against one demo server that is started before the first test and stopped after
// the last. The tests share that server and its log, so the log keeps growing: a test notes
// associations() first and then expects one more, not a fixed total. Each run is judged by its
// exit status, its standard output and its standard error, which carry different things: results
// or a JSON document on the first, the one-line summary or the failure on the second.
class OwnAssociation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(demo_.start()) << ldtest::readFile(demo_.log); }
    static void TearDownTestSuite() { demo_.stop(); }
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", ldtest::makeTempDir("cli_echo").c_str(), 1);
        unsetenv("DISPLAY");
    }
    // Counts over the whole log since the server started, and only associations whose calling
    // title is LOOKUP_DESK.
    static int associations() {
        return clitest::countLines(ldtest::readFile(demo_.log), "Association from LOOKUP_DESK (");
    }
    // The called title is a parameter because a wrong one is how the tests get an association
    // rejected. Further options go last.
    static ldtest::CommandResult echo(const std::string& called, std::vector<std::string> more) {
        std::vector<std::string> args{
            "echo",     "--host", "127.0.0.1", "--port", std::to_string(demo_.port),
            "--called", called};
        args.insert(args.end(), more.begin(), more.end());
        return clitest::runProgram(args);
    }
    // Static because the suite-wide setup and teardown have no fixture object to work on.
    static inline clitest::DemoServer demo_;
};

TEST_F(OwnAssociation, EchoAnsweredRejectedAndUnreached) {
    const int before = associations();
    ldtest::CommandResult r = echo("DEMO_QR", {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Association accepted, parameters:"), std::string::npos);
    EXPECT_NE(r.out.find("Echo Response"), std::string::npos) << r.out;
    // Anchored at both ends, so this line must be everything on standard error. The time varies
    // and is matched as digits only.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^lookup_desk echo: server answered in \\d+ ms\n$"))
            .match(QString::fromStdString(r.err))
            .hasMatch())
        << r.err;
    EXPECT_EQ(associations(), before + 1);

    r = echo("DEMO_QR", {"--json", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Parsing the whole of standard output also proves that no console text is mixed into it, as
    // the parser would throw.
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["status"]["outcome"], "success");
    EXPECT_EQ(doc["status"]["finalStatus"], "0x0000");
    EXPECT_EQ(r.err, "");

    r = echo("NOT_DEMO", {"--json"});
    EXPECT_EQ(r.exitCode, 1);
    doc = json::parse(r.out);
    EXPECT_EQ(doc["status"]["outcome"], "failure");
    // A rejected association still yields a full document. This field tells a refusal at the start
    // from an operation that failed later.
    EXPECT_EQ(doc["status"]["associationOpened"], false);
    EXPECT_EQ(doc["status"]["text"],
              "Association rejected (permanent, service user): called AE title not recognised");
    EXPECT_NE(r.err.find("Association Rejected"), std::string::npos) << "the console text stays";

    // Called directly, since echo() fills in the demo server's port and this case needs one where
    // nobody listens.
    r = clitest::runProgram({"echo", "--host", "127.0.0.1", "--port",
                             std::to_string(ldtest::freePort()), "--called", "X", "--timeout",
                             "5"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("lookup_desk echo: Connection refused by 127.0.0.1:"), std::string::npos)
        << r.err;
}

TEST_F(OwnAssociation, FindSeriesListsTheSeriesOfOneStudy) {
    const std::string study = "2.25.170141183460469231731687303715884105727.1.1.2";
    const int before = associations();
    ldtest::CommandResult r = clitest::runProgram(
        {"find-series", "--host", "127.0.0.1", "--port", std::to_string(demo_.port), "--called",
         "DEMO_QR", "--patient-id", "DEMO001", "--study-uid", study});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(associations(), before + 1);
    // The identifier is dumped as the study listing dumps it, then the responses.
    EXPECT_LT(r.out.find("0008 0052        6 //        ID Query/Retrieve Level//SERIES"),
              r.out.find("Query Response:     1"))
        << r.out;
    std::vector<std::string> rows = clitest::rowsOf(r.out);
    ASSERT_EQ(rows.size(), 12u) << "all of them, not only the first ten";
    EXPECT_EQ(rows[0], "MR               2.25.170141183460469231731687303715884105727.2.1.2.1");
    EXPECT_EQ(rows[11].substr(0, 2), "SR");
    EXPECT_EQ(r.err, "lookup_desk find-series: 12 series\n");

    r = clitest::runProgram({"find-series", "--host", "127.0.0.1", "--port",
                             std::to_string(demo_.port), "--called", "DEMO_QR", "--study-uid",
                             "1.2.3.4", "--json"});
    // A study the server does not know is an answer with no matches, so the exit status is 0 and
    // the document has an empty record list.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_TRUE(doc["records"].empty());
    EXPECT_EQ(doc["status"]["text"], "0 series");

    r = clitest::runProgram({"find-series", "--host", "127.0.0.1", "--port",
                             std::to_string(demo_.port), "--called", "DEMO_QR"});
    // Status 2 stands for a wrong command line, as opposed to 1 for an operation that failed.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--study-uid is missing"), std::string::npos) << r.err;
}

} // namespace
