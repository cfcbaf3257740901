// Whether the libusb0 driver package has been installed into the Windows driver store.
#pragma once

#include "afxstr.h"

// Looks for the package's libusb0.sys below the system folder's driver store: on
// "Windows XP" in "DRVSTORE\korvel_lib*", on every other system (an unknown one included) in
// "DriverStore\FileRepository\korvel_libusb0*". systemFolder ends in a backslash; the tool
// passes "C:\Windows\System32\".
BOOL IsUsbDriverInStore(const CString& osName, const CString& systemFolder);
