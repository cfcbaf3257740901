// A test program's process ends with no other thread of its own still running (see
// testmain.cpp): threads alive when a process exits can make Wine kill it by a signal
// after every test passed.
#include "threadlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Runs in the process's exit, after main returned: any other thread there fails the program.
void FailIfOtherThreadsRun()
{
    std::vector<DWORD> left = testutil::OtherThreadsOfThisProcess();
    if (left.empty()) return;
    std::fprintf(stderr, "test program: %u other thread(s) running at exit\n", static_cast<unsigned>(left.size()));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
}

const int g_checkAtExit = std::atexit(FailIfOtherThreadsRun);

}  // namespace

// gtest's per-thread state is touched by the test thread and by a worker (a trace and an
// assertion in each), as the engine and page tests do.
TEST(TestMainTest, ThreadsThatTouchedGtestEndBeforeTheProcess)
{
    ASSERT_EQ(g_checkAtExit, 0);
    SCOPED_TRACE("test thread");
    EXPECT_TRUE(testutil::OtherThreadsOfThisProcess().size() < 100u);
    std::thread worker([] {
        SCOPED_TRACE("worker");
        EXPECT_EQ(2, 1 + 1);
    });
    worker.join();
}

// A thread that does not end is named when the limit is reached, not waited for without end.
TEST(TestMainTest, WaitNamesAThreadThatOutlivesTheLimit)
{
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(started && release);
    DWORD id = 0;
    std::thread blocked([&] {
        id = GetCurrentThreadId();
        SetEvent(started);
        WaitForSingleObject(release, INFINITE);
    });
    WaitForSingleObject(started, INFINITE);
    std::vector<DWORD> left = testutil::WaitForOtherThreads(0);
    EXPECT_NE(std::find(left.begin(), left.end(), id), left.end());
    SetEvent(release);
    blocked.join();
    CloseHandle(started);
    CloseHandle(release);
}
