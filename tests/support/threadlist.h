// The threads of the test program's own process: its entry (testmain.cpp) waits for them.
#pragma once

#include <windows.h>

#include <vector>

namespace testutil {

// Ids of every thread of this process except the calling one.
std::vector<DWORD> OtherThreadsOfThisProcess();

// Waits until no other thread of this process is left, at most limitMs in all; returns the
// ids of those still running then (empty when every one ended).
std::vector<DWORD> WaitForOtherThreads(DWORD limitMs);

}  // namespace testutil
