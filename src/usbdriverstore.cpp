// The driver-store check of the USB page.
#include "usbdriverstore.h"

#include "fileutil.h"

BOOL IsUsbDriverInStore(const CString& osName, const CString& systemFolder)
{
    // Each system's usual architecture is tried first.
    if (osName == L"Windows XP") {
        CString folder = systemFolder + L"DRVSTORE\\";
        return FindFileInSubDirs(folder, L"korvel_lib", L"\\x86\\libusb0.sys") ||
               FindFileInSubDirs(folder, L"korvel_lib", L"\\amd64\\libusb0.sys");
    }
    CString folder = systemFolder + L"DriverStore\\FileRepository\\";
    return FindFileInSubDirs(folder, L"korvel_libusb0", L"\\amd64\\libusb0.sys") ||
           FindFileInSubDirs(folder, L"korvel_libusb0", L"\\x86\\libusb0.sys");
}
