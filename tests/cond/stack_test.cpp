/*
 * Pins down what the COND_ condition stack does at its edges: order of removal, overflow, text cut
 * to a limit or a buffer, dump format, callback and pushes from several threads. The stack and its
 * callback are shared by the whole process, so the fixture resets both around each test. Tests
 * push entries and read them back through small helpers, of which writeToString() empties the
 * stack while topText() and stackDepth() leave it alone. The callbacks take no context argument,
 * so the lambdas capture nothing and collect their results in static variables that must be reset
 * before use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cond/condition.h"
#include "thr/vktthread.h"

namespace {

class CondStack : public ::testing::Test {
  protected:
    // A non-zero argument clears the whole stack and a null callback removes the one in place, so
    // a test starts clean whatever ran before it.
    void SetUp() override {
        COND_PopCondition(1);
        COND_EstablishCallback(nullptr);
    }
    // The same reset afterwards keeps a callback from outliving its test when an assertion ends
    // that test early.
    void TearDown() override { SetUp(); }
};

// The buffer is filled with 'x', so the returned string ends where COND_TopCondition() put its
// terminator. The size must be at least 1.
std::string topText(CONDITION* cond = nullptr, size_t size = 1024) {
    std::vector<char> buf(size, 'x');
    CONDITION c;
    COND_TopCondition(&c, buf.data(), size);
    if (cond != nullptr) *cond = c;
    return std::string(buf.data());
}

std::string writeToString() {
    char* data = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&data, &len);
    COND_WriteConditions(f);
    // open_memstream() guarantees the pointer and length only after a flush or close, so the
    // stream is closed before they are read. The buffer is then ours to free.
    fclose(f);
    std::string out(data, len);
    free(data);
    return out;
}

int stackDepth() {
    static int n;
    n = 0;
    // The comma expression counts the entry and returns 1, as a return of 0 would end the walk
    // after the first entry.
    COND_ExtractConditions([](CONDITION, const char*) { return ++n, 1; });
    return n;
}

TEST_F(CondStack, PopOfEmptyAndOfSingleEntryLeavesItEmpty) {
    EXPECT_EQ(COND_PopCondition(0), COND_NORMAL);
    EXPECT_EQ(stackDepth(), 0);
    EXPECT_EQ(COND_PushCondition(0x00020092, "one"), 0x00020092u);
    // A pop returns the code of the entry it removes, and COND_NORMAL when there was none.
    EXPECT_EQ(COND_PopCondition(0), 0x00020092u);
    EXPECT_EQ(stackDepth(), 0);
    CONDITION c = 0;
    EXPECT_EQ(topText(&c), "");
    EXPECT_EQ(c, COND_NORMAL);
}

TEST_F(CondStack, PopTakesNewestFirstAndNonZeroFlagClearsAll) {
    COND_PushCondition(0x00010012, "a");
    COND_PushCondition(0x00020012, "b");
    COND_PushCondition(0x00030012, "c");
    EXPECT_EQ(COND_PopCondition(0), 0x00030012u);
    EXPECT_EQ(topText(), "b");
    // Clearing everything still returns the code of the newest entry, here "b", though "a" goes
    // with it.
    EXPECT_EQ(COND_PopCondition(1), 0x00020012u);
    EXPECT_EQ(stackDepth(), 0);
}

TEST_F(CondStack, NinetyNinthPushDumpsAndKeepsOnlyTheOldestEntry) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 99; i++)
        COND_PushCondition(0x00010002u + (i << 16), "push %d", i);
    std::string err = testing::internal::GetCapturedStderr();

    std::string expected;
    char line[64];
    // The dump runs oldest first and includes the push that overflows. For i = 98 the code is
    // 0x00010002 + (0x62 << 16) = 0x00630002, printed as "  630002 push 98".
    for (int i = 0; i < 99; i++) {
        snprintf(line, sizeof line, "%8x push %d\n", 0x00010002u + (i << 16), i);
        expected += line;
    }
    expected += "CONDITION Stack overflow\n";
    EXPECT_EQ(err, expected);

    CONDITION c = 0;
    EXPECT_EQ(topText(&c), "push 0");
    EXPECT_EQ(c, 0x00010002u);
    EXPECT_EQ(stackDepth(), 1);
    COND_PopCondition(0);
    EXPECT_EQ(stackDepth(), 0);
}

// The other side of the limit: 98 entries fit without any output, and one more sets off the dump
// tested above.
TEST_F(CondStack, NinetyEightPushesDoNotOverflow) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 98; i++)
        COND_PushCondition(0x00010002, "p");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stackDepth(), 98);
}

TEST_F(CondStack, LongTextIsCutTo256CharactersEverywhere) {
    const std::string longText(300, 'L');
    COND_PushCondition(0x00040012, "%s", longText.c_str());
    EXPECT_EQ(topText(nullptr, 1024), longText.substr(0, 256));
    char copy[1024];
    COND_CopyText(copy, sizeof copy);
    // The newline is added after the cut, so the copied text is 257 characters long. The dump line
    // below has 9 more in front, for the padded code and a space.
    EXPECT_EQ(std::string(copy), longText.substr(0, 256) + "\n");
    EXPECT_EQ(writeToString(), "   40012 " + longText.substr(0, 256) + "\n");
}

TEST_F(CondStack, TopConditionRespectsBufferSize) {
    // The size includes the terminator: 4 leaves room for "abc", 6 holds "abcde" exactly, and 1
    // gives an empty text while the code is still returned whole.
    const struct {
        size_t size;
        const char* text;
    } cases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {6, "abcde"}, {7, "abcde"}};
    COND_PushCondition(0x00050012, "abcde");
    for (const auto& tc : cases) {
        CONDITION c = 0;
        // One byte more than the function is told about; its 'x' must survive.
        std::vector<char> buf(tc.size + 1, 'x');
        EXPECT_EQ(COND_TopCondition(&c, buf.data(), tc.size), 0x00050012u) << tc.size;
        EXPECT_EQ(c, 0x00050012u);
        EXPECT_STREQ(buf.data(), tc.text) << tc.size;
        EXPECT_EQ(buf[tc.size], 'x') << "wrote past the buffer, size " << tc.size;
    }
}

TEST_F(CondStack, CopyTextNewestFirstWithinBufferSize) {
    COND_PushCondition(0x00010012, "a");
    COND_PushCondition(0x00010012, "bb");
    COND_PushCondition(0x00010012, "ccc");
    // An entry needs room for at least one character, a newline and the terminator, so size 2
    // gives nothing. At size 6, "ccc\n" leaves 2 bytes and "bb" is left out; at size 7 it leaves
    // 3, enough for "b\n".
    const struct {
        size_t size;
        const char* text;
    } cases[] = {{1, ""},      {2, ""},         {3, "c\n"},
                 {6, "ccc\n"}, {7, "ccc\nb\n"}, {100, "ccc\nbb\na\n"}};
    for (const auto& tc : cases) {
        std::vector<char> buf(tc.size + 1, 'x');
        COND_CopyText(buf.data(), tc.size);
        EXPECT_STREQ(buf.data(), tc.text) << tc.size;
        EXPECT_EQ(buf[tc.size], 'x') << "wrote past the buffer, size " << tc.size;
    }
    EXPECT_EQ(stackDepth(), 3);
}

TEST_F(CondStack, ExtractVisitsTopDownAndStopsOnZero) {
    COND_PushCondition(0x00010012, "first");
    COND_PushCondition(0x00020012, "second");
    static std::vector<std::string> seen;
    seen.clear();
    // Returning 0 stops the walk after the newest entry; the second walk returns 1 and reaches
    // both.
    COND_ExtractConditions([](CONDITION, const char* t) { return seen.push_back(t), 0; });
    EXPECT_EQ(seen, std::vector<std::string>{"second"});
    seen.clear();
    EXPECT_EQ(COND_ExtractConditions([](CONDITION, const char* t) { return seen.push_back(t), 1; }),
              COND_NORMAL);
    EXPECT_EQ(seen, (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(stackDepth(), 2);
}

TEST_F(CondStack, NullFormatAndUnknownMessageRecordFixedText) {
    // The first entry with a matching code wins, so "shadowed" is not found. The null message ends
    // the table.
    static constexpr COND_MessageEntry table[] = {
        {0x00020012, "known %s"}, {0x00020012, "shadowed"}, {0, nullptr}};
    EXPECT_STREQ(COND_LookupMessage(table, 0x00020012), "known %s");
    EXPECT_EQ(COND_LookupMessage(table, 0x00030012), nullptr);

    // The failed lookup passes a null format, which is recorded as a fixed text and the extra
    // argument dropped.
    COND_PushCondition(0x00030012, COND_LookupMessage(table, 0x00030012), "ignored");
    EXPECT_EQ(topText(), "NULL Control string passedto PushCondition");
}

TEST_F(CondStack, DumpLineFormatAndEmptiesStack) {
    COND_PushCondition(0x00070092, "DCM text %d", 7);
    COND_PushCondition(0x12345678, "second");
    // Codes are right-aligned in eight columns, so five digits get three spaces in front and eight
    // digits get none.
    EXPECT_EQ(writeToString(), "   70092 DCM text 7\n12345678 second\n");
    EXPECT_EQ(stackDepth(), 0);

    COND_PushCondition(0x00070092, "again");
    testing::internal::CaptureStderr();
    COND_DumpConditions();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "   70092 again\n");
    EXPECT_EQ(stackDepth(), 0);
}

TEST_F(CondStack, CallbackSeesEveryPushUntilRemoved) {
    static std::vector<std::pair<CONDITION, std::string>> seen;
    seen.clear();
    COND_EstablishCallback([](CONDITION c, const char* t) { seen.emplace_back(c, t); });
    // The callback receives the formatted text, not the format string.
    COND_PushCondition(0x00020012, "x=%d", 3);
    COND_EstablishCallback(nullptr);
    COND_PushCondition(0x00030012, "not seen");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 0x00020012u);
    EXPECT_EQ(seen[0].second, "x=3");
}

// With the mutexes in place, pushes from several threads all land intact.
TEST_F(CondStack, ConcurrentPushesAreNotLost) {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char dir[] = "/tmp/cond_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set before THR_Init() and before any thread starts, since setenv() must not run while
    // another thread reads the environment.
    setenv("XDG_RUNTIME_DIR", dir, 1);
    THR_Init();
    std::vector<std::thread> threads;
    // Four threads with 20 pushes each make 80 entries, below the 98 that fit, so no overflow can
    // discard any. Each thread takes its own copy of t because the loop goes on changing it.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 20; i++)
                COND_PushCondition(0x00010012, "thread %d push %d", t, i);
        });
    for (auto& th : threads)
        th.join();
    static int valid;
    valid = 0;
    COND_ExtractConditions([](CONDITION c, const char* t) {
        int a, b;
        // sscanf() returns 2 only when both numbers are read, so an entry with a damaged text is
        // not counted.
        if (c == 0x00010012 && sscanf(t, "thread %d push %d", &a, &b) == 2) valid++;
        return 1;
    });
    EXPECT_EQ(valid, 80);
    std::filesystem::remove_all(dir);
}

} // namespace
