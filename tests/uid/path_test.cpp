// UIDFILE is read once per process, so these cases have a program of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "uid/uid.h"
#include "uidtest_util.h"

namespace fs = std::filesystem;

namespace {

TEST(UidPath, UnsetVariableThenALinkedFileIsUpdatedThroughTheLink) {
    unsetenv("UIDFILE");
    char uid[UID_NEW_UID_SIZE] = "untouched";
    EXPECT_EQ(UID_NewUID(UID_KIND_STUDY, uid), UID_GENERATION_FAILED);
    auto stack = uidtest::takeStack();
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[1].first, UID_NO_UIDFILE);
    EXPECT_EQ(stack[1].second, "UID No environment variable (UIDFILE) defined");
    EXPECT_STREQ(uid, "untouched");

    // An unset variable is not remembered: setting it later works.
    const fs::path dir = fs::temp_directory_path() / ("uid_path_" + std::to_string(getpid()));
    fs::create_directories(dir / "real");
    uidtest::writeText((dir / "real" / "site").string(), "ROOT 9\nDEVICE 1\nSERIAL 2\n");
    fs::create_symlink(dir / "real" / "site", dir / "link");
    setenv("UIDFILE", (dir / "link").c_str(), 1);
    ASSERT_EQ(UID_NewUID(UID_KIND_PATIENT, uid), UID_NORMAL);
    EXPECT_STREQ(uid, "9.1.2.2.1");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    ASSERT_EQ(UID_NewUID(UID_KIND_PATIENT, uid), UID_NORMAL);
    EXPECT_STREQ(uid, "9.1.2.2.2");

    // Later changes of the variable are not seen.
    setenv("UIDFILE", (dir / "elsewhere").c_str(), 1);
    ASSERT_EQ(UID_NewUID(UID_KIND_PATIENT, uid), UID_NORMAL);
    EXPECT_STREQ(uid, "9.1.2.2.3");
    fs::remove_all(dir);
}

} // namespace
