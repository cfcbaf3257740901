// The USB library seam without a usable library: DLLs are taken by full path only, a file
// that lacks a function leaves the table unusable, and every operation then fails cleanly.
#include "burnadmin.h"
#include "korvel_device.h"
#include "usbk_api.h"

#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Exercises the loading of the USB library and the code that depends on it when no usable library
// is there. The function table is shared by the whole process: a failed load or UsbKUnload leaves
// stand-by functions that fail with an error code, and UsbKInstall puts in scripted ones. Tests
// therefore set the table they need first, and the one that installs a script unloads it at the
// end. Between them they cover the path search, the table, the device layer's argument checks and
// the monitor's start.
std::wstring SystemPath(const wchar_t* name)
{
    wchar_t dir[MAX_PATH];
    GetSystemDirectoryW(dir, MAX_PATH);
    return std::wstring(dir) + L"\\" + name;
}

std::wstring ExePath()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

TEST(TrustedDll, ExecutableFolderFirstThenSystemFolder)
{
    // The running executable is the one file certain to be in its own folder, so its name proves
    // that this folder is searched.
    std::wstring exe = ExePath();
    std::wstring exeName = exe.substr(exe.find_last_of(L'\\') + 1);
    EXPECT_EQ(exe, TrustedDllPath(exeName.c_str()));
    EXPECT_EQ(SystemPath(L"version.dll"), TrustedDllPath(L"version.dll"));
}

TEST(TrustedDll, APlantedCopyInTheCurrentFolderIsNeverLoaded)
{
    testutil::TempDir dir;
    const CString planted = dir / L"korvel_planted.dll";
    ASSERT_TRUE(CopyFileW(SystemPath(L"version.dll").c_str(), planted, FALSE));
    // Declared after the temporary folder and so destroyed before it; Windows does not remove a
    // folder that is a process's current one.
    testutil::ScopedCurrentDir cwd(dir.path());
    // A control: the copy must be loadable by the ordinary search, or the refusals below would
    // prove nothing.
    HMODULE byPlainName = LoadLibraryW(L"korvel_planted.dll");
    ASSERT_NE(nullptr, byPlainName) << "the plain search would take it";
    // Released before the next checks, since a module still loaded could be found by its name
    // alone and would keep its file locked.
    FreeLibrary(byPlainName);
    EXPECT_EQ(nullptr, LoadTrustedDll(L"korvel_planted.dll"));
    EXPECT_EQ(nullptr, LoadTrustedDll(L".\\korvel_planted.dll"));  // no paths either
    EXPECT_FALSE(UsbKLoad(L"korvel_planted.dll"));
    EXPECT_FALSE(UsbKIsLoaded());
}

