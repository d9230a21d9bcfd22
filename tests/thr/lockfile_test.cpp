/*
 * Checks in which folder openLockFile creates a lock file, and that it refuses a symbolic link
 * lying under the lock's name. The fixture makes a scratch folder per process; the tests point
 * XDG_RUNTIME_DIR into it, and placeOf() finds out where the file went.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "thr/lockfile.h"

namespace fs = std::filesystem;

namespace {

class LockFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("thr_lockfile_" + std::to_string(getpid()));
        fs::create_directory(base);
        // This folder is per user, not per test run, so TearDown leaves it in place.
        fallback = "/tmp/vkt-mutex-" + std::to_string(getuid());
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(base);
    }
    // Opens a uniquely named lock file and says in which folder it appeared.
    std::string placeOf(const std::string& name) {
        int fd = thr_prv::openLockFile(name.c_str());
        if (fd < 0) return "none";
        thr_prv::closeLockFile(fd);
        for (const fs::path& d : {base / "private", fallback})
            if (fs::exists(d / name)) {
                // The cases of a test reuse one name, so a file left here would be mistaken for
                // the result of the next case.
                fs::remove(d / name);
                return d.string();
            }
        return "elsewhere";
    }
    fs::path base;
    fs::path fallback;
};

TEST_F(LockFolder, OnlyAPrivateRuntimeFolderIsTrusted) {
    fs::create_directory(base / "private");
    // create_directory applies the umask, so the mode is set explicitly.
    chmod((base / "private").c_str(), 0700);
    fs::create_directory(base / "open");
    chmod((base / "open").c_str(), 0777);
    // The link leads to the very folder that the first case accepts, so a refusal can only come
    // from the link itself.
    fs::create_directory_symlink(base / "private", base / "link");
    const struct {
        const char* xdg; // relative to base; null: unset
        bool privateUsed;
    } cases[] = {{"private", true}, {"open", false}, {"link", false}, {nullptr, false}};
    for (const auto& tc : cases) {
        if (tc.xdg != nullptr)
            setenv("XDG_RUNTIME_DIR", (base / tc.xdg).c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        const std::string name = "LD-TEST-" + std::to_string(getpid());
        EXPECT_EQ(placeOf(name), tc.privateUsed ? (base / "private").string() : fallback.string())
            << (tc.xdg ? tc.xdg : "(unset)");
    }
    // lstat does not follow links, so a link in place of the folder would fail the directory
    // check.
    struct stat st {};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LockFolder, PlantedLinkIsNotFollowed) {
    fs::create_directory(base / "private");
    chmod((base / "private").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (base / "private").c_str(), 1);
    // The target does not exist: an open that followed the link and created the file would make
    // "victim" appear.
    fs::create_symlink(base / "victim", base / "private" / "VKT-MUTEX-7");
    EXPECT_EQ(thr_prv::openLockFile("VKT-MUTEX-7"), -1);
    EXPECT_FALSE(fs::exists(base / "victim"));
}

} // namespace
