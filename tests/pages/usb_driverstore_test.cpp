// The driver-store check: where each system keeps the libusb0 package.
#include "usbdriverstore.h"

#include "testutil.h"

#include <gtest/gtest.h>

namespace {

using testutil::MakeDirs;
using testutil::RemoveTree;
using testutil::TempDir;
using testutil::WriteBytes;

// One row is one trial: the system name passed to the check, the single file the store holds, and
// the answer expected.
struct Case {
    const wchar_t* os;
    const wchar_t* file;   // below the system folder; null: the store is empty
    bool found;
};

TEST(UsbDriverStore, EachSystemLooksInItsOwnStore)
{
    // The same DRVSTORE file is found for "Windows XP" but not for "Windows 10" or "windows xp".
    // "Unknown" finds its file under DriverStore\FileRepository, as Windows 7 and 10 do. The fifth
    // row has the right package folder but no x86 or amd64 level, and is not found.
    const Case cases[] = {
        {L"Windows XP", L"DRVSTORE\\korvel_lib_1a2b\\x86\\libusb0.sys", true},
        {L"Windows XP", L"DRVSTORE\\korvel_libusb0_9\\amd64\\libusb0.sys", true},
        {L"Windows XP", L"DriverStore\\FileRepository\\korvel_libusb0.inf_x86\\x86\\libusb0.sys", false},
        {L"Windows XP", L"DRVSTORE\\other_lib\\x86\\libusb0.sys", false},
        {L"Windows XP", L"DRVSTORE\\korvel_lib_1\\libusb0.sys", false},
        {L"Windows 7", L"DriverStore\\FileRepository\\korvel_libusb0.inf_x86_1\\x86\\libusb0.sys", true},
        {L"Windows 10", L"DriverStore\\FileRepository\\korvel_libusb0.inf_amd64\\amd64\\libusb0.sys", true},
        {L"Unknown", L"DriverStore\\FileRepository\\korvel_libusb0\\x86\\libusb0.sys", true},
        {L"Windows 10", L"DriverStore\\FileRepository\\korvel_lib_other\\x86\\libusb0.sys", false},
        {L"Windows 10", L"DRVSTORE\\korvel_lib_1a2b\\x86\\libusb0.sys", false},
        {L"windows xp", L"DRVSTORE\\korvel_lib_1a2b\\x86\\libusb0.sys", false},   // exact name only
        {L"Windows 10", nullptr, false},
        {L"Windows XP", nullptr, false},
    };
    for (const Case& c : cases) {
        // A new folder for each row, so that a file placed for an earlier row cannot answer for a
        // later one.
        TempDir root;
        if (c.file) {
            CString path = root / c.file;
            // Cutting at the last backslash leaves the parent folder, which must exist before the
            // file is written.
            ASSERT_TRUE(MakeDirs(path.Left(path.ReverseFind(L'\\'))));
            ASSERT_TRUE(WriteBytes(path, "sys"));
        }
        EXPECT_EQ(c.found, IsUsbDriverInStore(c.os, root.path() + L"")) << CStringA(CString(c.os)).GetString()
                                                                          << " " << (c.file ? CStringA(CString(c.file)).GetString() : "empty");
    }
}

}  // namespace
