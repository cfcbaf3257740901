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

// Runs in the process's exit, after main returned: a thread the program started that is
// still running there fails the program.
void FailIfProgramThreadsRun()
{
    size_t left = 0;
    for (DWORD id : testutil::OtherThreadsOfThisProcess())
        if (testutil::StartedByTheProgram(id)) ++left;
    if (left == 0) return;
    std::fprintf(stderr, "test program: %u thread(s) of its own running at exit\n", static_cast<unsigned>(left));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
}

const int g_checkAtExit = std::atexit(FailIfProgramThreadsRun);

}  // namespace

// gtest's per-thread state is touched by the test thread and by a worker (a trace and an
// assertion in each), as the engine and page tests do.
TEST(TestMainTest, ThreadsThatTouchedGtestEndBeforeTheProcess)
{
    ASSERT_EQ(g_checkAtExit, 0);
    SCOPED_TRACE("test thread");
    std::thread worker([] {
        SCOPED_TRACE("worker");
        EXPECT_EQ(2, 1 + 1);
    });
    worker.join();
}

DWORD WINAPI WaitForRelease(void* release)
{
    WaitForSingleObject(release, INFINITE);
    return 0;
}

struct Started {
    HANDLE started, release;
    DWORD id;
};

DWORD WINAPI PoolWork(void* param)
{
    Started* s = static_cast<Started*>(param);
    s->id = GetCurrentThreadId();
    SetEvent(s->started);
    WaitForSingleObject(s->release, INFINITE);
    return 0;
}

// The program's own threads (CreateThread in its code, std::thread) are told from the
// system's (a thread-pool worker), and one that does not end is named when the limit is
// reached instead of being waited for without end.
TEST(ThreadListTest, ProgramThreadsAreToldFromTheSystemsAndNamedWhenLeft)
{
    Started s = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), 0};
    ASSERT_TRUE(s.started && s.release);
    DWORD own = 0;
    HANDLE ownThread = CreateThread(nullptr, 0, &WaitForRelease, s.release, 0, &own);
    ASSERT_NE(ownThread, nullptr);
    HANDLE stdStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD ofStd = 0;
    std::thread viaRuntime([&] {
        ofStd = GetCurrentThreadId();
        SetEvent(stdStarted);
        WaitForSingleObject(s.release, INFINITE);
    });
    ASSERT_TRUE(QueueUserWorkItem(&PoolWork, &s, WT_EXECUTEDEFAULT));
    WaitForSingleObject(stdStarted, INFINITE);
    WaitForSingleObject(s.started, INFINITE);

    EXPECT_TRUE(testutil::StartedByTheProgram(own));
    EXPECT_TRUE(testutil::StartedByTheProgram(ofStd));
    EXPECT_FALSE(testutil::StartedByTheProgram(s.id)) << testutil::DescribeThread(s.id);
    std::vector<DWORD> left = testutil::WaitForProgramThreads(0);
    for (DWORD id : {own, ofStd}) EXPECT_NE(std::find(left.begin(), left.end(), id), left.end()) << id;
    EXPECT_EQ(std::find(left.begin(), left.end(), s.id), left.end());
    EXPECT_NE(testutil::DescribeThread(own).find("threadlist_tests.exe+0x"), std::string::npos)
        << testutil::DescribeThread(own);

    SetEvent(s.release);
    viaRuntime.join();
    WaitForSingleObject(ownThread, INFINITE);
    CloseHandle(ownThread);
    CloseHandle(stdStarted);
    CloseHandle(s.started);
    CloseHandle(s.release);
}
