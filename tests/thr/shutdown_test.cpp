// Shutdown is final for the process, so it has a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "thr/vktthread.h"

namespace {

TEST(ThrShutdown, LaterLocksExcludeNothingAndInitDoesNotReopen) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("thr_shut_" + std::to_string(getpid()));
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ASSERT_EQ(THR_Init(), THR_NORMAL);
    EXPECT_EQ(THR_Shutdown(), THR_NORMAL);
    // The folder is emptied and made again with the same permissions, so a file found in it later
    // can only come from the second THR_Init.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    EXPECT_EQ(THR_Init(), THR_NORMAL);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "THR_Init after THR_Shutdown reopened files";
    EXPECT_EQ(THR_ObtainMutex(5), THR_NORMAL);
    CONDITION other = 0;
    // This thread still holds lock 5. If locks excluded after shutdown, the second thread would
    // block and join would not return; ending with THR_NORMAL shows that the call succeeds without
    // excluding.
    std::thread([&] { other = THR_ObtainMutex(5); }).join();
    EXPECT_EQ(other, THR_NORMAL);
    EXPECT_EQ(THR_ReleaseMutex(5), THR_NORMAL);
    std::filesystem::remove_all(dir);
}

} // namespace
