// The threads of the test program's own process.
#include "threadlist.h"

#include <tlhelp32.h>

namespace testutil {

std::vector<DWORD> OtherThreadsOfThisProcess()
{
    std::vector<DWORD> ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self) ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snap);
    return ids;
}

std::vector<DWORD> WaitForOtherThreads(DWORD limitMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        std::vector<DWORD> ids = OtherThreadsOfThisProcess();
        const DWORD spent = GetTickCount() - start;
        if (ids.empty() || spent >= limitMs) return ids;
        for (DWORD id : ids) {
            HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
            if (!thread) continue;  // already gone
            const DWORD now = GetTickCount() - start;
            WaitForSingleObject(thread, now < limitMs ? limitMs - now : 0);
            CloseHandle(thread);
        }
    }
}

}  // namespace testutil