TEST(UsbKTable, MissingFileOrMissingFunctionLeavesTheStandBys)
{
    // The first name does not exist; the second is a real system DLL that loads but has none of
    // the USB functions.
    for (const wchar_t* name : {L"no_such_usb_library.dll", L"version.dll"}) {
        EXPECT_FALSE(UsbKLoad(name)) << name;
        EXPECT_FALSE(UsbKIsLoaded());
        const UsbKApi& k = UsbK();
        KLST_HANDLE list = nullptr;
        // Cleared so that the error read afterwards can only come from the stand-by itself.
        SetLastError(0);
        EXPECT_FALSE(k.LstK_InitEx(&list, 0, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
        KHOT_HANDLE hot = nullptr;
        EXPECT_FALSE(k.HotK_Init(&hot, nullptr));
        UINT n = 5;
        EXPECT_FALSE(k.OvlK_WaitOrCancel(nullptr, 10, &n));
    }
}

TEST(DeviceLayerWithoutLibrary, OpenFailsWithItsLogLineAndTransfersFailCleanly)
{
    UsbKUnload();
    testutil::LogCapture log;
    EXPECT_EQ(nullptr, korvel_device_open("USB\\VID_1234&PID_5678\\1"));
    // 0x7f is 127, ERROR_PROC_NOT_FOUND, so the stand-by's error reaches the log unchanged.
    EXPECT_TRUE(log.Has("An error occured getting the device list. errorCode = 0x0000007f"));

    // A zeroed record is enough: with valid arguments the call passes the argument checks and
    // stops at the stand-by's failure.
    KORVEL_DEVICE fake;
    memset(&fake, 0, sizeof fake);
    unsigned char buf[16];
    unsigned long err = 0;
    EXPECT_EQ(0u, korvel_device_read(&fake, buf, 16, 0x85, 10, &err));
    EXPECT_EQ(static_cast<unsigned long>(ERROR_PROC_NOT_FOUND), err);
    EXPECT_EQ(0u, korvel_device_write(&fake, buf, 16, 0x06, 10, &err));
    EXPECT_EQ(static_cast<unsigned long>(ERROR_PROC_NOT_FOUND), err);
}

TEST(DeviceLayerArguments, NullIdLogsNothingAndALongIdIsRefusedWhole)
{
    testutil::LogCapture log;
    EXPECT_EQ(nullptr, korvel_device_open(nullptr));
    EXPECT_TRUE(log.Lines().empty());

    // 255 characters fit the pattern; 256 would be cut into another device's id
    std::string id(256, 'A');
    EXPECT_EQ(nullptr, korvel_device_open(id.c_str()));
    EXPECT_TRUE(log.Has("Device id of 256 characters is longer than 255"));
    // The length is checked before the device list is asked for; otherwise the missing library
    // would have logged its own line.
    EXPECT_FALSE(log.Has("device list"));
    korvel_device_close(nullptr);
}

TEST(DeviceLayerArguments, BadTransferArgumentsGiveZeroAndInvalidParameter)
{
    KORVEL_DEVICE fake;
    memset(&fake, 0, sizeof fake);
    unsigned char buf[16];
    // Read and write share this signature, which lets one table drive both.
    typedef unsigned int(__cdecl * Transfer)(void*, unsigned char*, unsigned, unsigned, unsigned, unsigned long*);
    // Each row has one bad argument. Bit 0x80 of a USB endpoint address marks the IN direction, so
    // 0x85 and 0x83 can be read and 0x06 and 0x04 written, but not the other way round.
    const struct {
        const char* what;
        Transfer fn;
        void* dev;
        unsigned char* buf;
        unsigned size, ep;
    } cases[] = {
        {"read null record", korvel_device_read, nullptr, buf, 16, 0x85},
        {"read null buffer", korvel_device_read, &fake, nullptr, 16, 0x85},
        {"read zero size", korvel_device_read, &fake, buf, 0, 0x83},
        {"read from an out endpoint", korvel_device_read, &fake, buf, 16, 0x06},
        {"read from 0x04", korvel_device_read, &fake, buf, 16, 0x04},
        {"write null record", korvel_device_write, nullptr, buf, 16, 0x06},
        {"write null buffer", korvel_device_write, &fake, nullptr, 16, 0x04},
        {"write zero size", korvel_device_write, &fake, buf, 0, 0x06},
        {"write to an in endpoint", korvel_device_write, &fake, buf, 16, 0x85},
        {"write to 0x83", korvel_device_write, &fake, buf, 16, 0x83},
    };
    for (const auto& c : cases) {
        // Reset for each row, so that a code left by the row before cannot pass for this one's.
        unsigned long err = 0;
        EXPECT_EQ(0u, c.fn(c.dev, c.buf, c.size, c.ep, 10, &err)) << c.what;
        EXPECT_EQ(static_cast<unsigned long>(ERROR_INVALID_PARAMETER), err) << c.what;
        // The error pointer is optional: null must be tested before the code is stored.
        EXPECT_EQ(0u, c.fn(c.dev, c.buf, c.size, c.ep, 10, nullptr)) << c.what;  // no out-parameter
    }
}

TEST(UsbLibraryFile, ChosenByTheSystemsNameAndWow64)
{
    // libusbK.dll is expected only with WOW64 on a system other than XP, Vista and 7, which
    // includes a name not recognised. Without WOW64 even Windows 10 gets the x86 file.
    const struct { const wchar_t* os; BOOL wow64; const wchar_t* file; } cases[] = {
        {L"Windows XP", FALSE, L"libusbK_x86.dll"},   {L"Windows XP", TRUE, L"libusbK_x86.dll"},
        {L"Windows Vista", TRUE, L"libusbK_x86.dll"}, {L"Windows 7", TRUE, L"libusbK_x86.dll"},
        {L"Windows 7", FALSE, L"libusbK_x86.dll"},    {L"Windows 10", FALSE, L"libusbK_x86.dll"},
        {L"Windows 10", TRUE, L"libusbK.dll"},        {L"Windows 8.1", TRUE, L"libusbK.dll"},
        {L"Unknown", TRUE, L"libusbK.dll"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.file, UsbLibraryFileFor(CString(c.os), c.wow64)) << static_cast<int>(c.wow64);
}

TEST(BurnAdminWithoutLibrary, MonitorDoesNotStartAndALaterCallTriesAgain)
{
    // Set before the monitor is started, so that the start fails whether or not a real library is
    // installed on the machine.
    BurnAdmin::overrideLibraryFile(L"no_such_usb_library.dll");
    BurnAdmin* admin = BurnAdmin::getInstance();
    ASSERT_NE(nullptr, admin);
    EXPECT_EQ(admin, BurnAdmin::getInstance());
    EXPECT_EQ(admin, BurnAdmin::peekInstance());
    EXPECT_FALSE(admin->startMonitor(nullptr));
    // The failed first call must not leave the monitor marked as running, or this one would report
    // success.
    EXPECT_FALSE(admin->startMonitor(nullptr));
    EXPECT_EQ(0, admin->Burn_Session_Remove("USB\\VID_1234&PID_5678\\1"));
    EXPECT_EQ(0, admin->Burn_Session_Add(nullptr));
    BurnAdmin::releaseInstance();
    // peekInstance does not create an object, unlike getInstance, so null here shows that the
    // release took effect.
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
    BurnAdmin::releaseInstance();  // nothing to release
    // The override outlives the instance and would otherwise reach later tests.
    BurnAdmin::overrideLibraryFile(nullptr);
}

}  // namespace

namespace {

// A library whose writes move 10 of the bytes asked for, at once or after a wait.
BOOL WINAPI ShortWriteAtOnce(KUSB_HANDLE, UCHAR, UCHAR*, UINT, UINT* done, LPOVERLAPPED)
{
    *done = 10;
    return TRUE;
}
BOOL WINAPI WritePending(KUSB_HANDLE, UCHAR, UCHAR*, UINT, UINT* done, LPOVERLAPPED)
{
    *done = 0;
    // FALSE with ERROR_IO_PENDING is how Windows reports an overlapped transfer that has started;
    // with another code the caller would take it for a failure and not wait.
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}
BOOL WINAPI WaitGivesTen(KOVL_HANDLE, INT, UINT* done)
{
    *done = 10;
    return TRUE;
}
// Takes the place of OvlK_ReUse, because the zeroed record has no real overlapped handle to reset.
BOOL WINAPI Ready(KOVL_HANDLE) { return TRUE; }

TEST(DeviceLayerWithScriptedLibrary, AShortWriteReturnsItsCount)
{
    for (bool atOnce : {true, false}) {
        // Copies the current table and replaces three entries, so the rest stay as they were.
        UsbKApi t = UsbK();
        t.OvlK_ReUse = Ready;
        t.UsbK_WritePipe = atOnce ? ShortWriteAtOnce : WritePending;
        t.OvlK_WaitOrCancel = WaitGivesTen;
        UsbKInstall(t);
        KORVEL_DEVICE fake;
        memset(&fake, 0, sizeof fake);
        unsigned char buf[16] = {};
        unsigned long err = 5;
        // Asked for 16 bytes and given 10, the layer returns 10 and clears the error: a short
        // write is no failure here, and the caller has to compare the count.
        EXPECT_EQ(10u, korvel_device_write(&fake, buf, 16, 0x06, 100, &err)) << atOnce;
        EXPECT_EQ(0u, err);
    }
    // Puts the stand-bys back, since the scripted functions would stay in the table for later
    // tests.
    UsbKUnload();
}

}  // namespace
