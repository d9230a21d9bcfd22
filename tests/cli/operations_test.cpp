// Each subcommand against the demo server, as a script runs it: the dumps,
// the rows or the JSON document, the exit status, and what the server saw.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_test_util.h"

namespace {

using clitest::rowsOf;
using clitest::runProgram;
using nlohmann::json;

// Prefix of the demo data's UIDs; the tests append the rest, as in ROOT + ".1.1.1" for a study of
// DEMO001.
const std::string ROOT = "2.25.170141183460469231731687303715884105727";

// One demo server serves the whole suite, while each test gets its own config folder. The server's
// log grows from test to test, so tests compare association counts with one taken at their start
// and not with fixed numbers.
class Subcommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(demo_.start()) << ldtest::readFile(demo_.log); }
    static void TearDownTestSuite() { demo_.stop(); }
    void SetUp() override {
        config_ = ldtest::makeTempDir("cli_ops_config");
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        // No subcommand may depend on a display, so a run that needed one would fail here even on
        // a desktop.
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            unsetenv(v);
    }

    // The subcommand with the demo server's options after its own.
    static ldtest::CommandResult run(const std::string& sub, std::vector<std::string> args) {
        // The final order is subcommand, the test's own options, then the server's:
        // "find-patients", "--json", and after them what demo_.server() lists.
        args.insert(args.begin(), sub);
        for (const std::string& a : demo_.server())
            args.push_back(a);
        return runProgram(args);
    }
    static int associations() {
        // Reads the log afresh at each call. Only associations under the default calling title are
        // counted, and the "(" in the pattern keeps out longer titles that begin the same way.
        return clitest::countLines(ldtest::readFile(demo_.log), "Association from LOOKUP_DESK (");
    }

    static inline clitest::DemoServer demo_;
    std::string config_;
};

TEST_F(Subcommands, FindPatientsPrintsTheDumpsThenTheRowsAsTheDialogLists) {
    const int before = associations();
    ldtest::CommandResult r = run("find-patients", {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    size_t rowsAt = r.out.find("-- rows --\n");
    ASSERT_NE(rowsAt, std::string::npos) << r.out;
    // Both checks also fail when the text is missing: find then returns npos, the largest size_t,
    // which is not below rowsAt.
    EXPECT_LT(r.out.find("Association accepted, parameters:-------------"), rowsAt);
    EXPECT_LT(r.out.find("Query Response:     1"), rowsAt);
    std::vector<std::string> rows = rowsOf(r.out);
    ASSERT_EQ(rows.size(), 6u) << r.out.substr(rowsAt);
    // Trailing blanks count, since each column is padded to its width. The last row has blanks
    // where its birth date would be, so it is as long as the others.
    EXPECT_EQ(rows[0], "DEMO001          Curie^Marie                    18671107    ");
    EXPECT_EQ(rows[5], "DEMO006          Doe^John                                   ");
    // The whole search must use a single association.
    EXPECT_EQ(associations(), before + 1);

    // The keys reach the server as the dialog sends them (the name with "*").
    struct Case {
        std::vector<std::string> keys;
        // The patient IDs expected, in the order of the rows; an empty list means that no row may
        // appear.
        std::vector<std::string> ids;
    } cases[] = {
        {{"--name", "cu"}, {"DEMO001"}},
        {{"--patient-id", "DEMO003"}, {"DEMO003"}},
        {{"--birth-date", "19120623"}, {"DEMO002"}},
        {{"--name", "nobody"}, {}},
    };
    // The key "cu" must find Curie^Marie, so it matches the beginning of the name whatever the
    // case.
    for (const Case& c : cases) {
        r = run("find-patients", c.keys);
        // A search without matches, as for "nobody", is a success and not a failure.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        rows = rowsOf(r.out);
        // Stops here on a wrong count, because the loop below uses the row's index on the expected
        // IDs as well. The label keys[1] is the value searched for.
        ASSERT_EQ(rows.size(), c.ids.size()) << c.keys[1];
        // The demo IDs are seven characters long, so the first seven of a row are its patient ID
        // without the padding.
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].substr(0, 7), c.ids[i]);
    }
}

