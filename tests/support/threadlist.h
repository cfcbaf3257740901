// The threads of the test program's own process: its entry (testmain.cpp) waits for them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testutil {

// Ids of every thread of this process except the calling one.
std::vector<DWORD> OtherThreadsOfThisProcess();

// True for a thread the program started itself (in its own code, or through the C
// runtime as std::thread does), not one of the system's own (RPC, thread pool ...).
bool StartedByTheProgram(DWORD id);

// Waits until no other thread that the program started is left, at most limitMs in all;
// returns the ids of those still running then (empty when every one ended).
std::vector<DWORD> WaitForProgramThreads(DWORD limitMs);

// "0x<id> started in <module>+0x<offset> "<name>"", as much of it as the system tells.
std::string DescribeThread(DWORD id);

}  // namespace testutil
