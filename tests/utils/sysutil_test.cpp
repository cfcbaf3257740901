// Windows version names and the WOW64 check.
#include "sysutil.h"

#include <gtest/gtest.h>

TEST(SysUtilTest, VersionTable)
{
    struct Case {
        DWORD major, minor;
        const wchar_t* name;
    } cases[] = {
        {5, 0, L"Windows 2000"}, {5, 1, L"Windows XP"}, {5, 2, L"Windows 2003"}, {6, 0, L"Windows Vista"},
        {6, 1, L"Windows 7"}, {6, 2, L"Windows 8"}, {6, 3, L"Windows 8.1"}, {10, 0, L"Windows 10"},
        {6, 4, L"Unknown"}, {10, 1, L"Unknown"}, {4, 0, L"Unknown"}, {0, 0, L"Unknown"}, {11, 0, L"Unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(OsNameFromVersion(c.major, c.minor), c.name) << c.major << "." << c.minor;
}

TEST(SysUtilTest, OsNameMatchesTheSystemsOwnVersion)
{
    // RtlGetVersion is not shimmed, so it reports what the process environment block holds.
    typedef LONG(WINAPI * RtlGetVersionFn)(OSVERSIONINFOW*);
    auto rtlGetVersion =
        reinterpret_cast<RtlGetVersionFn>(GetProcAddress(GetModuleHandleW(L"ntdll"), "RtlGetVersion"));
    ASSERT_NE(rtlGetVersion, nullptr);
    OSVERSIONINFOW info = {sizeof(info)};
    ASSERT_EQ(rtlGetVersion(&info), 0);
    EXPECT_EQ(GetOsName(), OsNameFromVersion(info.dwMajorVersion, info.dwMinorVersion));
}

TEST(SysUtilTest, Wow64AgreesWithTheSystem)
{
    BOOL expected = FALSE;
    typedef BOOL(WINAPI * Fn)(HANDLE, PBOOL);
    auto fn = reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleW(L"kernel32"), "IsWow64Process"));
    if (fn) fn(GetCurrentProcess(), &expected);
    EXPECT_EQ(IsWow64(), expected);
    // a 32-bit process sees a 64-bit system through the native system information
    SYSTEM_INFO native;
    GetNativeSystemInfo(&native);
    EXPECT_EQ(IsWow64() != FALSE, native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64);
}
