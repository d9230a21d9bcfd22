// Nothing in this program calls THR_Init.
#include <gtest/gtest.h>

#include <thread>

#include "thr/vktthread.h"

namespace {

TEST(ThrUninitialized, LocksSucceedWithoutExcluding) {
    EXPECT_EQ(THR_ObtainMutex(6), THR_NORMAL);
    EXPECT_EQ(THR_ReleaseMutex(6), THR_NORMAL);
    // A second thread is not held up by a lock this thread took.
    EXPECT_EQ(THR_ObtainMutex(8), THR_NORMAL);
    CONDITION other = 0;
    std::thread([&] { other = THR_ObtainMutex(8); }).join();
    EXPECT_EQ(other, THR_NORMAL);
    EXPECT_EQ(THR_ReleaseMutex(8), THR_NORMAL);
}

TEST(ThrUninitialized, ShutdownBeforeInitIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(THR_Shutdown(), THR_NOT_INITIALIZED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Threads not initialized in call to THR_Shutdown\n");
}

} // namespace
