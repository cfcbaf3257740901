// The threads of the test program's own process.
#include "threadlist.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

namespace testutil {

namespace {

// Matches the ntdll export looked up at run time; a result of 0 means success.
typedef LONG(WINAPI* QueryThreadFn)(HANDLE, int, void*, ULONG, ULONG*);

// Null when ntdll has no such export, so callers test the pointer before calling it.
QueryThreadFn QueryThread()
{
    return reinterpret_cast<QueryThreadFn>(GetProcAddress(GetModuleHandleW(L"ntdll"), "NtQueryInformationThread"));
}

// Where the thread started (ThreadQuerySetWin32StartAddress), or null when that is unknown.
void* StartAddress(DWORD id)
{
    void* start = nullptr;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    QueryThreadFn query = QueryThread();
    if (thread && query && query(thread, 9, &start, sizeof start, nullptr) != 0) start = nullptr;
    if (thread) CloseHandle(thread);
    return start;
}

// For code in a loaded module, the allocation base is the module's load address, which is also its
// HMODULE; that lets callers compare the result with GetModuleHandleW.
HMODULE ModuleAt(void* address)
{
    MEMORY_BASIC_INFORMATION mem = {};
    if (!address || !VirtualQuery(address, &mem, sizeof mem)) return nullptr;
    return static_cast<HMODULE>(mem.AllocationBase);
}

}  // namespace

std::vector<DWORD> OtherThreadsOfThisProcess()
{
    std::vector<DWORD> ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        // A thread snapshot covers the whole system whatever process id it is given, hence the
        // owner test.
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self) ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snap);
    return ids;
}

// A thread whose start address is unknown counts as not the program's, so WaitForProgramThreads
// does not wait for it.
bool StartedByTheProgram(DWORD id)
{
    HMODULE module = ModuleAt(StartAddress(id));
    // CreateThread in the program's own code, or _beginthreadex (std::thread) in the C runtime
    return module && (module == GetModuleHandleW(nullptr) || module == GetModuleHandleW(L"msvcrt.dll"));
}

// Lists the threads anew after each round of waits, since a thread may start another before it
// ends. With a limit of 0 it lists once and returns without waiting.
std::vector<DWORD> WaitForProgramThreads(DWORD limitMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        std::vector<DWORD> ids;
        for (DWORD id : OtherThreadsOfThisProcess())
            if (StartedByTheProgram(id)) ids.push_back(id);
        const DWORD spent = GetTickCount() - start;
        if (ids.empty() || spent >= limitMs) return ids;
        for (DWORD id : ids) {
            HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
            if (!thread) continue;  // already gone
            const DWORD now = GetTickCount() - start;
            // All waits share one limit: with limitMs 10000 and 9400 ms gone, this one gets 600.
            // Past the limit it gets 0, as the unsigned difference would wrap to a huge wait.
            WaitForSingleObject(thread, now < limitMs ? limitMs - now : 0);
            CloseHandle(thread);
        }
    }
}

std::string DescribeThread(DWORD id)
{
    char text[400];
    int used = std::snprintf(text, sizeof text, "0x%04lx", id);
    void* start = StartAddress(id);
    if (start) {
        HMODULE module = ModuleAt(start);
        char path[MAX_PATH] = "?";
        DWORD n = module ? GetModuleFileNameA(module, path, MAX_PATH) : 0;
        // Keeps the file name alone; without a module the "?" stays and the offset printed is the
        // whole address.
        const char* slash = n && n < MAX_PATH ? std::strrchr(path, '\\') : nullptr;
        used += std::snprintf(text + used, sizeof text - used, " started in %s+0x%lx", slash ? slash + 1 : path,
                              static_cast<unsigned long>(static_cast<char*>(start) - reinterpret_cast<char*>(module)));
    }
    // its name, where the system gave one (ThreadNameInformation: a UNICODE_STRING)
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    QueryThreadFn query = QueryThread();
    // The query writes the string's header and then its characters into the same block, so chars
    // gives them room.
    struct {
        USHORT length, maximum;
        wchar_t* buffer;
        wchar_t chars[64];
    } name = {};
    if (thread && query && used < static_cast<int>(sizeof text) &&
        query(thread, 38, &name, sizeof name, nullptr) == 0 && name.length && name.buffer) {
        // The length is in bytes, so 12 means 6 characters; the precision stops the print there
        // without relying on a terminator.
        std::snprintf(text + used, sizeof text - used, " \"%.*ls\"", static_cast<int>(name.length / 2), name.buffer);
    }
    if (thread) CloseHandle(thread);
    return text;
}

}  // namespace testutil