TEST_F(Subcommands, JsonIsOneDocumentWithEveryFieldAndTheDumpsGoToStandardError) {
    ldtest::CommandResult r = run("find-patients", {"--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json doc = json::parse(r.out); // the whole of standard output
    EXPECT_NE(r.err.find("Association accepted, parameters:"), std::string::npos);
    EXPECT_NE(r.err.find("Query Response:"), std::string::npos);
    EXPECT_EQ(doc["operation"], "find-patients");
    EXPECT_EQ(doc["server"]["port"], demo_.port);
    EXPECT_EQ(doc["server"]["called"], "DEMO_QR");
    EXPECT_EQ(doc["server"]["calling"], "LOOKUP_DESK");
    ASSERT_EQ(doc["records"].size(), 6u);
    // Reading a const json with [] requires the key to exist. Fields the server did not send must
    // therefore be written out as null, not left out of the record.
    const json& curie = doc["records"][0];
    EXPECT_EQ(curie["patientID"], "DEMO001");
    EXPECT_EQ(curie["name"], "Curie^Marie");
    EXPECT_EQ(curie["birthDate"], "18671107");
    // The patient query asks for no counts, so the server sends none.
    for (const char* absent : {"numberOfStudies", "numberOfSeries", "numberOfInstances"})
        EXPECT_TRUE(curie[absent].is_null()) << absent;
    EXPECT_EQ(doc["records"][5]["birthDate"], "") << "sent empty: present, not null";
    // The record also carries the line of the text listing, padding included, so both outputs can
    // be held against each other.
    EXPECT_EQ(curie["row"], "DEMO001          Curie^Marie                    18671107    ");
    EXPECT_EQ(doc["status"]["outcome"], "success");
    // The status is a string in hexadecimal, not a JSON number.
    EXPECT_EQ(doc["status"]["finalStatus"], "0x0000");
    EXPECT_EQ(doc["counts"]["records"], 6);
    EXPECT_EQ(doc["counts"]["unreadable"], 0);
}

TEST_F(Subcommands, QuietLeavesOnlyTheRows) {
    ldtest::CommandResult r = run("find-patients", {"--quiet", "--patient-id", "DEMO002"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Compared as a whole: the heading and one row, with no dump before or after. The heading
    // stays even under --quiet, and rowsOf can still find the rows.
    EXPECT_EQ(r.out, "-- rows --\nDEMO002          Turing^Alan                    19120623    \n");
    EXPECT_EQ(r.err, "");
    r = run("find-patients", {"--quiet", "--json", "--patient-id", "DEMO002"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["records"].size(), 1u);
    // With --json the dumps go to standard error, so --quiet has to silence them there too.
    EXPECT_EQ(r.err, "");
}

TEST_F(Subcommands, FindStudiesListsModalitiesOfTheFirstTenSeriesOnOneAssociation) {
    const int before = associations();
    ldtest::CommandResult r = run("find-studies", {"--patient-id", "DEMO001", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The series of both studies are asked for as well, yet on the association that the study
    // search opened.
    EXPECT_EQ(associations(), before + 1);
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["records"].size(), 2u);
    EXPECT_EQ(doc["records"][0]["accessionNumber"], "A1001");
    EXPECT_EQ(doc["records"][0]["studyInstanceUID"], ROOT + ".1.1.1");
    // One entry for each series, repeats included: two CT series and one PR give three entries,
    // not two.
    EXPECT_EQ(doc["records"][0]["modalities"], json({"CT", "CT", "PR"}));
    // Ten is the limit on the series listed for one study, so index 9 is the last entry.
    EXPECT_EQ(doc["records"][1]["modalities"].size(), 10u);
    EXPECT_EQ(doc["records"][1]["modalities"][9], "MR");

    r = run("find-studies", {"--patient-id", "DEMO001"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> rows = rowsOf(r.out);
    ASSERT_EQ(rows.size(), 2u);
    // The text row joins the same list with spaces.
    EXPECT_EQ(rows[0], "A1001            1                20240312      CT CT PR");
}

TEST_F(Subcommands, StudyKeysSearchAcrossPatientsAndTheModelIsTold) {
    const int before = associations();
    ldtest::CommandResult r =
        run("find-studies", {"--date", "2024-01-01-20241231", "--modality", "CT", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(associations(), before + 1) << "one study-level find";
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["query"]["studyDate"], "20240101-20241231");
    // No model was asked for. A search without a patient key settles on Study Root, and the
    // document says so.
    EXPECT_EQ(doc["status"]["model"], "Study Root");
    ASSERT_EQ(doc["records"].size(), 2u) << r.out;
    std::vector<std::string> ids;
    for (const json& m : doc["records"])
        ids.push_back(m["patientID"]);
    // The matches belong to different patients and their order is not part of the check, so the
    // IDs are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"DEMO001", "DEMO006"}));
    // A study may hold other modalities besides CT, so each record is checked for containing it,
    // not for being equal to it.
    for (const json& m : doc["records"])
        EXPECT_NE(std::find(m["modalitiesInStudy"].begin(), m["modalitiesInStudy"].end(), "CT"),
                  m["modalitiesInStudy"].end())
            << m.dump();

    // Forced Study Root: the console says so before the association.
    r = run("find-patients", {"--model", "study", "--patient-id", "DEMO003"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a prefix: nothing may be printed ahead of the model.
    EXPECT_EQ(r.out.rfind("Query/Retrieve model: Study Root\n", 0), 0u) << r.out.substr(0, 200);
    std::vector<std::string> rows = rowsOf(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, 7), "DEMO003");

    // The faster listing takes the demo server's Modalities in Study: one find.
    r = run("find-studies", {"--patient-id", "DEMO002", "--fast-listing"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The dumps show the level of each query, so the absence of SERIES proves that no search per
    // study followed.
    EXPECT_EQ(r.out.find("Query/Retrieve Level//SERIES"), std::string::npos) << r.out;
    rows = rowsOf(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("US"), std::string::npos) << rows[0];
}

// Keys beyond ASCII are taken as UTF-8; what the server's fixed set cannot
// carry is refused before anything goes out.
TEST_F(Subcommands, KeysInAnySetAndAFixedSetThatCannotCarryThem) {
    const int before = associations();
    // Six Cyrillic letters, none of which exists in ISO_IR 100 (Latin-1).
    const std::string petrov = "\u041f\u0435\u0442\u0440\u043e\u0432";
    // With no --charset the name can be sent. Only the status and the association matter here, not
    // whether anyone matches.
    ldtest::CommandResult r = run("find-patients", {"--name", petrov, "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(associations(), before + 1);
    r = run("find-patients", {"--name", petrov, "--charset", "ISO_IR 100"});
    EXPECT_EQ(r.exitCode, 1);
    const std::string said = "cannot be sent in the server's character set ISO_IR 100";
    const size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << r.err;
    // Looks for a second copy after the first. Had the first been missing, at + 1 would wrap to 0
    // and find nothing, but the check above has then failed already.
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said once:\n" << r.err;
    // The one association more is that of the first run.
    EXPECT_EQ(associations(), before + 1) << "nothing went out";
}

TEST_F(Subcommands, MoveStudyReportsItsCountsAndProgress) {
    ldtest::CommandResult r = run("move-study", {"--patient-id", "DEMO001", "--study-uid",
                                                 ROOT + ".1.1.1", "--dest", "DEMO_DEST", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["status"]["outcome"], "success");
    EXPECT_EQ(doc["query"]["destination"], "DEMO_DEST");
    EXPECT_EQ(doc["counts"]["failed"], 0);
    // Progress goes to standard error, which leaves standard output to the JSON document.
    EXPECT_NE(r.err.find("move: 0 remaining"), std::string::npos) << r.err;
    // The server's own log confirms that the destination travelled with the request and was not
    // merely echoed from the options.
    EXPECT_NE(ldtest::readFile(demo_.log).find("to DEMO_DEST"), std::string::npos);
}

TEST_F(Subcommands, FailuresExitOneWithTheStatusLine) {
    // Nothing listens on this port, so the connection itself fails; the second run below does
    // reach the server and is turned away for its called title.
    const int closed = ldtest::freePort();
    ldtest::CommandResult r = runProgram({"find-patients", "--host", "127.0.0.1", "--port",
                                          std::to_string(closed), "--called", "DEMO_QR"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("lookup_desk find-patients: "), std::string::npos) << r.err;
    EXPECT_TRUE(rowsOf(r.out).empty());

    r = runProgram({"find-patients", "--host", "127.0.0.1", "--port", std::to_string(demo_.port),
                    "--called", "NOT_DEMO", "--json"});
    EXPECT_EQ(r.exitCode, 1);
    // A failed run with --json still writes a document that can be parsed, so a script can read
    // the reason from it.
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["status"]["outcome"], "failure");
    // Compared with false itself; null would not be equal. This is how a script tells a refused
    // association from a search that failed later.
    EXPECT_EQ(doc["status"]["associationOpened"], false);
    EXPECT_FALSE(doc["status"]["text"].get<std::string>().empty());
}

TEST_F(Subcommands, ServerBookEntriesAndOptionsThatOverrideThem) {
    ASSERT_EQ(runProgram({"servers", "add", "demo", "--host", "127.0.0.1", "--port",
                          std::to_string(demo_.port), "--called", "DEMO_QR", "--dest", "DEMO_DEST"})
                  .exitCode,
              0);
    // Calls runProgram and not run, which would append the demo server's own options and hide what
    // the entry supplies.
    ldtest::CommandResult r = runProgram({"find-patients", "--server", "demo", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(rowsOf(r.out).size(), 6u);
    // The entry's move destination is the default.
    r = runProgram({"move-study", "--server", "demo", "--patient-id", "DEMO001", "--study-uid",
                    ROOT + ".1.1.1", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["server"]["name"], "demo");
    EXPECT_EQ(json::parse(r.out)["query"]["destination"], "DEMO_DEST");
    // Only the called title is replaced. Host and port still come from the entry, so the demo
    // server is reached and refuses the unknown title.
    r = runProgram({"find-patients", "--server", "demo", "--called", "ELSEWHERE", "--quiet"});
    EXPECT_EQ(r.exitCode, 1) << "the option wins over the entry";
    r = runProgram({"find-patients", "--server", "nosuch"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no server named \"nosuch\""), std::string::npos) << r.err;
}

// Each case must be refused with status 2, name its fault and show its subcommand's usage. The
// association count taken first is compared after the last run, so it covers them all.
TEST_F(Subcommands, BadOptionsExitTwoBeforeAnythingGoesOut) {
    const int before = associations();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"find-studies"}, "--patient-id is missing"},
        {{"find-patients", "--model", "worklist"}, "neither auto, patient nor study"},
        {{"find-studies", "--date", "2024-02-30"}, "--date \"2024-02-30\" is not a date"},
        {{"find-studies", "--date", "20240301-20240201"}, "ends before it begins"},
        {{"find-patients", "--host", "h", "--port", "0", "--called", "A"},
         "--port \"0\" is not a number from 1 to 65535"},
        {{"find-patients", "--timeout", "soon"}, "--timeout \"soon\""},
        {{"find-patients", "--name", "\xe6\x97"}, "--name is not UTF-8 text"},
        {{"find-patients", "--patient-id", std::string(65, 'x')}, "longer than 64"},
        {{"find-patients", "--calling", "SEVENTEEN_CHARS_X"}, "longer than 16"},
        {{"move-study", "--patient-id", "DEMO001", "--study-uid", "1.2"}, "--dest is missing"},
        {{"find-patients", "stray"}, "unexpected argument \"stray\""},
    };
    for (const Case& c : cases) {
        // A case that names the server itself takes no other.
        const bool own = std::find(c.args.begin(), c.args.end(), "--host") != c.args.end();
        // run puts the subcommand in front itself, so it gets the arguments from the second one
        // on.
        ldtest::CommandResult r =
            own ? runProgram(c.args) : run(c.args[0], {c.args.begin() + 1, c.args.end()});
        EXPECT_EQ(r.exitCode, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The usage must be that of the subcommand given, not the general one.
        EXPECT_NE(r.err.find("usage: lookup_desk " + c.args[0]), std::string::npos) << r.err;
    }
    // Neither a server name nor an address is given, which is why this run bypasses run as well.
    ldtest::CommandResult r = runProgram({"find-patients"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--host is missing"), std::string::npos) << r.err;
    EXPECT_EQ(associations(), before);
}

} // namespace
