// The first page of the main dialog: starts the driver installers beside the tool and
// switches the sheet to the burn pages.
#pragma once

#include "afxdlgs.h"

class CMainPage : public CPropertyPage {
    DECLARE_DYNAMIC(CMainPage)
public:
    CMainPage();
    ~CMainPage() override = default;

    void InstallUsbDriver();
    void InstallUartDriver();

    // The installer's full path below the current directory, read whole; false when the
    // current directory cannot be read (nothing may be started then).
    static bool InstallerPath(const wchar_t* relativePath, CString* fullPath);
    // ShellExecute's convention: a result of 32 or less is a failure.
    static bool ShellStartFailed(HINSTANCE result);

protected:
    void OnBnClickedInstallUsbDriver();
    void OnBnClickedUsbBurn();
    void OnBnClickedSerialTest();
    void OnBnClickedSerialBurn();
    void OnBnClickedInstallUartDriver();

    DECLARE_MESSAGE_MAP()

private:
    void StartInstaller(const wchar_t* relativePath, const wchar_t* missingText);
    void SwitchTo(int page);
};
