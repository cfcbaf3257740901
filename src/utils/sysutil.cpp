// Windows version and WOW64 checks.
#include "sysutil.h"

#include <winternl.h>

// Names the running Windows and tells whether the process runs under WOW64. GetOsName reads the
// version pair from process memory and looks it up here, where both numbers must match a row
// exactly.
CString OsNameFromVersion(DWORD major, DWORD minor)
{
    static const struct {
        DWORD major, minor;
        const wchar_t* name;
    } kNames[] = {
        {5, 0, L"Windows 2000"}, {5, 1, L"Windows XP"}, {5, 2, L"Windows 2003"},
        {6, 0, L"Windows Vista"}, {6, 1, L"Windows 7"}, {6, 2, L"Windows 8"},
        {6, 3, L"Windows 8.1"}, {10, 0, L"Windows 10"},
    };
    for (const auto& row : kNames)
        if (row.major == major && row.minor == minor) return CString(row.name);
    return CString(L"Unknown");
}

CString GetOsName()
{
    // The process environment block holds the real version even where GetVersionEx is
    // shimmed for unmanifested programs (Windows 8.1 and later).
    const BYTE* peb = reinterpret_cast<const BYTE*>(NtCurrentTeb()->ProcessEnvironmentBlock);
    // These offsets belong to the 32-bit layout of the block; a 64-bit build would need different
    // ones.
    DWORD major = *reinterpret_cast<const DWORD*>(peb + 0xA4);
    DWORD minor = *reinterpret_cast<const DWORD*>(peb + 0xA8);
    return OsNameFromVersion(major, minor);
}

BOOL IsWow64()
{
    // Looked up at run time because a static import would keep the program from loading on a
    // Windows without this export.
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    IsWow64ProcessFn isWow64 =
        kernel ? reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel, "IsWow64Process")) : nullptr;
    if (!isWow64) return FALSE;
    BOOL flag = FALSE;
    // If the call fails, flag keeps its FALSE.
    isWow64(GetCurrentProcess(), &flag);
    return flag;
}
