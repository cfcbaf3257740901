// The entry of every test program. The tests run on a thread of their own, and the process
// ends only after the threads they left have ended: gtest keeps, for each thread that
// touched its per-thread state, a helper thread that waits for that thread's end, so the
// helper of a program's main thread would still be running when the process exits. Under
// Wine a process that exits while other threads still run can die by a signal in Wine's
// own exit path (the threads killed at exit race the exit itself), after every test passed.
#include "threadlist.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <process.h>

namespace {

struct Run {
    int argc;
    char** argv;
    int result;
};

unsigned __stdcall RunTests(void* param)
{
    Run* run = static_cast<Run*>(param);
    testing::InitGoogleTest(&run->argc, run->argv);
    run->result = RUN_ALL_TESTS();
    return 0;
}

// Threads of the program's own that outlive the tests by this much (a thread a test
// leaked) are named and left to the exit. The system's own threads (Wine's RPC server
// thread of a program that used COM, for one) are not waited for: they never end.
const DWORD kThreadEndLimitMs = 10000;

}  // namespace

int main(int argc, char** argv)
{
    Run run = {argc, argv, 1};
    HANDLE runner = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &RunTests, &run, 0, nullptr));
    if (!runner) {
        std::fprintf(stderr, "test program: no thread for the tests (error %lu)\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(runner, INFINITE);
    CloseHandle(runner);
    std::vector<DWORD> left = testutil::WaitForProgramThreads(kThreadEndLimitMs);
    if (!left.empty()) {
        std::fprintf(stderr, "test program: WARNING: %u thread(s) still running at exit:",
                     static_cast<unsigned>(left.size()));
        for (DWORD id : left) std::fprintf(stderr, " %s;", testutil::DescribeThread(id).c_str());
        std::fprintf(stderr, "\n");
    }
    std::fflush(stdout);
    return run.result;
}
