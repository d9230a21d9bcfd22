// The lookup_desk program's own options run against scripted servers: the
// timing hook of the benchmarks, and pictures of the dialog at the moments
// the README shows (a search running, a stop, a move in progress, a failure),
// taken by its --screenshot option.
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QFile>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include "apps/apps_test_util.h"
#include "apps/scripted_server.h"
#include "support/process.h"
#include "support/script_peer.h"

namespace {

using apptest::MoveStep;
using apptest::ScriptedResponse;
using apptest::ScriptedServer;
using apptest::ServerScript;

// Fewer names than most scripts have rows: patients() goes round this list, so from the eleventh
// patient on names repeat and only the ID tells two rows apart.
const char* const NAMES[] = {"Curie^Marie",    "Turing^Alan",   "Lovelace^Ada",
                             "Hopper^Grace",   "Noether^Emmy",  "Franklin^Rosalind",
                             "Meitner^Lise",   "Pasteur^Louis", "Nightingale^Florence",
                             "Hodgkin^Dorothy"};

// Builds n pending answers (status 0xFF00) with IDs PAT00001 upwards. The final response is not in
// the list, so the scripts only say which matches there are.
std::vector<ScriptedResponse> patients(int n) {
    std::vector<ScriptedResponse> out;
    for (int i = 0; i < n; i++) {
        char id[16], birth[16];
        snprintf(id, sizeof id, "PAT%05d", i + 1);
        // The three remainders run at different lengths, so dates vary while staying valid: days
        // stop at 28, which every month has. For i = 0 this gives 19300101, for i = 59 it gives
        // 19891204, and at i = 60 the year is back at 1930 with 19300105.
        snprintf(birth, sizeof birth, "19%02d%02d%02d", 30 + i % 60, 1 + i % 12, 1 + i % 28);
        out.push_back({0xFF00,
                       {{DCM_MAKETAG(0x0010, 0x0010), NAMES[i % std::size(NAMES)]},
                        {DCM_MAKETAG(0x0010, 0x0020), id},
                        {DCM_MAKETAG(0x0010, 0x0030), birth}}});
    }
    return out;
}

// What a finished run left: its exit code, or -1 when it did not exit normally, and standard
// output and standard error mixed in one text.
struct Ran {
    int status;
    std::string out;
};

// Runs the program offscreen on a 1366x768 screen with the arguments.
Ran program(const std::string& dir, int port, const std::string& arguments) {
    const std::string screen = dir + "/screen.json";
    QFile file(QString::fromStdString(screen));
    if (file.open(QIODevice::WriteOnly))
        file.write(
            "{\"screens\": [{\"name\": \"s\", \"x\": 0, \"y\": 0, \"width\": 1366, \"height\": "
            "768, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}");
    // Closed before the program starts, so that the description is complete on disk when the
    // platform plugin reads it.
    file.close();
    const std::string out = dir + "/program.out";
    // No server book of the user's: the chooser stays empty.
    const std::string command = "XDG_CONFIG_HOME=" + dir +
                                " QT_QPA_PLATFORM=offscreen:configfile=" + screen + " " +
                                LD_BINARY_DIR + "/apps/lookup_desk/lookup_desk --host 127.0.0.1" +
                                " --port " + std::to_string(port) +
                                " --called-ae QR --calling-ae LOOKUP_DESK --move-destination "
                                "DEST " +
                                arguments + " >" + out + " 2>&1";
    // The shell splits the command, so arguments may hold several options, but a folder name with
    // a blank would break it. The call returns only when the program has ended, and the
    // redirection starts program.out afresh, which lets several runs share one folder.
    int status = system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ldtest::readFile(out)};
}

TEST(Program, MeasureSearchTellsHowTheDialogKeptUp) {
    ServerScript script;
    script.find = {{"PATIENT", patients(300)}};
    ScriptedServer peer(script);
    ASSERT_TRUE(peer.ready());
    Ran r = program(ldtest::makeTempDir("measure"), peer.port(), "--measure-search");
    EXPECT_EQ(r.status, 0);
    const size_t at = r.out.find("rows shown: 300, ms after the last response: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cuts out the one line, so that the parts below must all stand on it and not elsewhere in the
    // output. The assertion above has to come first, as substr throws for a start at npos. The
    // times themselves are not judged.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    for (const char* part : {", first row ms: ", ", total ms: ", ", longest event-loop gap ms: ",
                             ", status: 300 patients"})
        EXPECT_NE(line.find(part), std::string::npos) << line;
    EXPECT_TRUE(peer.finish()) << peer.log();
}

