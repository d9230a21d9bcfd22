#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "thr/vktthread.h"

namespace {

// Lock files go to a private folder of this test run.
class ThrMutex : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = std::filesystem::temp_directory_path() / ("thr_test_" + std::to_string(getpid()));
        std::filesystem::create_directory(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }
    static std::filesystem::path dir;
};
std::filesystem::path ThrMutex::dir;

// A counter updated in separate read and write steps, with a yield between
// them, plus a flag that shows two holders at once.
struct Shared {
    volatile int counter;
    volatile int inside;
    volatile int overlaps;
};

void hammer(Shared* s, int index, int rounds) {
    for (int i = 0; i < rounds; i++) {
        THR_ObtainMutex(index);
        if (s->inside) s->overlaps = s->overlaps + 1;
        s->inside = 1;
        int v = s->counter;
        sched_yield();
        s->counter = v + 1;
        s->inside = 0;
        THR_ReleaseMutex(index);
    }
}

TEST_F(ThrMutex, InitTwiceAndNamedFiles) {
    EXPECT_EQ(THR_Init(), THR_NORMAL);
    EXPECT_EQ(THR_Init(), THR_NORMAL);
    for (int i : {0, 6, 49}) {
        struct stat st {};
        const std::string path = (dir / ("VKT-MUTEX-" + std::to_string(i))).string();
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(ThrMutex, ThreadsAreSerialised) {
    THR_Init();
    Shared s{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(hammer, &s, 3, 2000);
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(s.counter, 8000);
    EXPECT_EQ(s.overlaps, 0);
}

TEST_F(ThrMutex, RecursiveForOwnerAndFreedByOutermostRelease) {
    THR_Init();
    EXPECT_EQ(THR_ObtainMutex(6), THR_NORMAL);
    EXPECT_EQ(THR_ObtainMutex(6), THR_NORMAL); // would deadlock if not recursive
    EXPECT_EQ(THR_ReleaseMutex(6), THR_NORMAL);
    Shared s{};
    // Still held once: the other thread's rounds wait for the last release.
    std::thread other(hammer, &s, 6, 1);
    s.counter = 100;
    EXPECT_EQ(THR_ReleaseMutex(6), THR_NORMAL);
    other.join();
    EXPECT_EQ(s.counter, 101);
}

Shared* mapShared(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(Shared)) != 0) return nullptr;
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<Shared*>(p);
}

// The processes started below run this program again with LD_THR_SHARED
// set: they hammer the shared counter and exit before any test runs.
[[maybe_unused]] const bool childRun = [] {
    const char* shared = getenv("LD_THR_SHARED");
    if (shared == nullptr) return false;
    Shared* s = THR_Init() == THR_NORMAL ? mapShared(shared) : nullptr;
    if (s == nullptr) _exit(2);
    hammer(s, 4, 2000);
    _exit(0);
}();

// Separate programs, each with its own THR_Init, exclude each other.
TEST_F(ThrMutex, ProcessesAreSerialised) {
    THR_Init();
    const std::string path = (dir / "shared").string();
    Shared* s = mapShared(path);
    ASSERT_NE(s, nullptr);
    *s = Shared{};
    std::vector<pid_t> children;
    for (int c = 0; c < 2; c++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("LD_THR_SHARED", path.c_str(), 1);
            execl("/proc/self/exe", "thr_child", nullptr);
            _exit(127);
        }
        children.push_back(pid);
    }
    hammer(s, 4, 2000);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(s->counter, 6000);
    EXPECT_EQ(s->overlaps, 0);
    munmap(s, sizeof(Shared));
}

} // namespace
