// Names made from what a sender chose, and where a received file goes: never
// outside the folder, never over another file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "apps/lookup_desk/receiver/store_path.h"
#include "support/process.h"

using receiver::Placement;

namespace {

TEST(ReceiverNames, UidsThatCannotNameAFileAreRefused) {
    // An empty name means refused. The explicit length 6 keeps the trailing NUL in the string,
    // which a plain literal would lose; that NUL, like a trailing space, is padding and is
    // dropped. A space in the middle is refused, and so is a 65th character, where 64 still pass.
    struct Case {
        std::string uid, name;
    } cases[] = {
        {"1.2.840.10008", "1.2.840.10008"},
        {std::string("1.2.3\0", 6), "1.2.3"},
        {"1.2.3 ", "1.2.3"},
        {std::string(64, '1'), std::string(64, '1')},
        {std::string(65, '1'), ""},
        {"", ""},
        {"../../etc", ""},
        {"1.2/3", ""},
        {"..", ""},
        {".1.2", ""},
        {"1.2.", ""},
        {"1..2", ""},
        {"1.2.3a", ""},
        {"1.2 .3", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(receiver::uidName(c.uid), c.name) << c.uid;
}

// Unlike a UID, a patient ID is never refused: what cannot stand in a folder name is escaped byte
// by byte as % and two hex digits. In "../../etc" the leading dot becomes %2E and both slashes
// %2F, while the later dots stay, giving "%2E.%2F..%2Fetc". The two UTF-8 bytes C3 A9 give two
// escapes.
TEST(ReceiverNames, PatientIdsBecomeOneSafeFolderName) {
    struct Case {
        std::string id, name;
    } cases[] = {
        {"PAT-01_a.b", "PAT-01_a.b"},
        {"P1  ", "P1"},
        {"", "unknown"},
        {"   ", "unknown"},
        {"../../etc", "%2E.%2F..%2Fetc"},
        {"..", "%2E."},
        {".hidden", "%2Ehidden"},
        {"-rf", "%2Drf"},
        {"A/B", "A%2FB"},
        {"A%2FB", "A%252FB"}, // stays apart from "A/B"
        {"a\\b c", "a%5Cb%20c"},
        {"\xC3\xA9", "%C3%A9"},
        {"unknown", "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(receiver::patientFolderName(c.id), c.name) << c.id;
}

class ReceiverPlacement : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ldtest::makeTempDir("receiver-place");
        // The store sits one level below the temporary directory, which leaves room for a
        // directory outside it that links can point to.
        folder_ = dir_ + "/store";
        ::mkdir(folder_.c_str(), 0700);
    }
    // A file to place, beside the folder as the service layer leaves it.
    std::string incoming(const std::string& bytes) {
        // The counter gives each file a name of its own, so a second one never overwrites one that
        // a failed placement left behind.
        std::string path = folder_ + "/.incoming." + std::to_string(++n_);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed on.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string contents(const std::string& path) { return ldtest::readFile(path); }
    static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    std::string dir_, folder_;
    int n_ = 0;
};

TEST_F(ReceiverPlacement, SameBytesAreADuplicateAndOtherBytesGoBeside) {
    // Has no extension, because a number for further copies goes between the UID and ".dcm".
    const std::string at = folder_ + "/P1/1.2/1.2.3";
    std::string first = incoming("first");
    Placement p = receiver::placeInstance(folder_, first.c_str(), "P1", "1.2", "1.2.3");
    EXPECT_EQ(p.kind, Placement::Kind::stored);
    EXPECT_EQ(p.path, at + ".dcm");
    // The incoming file is gone after a placement that stored it, and likewise after one that
    // found a duplicate.
    EXPECT_FALSE(exists(first));

    std::string again = incoming("first");
    p = receiver::placeInstance(folder_, again.c_str(), "P1", "1.2", "1.2.3");
    EXPECT_EQ(p.kind, Placement::Kind::duplicate);
    EXPECT_EQ(p.path, at + ".dcm");
    EXPECT_FALSE(exists(again));

    // "second" differs from the stored bytes and becomes -2. "third!" has the same length as
    // "second", so size alone cannot tell them apart, and it becomes -3. "first" matches the
    // original and adds no file.
    for (const char* bytes : {"second", "third!", "first"}) {
        std::string other = incoming(bytes);
        p = receiver::placeInstance(folder_, other.c_str(), "P1", "1.2", "1.2.3");
        EXPECT_FALSE(exists(other)) << bytes;
    }
    EXPECT_EQ(contents(at + ".dcm"), "first");
    EXPECT_EQ(contents(at + "-2.dcm"), "second");
    EXPECT_EQ(contents(at + "-3.dcm"), "third!");
    EXPECT_FALSE(exists(at + "-4.dcm"));
    // The last was a duplicate of the first copy.
    EXPECT_EQ(p.kind, Placement::Kind::duplicate);
    struct stat st {};
    ASSERT_EQ(::stat((folder_ + "/P1").c_str(), &st), 0);
    // The mask removes the file type bits; the patient folder, made by the placement, is open to
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ReceiverPlacement, FoldersThatAreLinksOrNotThereFailAndKeepTheFile) {
    // A patient folder that is a link elsewhere is not followed.
    std::string elsewhere = dir_ + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    // The link leads to a real, writable directory, so following it would succeed; the failure can
    // only come from refusing the link.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (folder_ + "/P1").c_str()), 0);
    std::string file = incoming("bytes");
    Placement p = receiver::placeInstance(folder_, file.c_str(), "P1", "1.2", "1.2.3");
    EXPECT_EQ(p.kind, Placement::Kind::failed);
    EXPECT_NE(p.doing.find("creating the folder P1"), std::string::npos) << p.doing;
    EXPECT_NE(p.error, 0);
    EXPECT_TRUE(exists(file)); // the caller removes it
    EXPECT_FALSE(exists(elsewhere + "/1.2"));

    // So is a study folder.
    ::mkdir((folder_ + "/P2").c_str(), 0700);
    // Here the patient folder is real and only the level below is a link. The same incoming file
    // serves again, since the failed placement left it in place.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (folder_ + "/P2/1.2").c_str()), 0);
    p = receiver::placeInstance(folder_, file.c_str(), "P2", "1.2", "1.2.3");
    EXPECT_EQ(p.kind, Placement::Kind::failed);
    // The link stands for the study folder, so a followed one would put the instance directly in
    // its target.
    EXPECT_FALSE(exists(elsewhere + "/1.2.3.dcm"));

    // The top folder must already exist: it is not created on demand as patient and study folders
    // are, and the error carries the system's errno.
    p = receiver::placeInstance(dir_ + "/missing", file.c_str(), "P1", "1.2", "1.2.3");
    EXPECT_EQ(p.kind, Placement::Kind::failed);
    EXPECT_EQ(p.error, ENOENT);
    EXPECT_TRUE(exists(file));
}

} // namespace