// The README's pictures; the files stay in the test's folder under the build.
TEST(Program, PicturesOfTheDialogAtTheMomentsTheReadmeShows) {
    const std::string dir = ldtest::makeTempDir("screenshots");
    struct Case {
        const char* file;
        std::string arguments;
        // Checked after the program has ended and the server has finished, so a cancel sent late
        // still counts.
        size_t cancels; // what the server must have seen
    };
    ServerScript slowSearch;
    // With 60 rows, both search cases act well before the end: the picture is due at 9 rows, the
    // stop after 14.
    slowSearch.find = {{"PATIENT", patients(60)}};
    slowSearch.delayMilliseconds = 60;
    ServerScript slowMove;
    slowMove.find = {
        {"PATIENT", patients(3)},
        {"STUDY",
         {{0xFF00,
           {{DCM_MAKETAG(0x0008, 0x0020), "20240312"},
            {DCM_MAKETAG(0x0008, 0x0050), "A1001"},
            {DCM_MAKETAG(0x0020, 0x0010), "1"},
            {DCM_MAKETAG(0x0020, 0x000D), "1.2.826.0.1.3680043.9.7.1.1"}}},
          {0xFF00,
           {{DCM_MAKETAG(0x0008, 0x0020), "20240405"},
            {DCM_MAKETAG(0x0008, 0x0050), "A1002"},
            {DCM_MAKETAG(0x0020, 0x0010), "2"},
            {DCM_MAKETAG(0x0020, 0x000D), "1.2.826.0.1.3680043.9.7.1.2"}}}}},
        {"SERIES",
         {{0xFF00, {{DCM_MAKETAG(0x0020, 0x000E), "1.2.3.1"}, {DCM_MAKETAG(0x0008, 0x0060), "CT"}}},
          {0xFF00,
           {{DCM_MAKETAG(0x0020, 0x000E), "1.2.3.2"}, {DCM_MAKETAG(0x0008, 0x0060), "PR"}}}}}};
    // The first counter falls from 11 to 0 while the second rises from 1 to 12, so each step adds
    // up to 12 instances. The picture is due at progress 5, with steps still to come.
    for (int i = 0; i < 12; i++)
        slowMove.move.push_back({0xFF00, uint16_t(11 - i), uint16_t(i + 1), 0, 0});
    slowMove.move.push_back({0x0000, 0, 12, 0, 0});
    slowMove.associations = 3;
    const Case cases[] = {
        {"search-running.png", "--demo --screenshot-at rows=9", 1},
        {"search-stopped.png", "--demo --stop-after-rows 14", 1},
        {"move-in-progress.png", "--demo-move --screenshot-at progress=5", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Finding "move" from the back with start 0 matches only at the beginning of the name, so
        // it is a prefix test. The script is a copy: the longer delay set next stays with this
        // case.
        ServerScript script = std::string(c.file).rfind("move", 0) == 0 ? slowMove : slowSearch;
        if (std::string(c.file).rfind("move", 0) == 0) script.delayMilliseconds = 150;
        ScriptedServer peer(script);
        ASSERT_TRUE(peer.ready());
        const std::string picture = dir + "/" + c.file;
        Ran r = program(dir, peer.port(), c.arguments + " --screenshot " + picture);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(peer.finish()) << peer.log();
        EXPECT_EQ(peer.cancels().size(), c.cancels) << peer.log();
        // A file that is missing or cannot be read gives a null image of width 0, so this also
        // checks that the picture was written.
        QImage image(QString::fromStdString(picture));
        EXPECT_GT(image.width(), 800);
    }
    // A failure: the called AE title is refused.
    ldtest::ScriptPeer refusing({ldtest::readPDU(),
                                 ldtest::sendBytes({0x03, 0, 0, 0, 0, 4, 0, 1, 1, 7}),
                                 ldtest::closeConn()});
    // The ten bytes sent above form an A-ASSOCIATE-RJ: type 3, length 4, then a reserved byte,
    // result 1 (permanent), source 1 (service user) and reason 7 (called AE title not recognized).
    const std::string picture = dir + "/search-failed.png";
    Ran r = program(dir, refusing.port(), "--demo --screenshot " + picture);
    // A refused association is still a successful run here: the program is expected to show the
    // failure, save the picture and exit with 0.
    EXPECT_EQ(r.status, 0) << r.out;
    refusing.finish();
    EXPECT_GT(QImage(QString::fromStdString(picture)).width(), 800);
    printf("pictures in %s\n", dir.c_str());
}

} // namespace
