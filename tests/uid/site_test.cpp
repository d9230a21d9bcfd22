/*
 * Tests how UIDs and numbers are generated from the site file named by UIDFILE, which holds a
 * root, a device, a serial number and one counter per kind. Each test writes the file, asks for a
 * UID or number, then compares the result, the file's new content and the condition stack.
 * Successful counting rewrites the file in a fixed layout, while a device UID or a refused request
 * must leave it byte for byte as it was. The tests share one path and so cannot run side by side
 * in one process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "uid/uid.h"
#include "uidtest_util.h"

namespace fs = std::filesystem;
using uidtest::readText;
using uidtest::takeStack;
using uidtest::writeText;

namespace {

// The file's path is fixed at first use, so every test here shares one.
class UidSite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("uid_site_" + std::to_string(getpid()));
        fs::create_directory(dir);
        path = (dir / "uidfile").string();
        // Must come before the first UID call of the process, since a later change of the variable
        // has no effect.
        setenv("UIDFILE", path.c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    void SetUp() override { COND_PopCondition(1); }
    void TearDown() override { COND_PopCondition(1); }

    // The smallest usual file. It is not in the layout the facility writes, so a rewrite shows
    // even when no counter has moved.
    static std::string site(const std::string& extra = "") {
        return "ROOT 1.2.3\nDEVICE 4\nSERIAL 5\n" + extra;
    }
    // The file as the facility writes it; counters in keyword order.
    static std::string canonical(const std::string& root, std::vector<long> v) {
        // The order fixes the meaning of the vector's places: 2 is STUDY, 8 DEVICE and 9 SERIAL.
        // The loop reads twelve values, so v must hold that many.
        static const char* keys[] = {
            "PATIENT", "VISIT",   "STUDY",          "SERIES",
            "IMAGE",   "RESULTS", "INTERPRETATION", "PRINTER",
            "DEVICE",  "SERIAL",  "STUDYCOMPONENT", "STORAGECOMMITTRANSACTION"};
        std::string out = "ROOT " + root + "\n";
        char line[80];
        for (size_t i = 0; i < 12; i++) {
            // Values are right-aligned in 20 columns. The longest keyword has 24 letters, so a
            // line takes 46 characters of the 80.
            snprintf(line, sizeof line, "%s %20ld\n", keys[i], v[i]);
            out += line;
        }
        return out;
    }
    static size_t filesInDir() {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
    }

    static fs::path dir;
    static std::string path;
};
fs::path UidSite::dir;
std::string UidSite::path;

TEST_F(UidSite, StudyUidsCountUpAndFileIsRewrittenInFull) {
    writeText(path, site());
    char uid[UID_NEW_UID_SIZE];
    ASSERT_EQ(UID_NewUID(UID_KIND_STUDY, uid), UID_NORMAL);
    // The parts are root 1.2.3, device 4, serial 5, then 4 for the study kind and 1 for the raised
    // counter.
    EXPECT_STREQ(uid, "1.2.3.4.5.4.1");
    EXPECT_EQ(readText(path), canonical("1.2.3", {0, 0, 1, 0, 0, 0, 0, 0, 4, 5, 0, 0}));
    ASSERT_EQ(UID_NewUID(UID_KIND_STUDY, uid), UID_NORMAL);
    EXPECT_STREQ(uid, "1.2.3.4.5.4.2");
    // Each kind has its own counter, so this one starts at 1 although two study UIDs were made
    // before.
    ASSERT_EQ(UID_NewUID(UID_KIND_STORAGECOMMITTRANSACTION, uid), UID_NORMAL);
    EXPECT_STREQ(uid, "1.2.3.4.5.12.1");
    EXPECT_TRUE(takeStack().empty());
}

TEST_F(UidSite, DeviceUidLeavesFileUntouched) {
    // The note line would be lost in a rewrite, which makes even a rewrite with equal values
    // visible.
    writeText(path, site("# note\n"));
    struct stat before {
    }, after{};
    stat(path.c_str(), &before);
    char uid[UID_NEW_UID_SIZE];
    ASSERT_EQ(UID_NewUID(UID_KIND_DEVICE, uid), UID_NORMAL);
    EXPECT_STREQ(uid, "1.2.3.4.5");
    stat(path.c_str(), &after);
    // The same inode shows that no new file was moved into place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readText(path), site("# note\n"));
}

TEST_F(UidSite, UnknownWordsAndBlankLinesAreSkippedAndLastValueWins) {
    // The second DEVICE wins with 6, the missing SERIAL counts as 0, and "7junk" is read as 7, so
    // the next study is 8. Keywords are case-sensitive: "study x" is skipped as an unknown word,
    // where "STUDY x" would be an illegal numeric.
    writeText(path, "\n   \nFOO bar\nROOT 1.2.3\nDEVICE 4\nDEVICE 6\nSTUDY 7junk\nstudy x\n");
    char uid[UID_NEW_UID_SIZE];
    ASSERT_EQ(UID_NewUID(UID_KIND_STUDY, uid), UID_NORMAL);
    EXPECT_STREQ(uid, "1.2.3.6.0.4.8");
    EXPECT_EQ(readText(path), canonical("1.2.3", {0, 0, 8, 0, 0, 0, 0, 0, 6, 0, 0, 0}));
}

TEST_F(UidSite, BadFilesFailWithCauseBelowGenerationFailure) {
    // One digit more than the 64 characters a UID may have.
    const std::string longRoot(65, '1');
    const struct {
        std::string content;
        CONDITION cause;
        std::string text; // "@" stands for the path
    } cases[] = {
        {"ROOT 1.2.3\nSERIAL 5\n", UID_NO_DEVICE, "UID No device type specified in file (@)"},
        {"ROOT 1.2.3\nDEVICE 0\n", UID_NO_DEVICE, "UID No device type specified in file (@)"},
        {"DEVICE 4\n", UID_NO_ROOT, "UID No root value specified in file (@)"},
        {"ROOT\nDEVICE 4\n", UID_ILLEGAL_ROOT, "UID Illegal root in line: ROOT\n"},
        {"ROOT " + longRoot + "\nDEVICE 4\n", UID_ILLEGAL_ROOT,
         "UID Illegal root in line: ROOT " + longRoot + "\n"},
        {site("STUDY x\n"), UID_ILLEGAL_NUMERIC, "UID Illegal numeric in line: STUDY x\n"},
        {site("SERIES\n"), UID_ILLEGAL_NUMERIC, "UID Illegal numeric in line: SERIES\n"},
        {site("IMAGE 4294967296\n"), UID_ILLEGAL_NUMERIC,
         "UID Illegal numeric in line: IMAGE 4294967296\n"},
    };
    for (const auto& tc : cases) {
        writeText(path, tc.content);
        // Marker values, so that a failed call which wrote to its output would be noticed.
        char uid[UID_NEW_UID_SIZE] = "untouched";
        int32_t number = -7;
        // Both entry points read the same file and must report the same cause.
        for (bool newNumber : {false, true}) {
            const CONDITION got = newNumber ? UID_NewNumber(UID_KIND_STUDY, &number)
                                            : UID_NewUID(UID_KIND_STUDY, uid);
            EXPECT_EQ(got, UID_GENERATION_FAILED) << tc.content;
            auto stack = takeStack();
            ASSERT_EQ(stack.size(), 2u) << tc.content;
            // The newest message comes first: the general failure on top, its cause below.
            EXPECT_EQ(stack[0].first, UID_GENERATION_FAILED);
            EXPECT_EQ(stack[0].second, "UID Failed to generate a uniqe identifier");
            std::string text = tc.text;
            // The path holds the process ID and is known only at run time, so it is put in here.
            if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, path);
            EXPECT_EQ(stack[1].first, tc.cause) << tc.content;
            EXPECT_EQ(stack[1].second, text);
        }
        EXPECT_STREQ(uid, "untouched");
        EXPECT_EQ(number, -7);
        EXPECT_EQ(readText(path), tc.content) << "a failed read must not write";
    }
}

TEST_F(UidSite, MissingFileCannotBeOpened) {
    fs::remove(path);
    char uid[UID_NEW_UID_SIZE];
    EXPECT_EQ(UID_NewUID(UID_KIND_IMAGE, uid), UID_GENERATION_FAILED);
    auto stack = takeStack();
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[1].first, UID_FILE_OPEN_FAILED);
    EXPECT_EQ(stack[1].second, "UID Failed to open file (" + path + ") for read");
    // A failed read must not create an empty file in its place.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(UidSite, NewNumberCountsPatientStudySeriesOnly) {
    writeText(path, site());
    int32_t number = -1;
    // A kind without numbers succeeds and leaves the output alone, yet the file is still rewritten
    // in the fixed layout with its counters at 0.
    ASSERT_EQ(UID_NewNumber(UID_KIND_VISIT, &number), UID_NORMAL);
    EXPECT_EQ(number, -1);
    const std::string unchanged = canonical("1.2.3", {0, 0, 0, 0, 0, 0, 0, 0, 4, 5, 0, 0});
    EXPECT_EQ(readText(path), unchanged);
    ASSERT_EQ(UID_NewNumber(UID_KIND_PATIENT, &number), UID_NORMAL);
    EXPECT_EQ(number, 1);
    ASSERT_EQ(UID_NewNumber(UID_KIND_SERIES, &number), UID_NORMAL);
    EXPECT_EQ(number, 1);
    ASSERT_EQ(UID_NewNumber(UID_KIND_PATIENT, &number), UID_NORMAL);
    EXPECT_EQ(number, 2);
    // Two patient numbers and one series number were given out, and the visit request counted
    // nothing.
    EXPECT_EQ(readText(path), canonical("1.2.3", {2, 0, 0, 1, 0, 0, 0, 0, 4, 5, 0, 0}));
}

// Refusals that keep a UID from repeating or a caller from using an unwritten buffer.
TEST_F(UidSite, CounterAtLimitAndUnknownKindAreRefused) {
    // The largest 32-bit signed value: one more would overflow, so the request is refused instead
    // of starting again at a used number.
    const std::string full = site("PATIENT 2147483647\n");
    writeText(path, full);
    char uid[UID_NEW_UID_SIZE] = "untouched";
    int32_t number = -1;
    EXPECT_EQ(UID_NewUID(UID_KIND_PATIENT, uid), UID_GENERATION_FAILED);
    EXPECT_EQ(UID_NewNumber(UID_KIND_PATIENT, &number), UID_GENERATION_FAILED);
    EXPECT_EQ(UID_NewUID(1, uid), UID_GENERATION_FAILED);
    EXPECT_EQ(UID_NewUID(13, uid), UID_GENERATION_FAILED);
    EXPECT_STREQ(uid, "untouched");
    EXPECT_EQ(number, -1);
    EXPECT_EQ(readText(path), full);
    // Drops the messages of the four refusals, which are not compared here.
    takeStack();
}

TEST_F(UidSite, RewriteReplacesTheFileWholeAndKeepsItsMode) {
    writeText(path, site());
    chmod(path.c_str(), 0640);
    struct stat before {
    }, after{};
    stat(path.c_str(), &before);
    char uid[UID_NEW_UID_SIZE];
    ASSERT_EQ(UID_NewUID(UID_KIND_SERIES, uid), UID_NORMAL);
    stat(path.c_str(), &after);
    // A new inode means that a complete new file took the old one's place, so a reader does not
    // meet a half-written one. The new file has to be given the old mode, here 0640.
    EXPECT_NE(before.st_ino, after.st_ino) << "rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(filesInDir(), 1u) << "temporary file left behind";
}

// A write that runs out of room leaves the old file whole.
TEST_F(UidSite, FailedWriteKeepsOldFileAndReportsCreateFailure) {
    writeText(path, site("STUDY 41\n"));
    // The size limit and the ignored signal apply to a whole process, so a child takes them on and
    // the parent can go on writing files.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the limit raises SIGXFSZ, which ends the process by default; when it is
        // ignored, the write fails with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        // 16 bytes, soft and hard. The root line takes 11, so the write fails within the line
        // after it.
        struct rlimit lim {
            16, 16
        };
        setrlimit(RLIMIT_FSIZE, &lim);
        char uid[UID_NEW_UID_SIZE] = "";
        // Test assertions in the child would not reach the parent, so each failed check sets one
        // bit of the exit status: 5 means result and uid.
        int rc = 0;
        if (UID_NewUID(UID_KIND_STUDY, uid) != UID_GENERATION_FAILED) rc |= 1;
        auto stack = takeStack();
        if (stack.size() != 2 || stack[1].first != UID_FILE_CREATE_FAILED ||
            stack[1].second != "UID Failed to create file (" + path + ") for write")
            rc |= 2;
        // The counter goes from 41 to 42 and the UID is stored before the write fails, so the
        // buffer is filled despite the failure result, while the file stays at 41.
        if (std::string(uid) != "1.2.3.4.5.4.42") rc |= 4; // the caller still has it
        // Leaves without returning to the test runner, which would otherwise run on in the child
        // and remove the shared folder.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: result, 2: stack, 4: uid";
    EXPECT_EQ(readText(path), site("STUDY 41\n"));
    EXPECT_EQ(filesInDir(), 1u) << "temporary file left behind";
}

} // namespace
