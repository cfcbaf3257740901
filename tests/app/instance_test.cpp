// The real KorvelFactoryTool.exe beside the tests: one copy per session, the second start
// ending silently while the first keeps running, and a normal start once the first ended.
#include "guidriver.h"
#include "testutil.h"

#include <gtest/gtest.h>

namespace {

CString ToolPath()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    CString path(self);
    return path.Left(path.ReverseFind(L'\\') + 1) + L"KorvelFactoryTool.exe";
}

struct Started {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

Started Start(const CString& cwd)
{
    Started s;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    CString cmd = L"\"" + ToolPath() + L"\"";
    if (CreateProcessW(nullptr, const_cast<LPWSTR>(cmd.GetString()), nullptr, nullptr, FALSE, 0,
                       nullptr, cwd, &si, &pi)) {
        CloseHandle(pi.hThread);
        s.process = pi.hProcess;
        s.pid = pi.dwProcessId;
    }
    return s;
}

struct WindowSearch {
    DWORD pid;
    int count;
    HWND found;
};
BOOL CALLBACK CountProc(HWND wnd, LPARAM param)
{
    WindowSearch* s = reinterpret_cast<WindowSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    if (pid == s->pid && IsWindowVisible(wnd)) {
        ++s->count;
        s->found = wnd;
    }
    return TRUE;
}
WindowSearch WindowsOf(DWORD pid)
{
    WindowSearch s = {pid, 0, nullptr};
    EnumWindows(CountProc, reinterpret_cast<LPARAM>(&s));
    return s;
}

HWND MainWindowOf(DWORD pid)
{
    HWND found = nullptr;
    guidriver::PumpUntil([&] {
        HWND w = FindWindowW(nullptr, L"KorvelFactoryTool");
        DWORD owner = 0;
        if (w) GetWindowThreadProcessId(w, &owner);
        found = owner == pid ? w : nullptr;
        return found != nullptr;
    }, 30000);
    return found;
}

DWORD WaitExit(HANDLE process, DWORD ms)
{
    if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    return code;
}

TEST(SingleInstance, SecondStartEndsSilentlyWhileTheFirstRuns)
{
    testutil::TempDir dir;
    Started first = Start(dir.path());
    ASSERT_NE(nullptr, first.process);
    HWND main = MainWindowOf(first.pid);
    ASSERT_NE(nullptr, main) << "the first copy shows its window";

    Started second = Start(dir.path());
    ASSERT_NE(nullptr, second.process);
    EXPECT_EQ(0u, WaitExit(second.process, 30000));
    EXPECT_EQ(0, WindowsOf(second.pid).count);
    CloseHandle(second.process);

    EXPECT_EQ(STILL_ACTIVE, WaitExit(first.process, 0));
    EXPECT_TRUE(IsWindowVisible(main));

    // closed like an operator does (no burn: no question)
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, WaitExit(first.process, 30000));
    CloseHandle(first.process);

    // the marker went with the process: a new start runs normally
    Started third = Start(dir.path());
    ASSERT_NE(nullptr, third.process);
    HWND again = MainWindowOf(third.pid);
    EXPECT_NE(nullptr, again);
    if (again) PostMessageW(again, WM_CLOSE, 0, 0);
    if (WaitExit(third.process, 30000) == STILL_ACTIVE) TerminateProcess(third.process, 1);
    CloseHandle(third.process);
    // it ran in its start folder: the run log and nothing outside it
    EXPECT_TRUE(GetFileAttributesW(dir / L"log\\run.log") != INVALID_FILE_ATTRIBUTES);
}

}  // namespace
