// The main page's buttons.
#include "mainpage.h"

#include "fileutil.h"
#include "resource.h"

#include <shellapi.h>

IMPLEMENT_DYNAMIC(CMainPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CMainPage, CPropertyPage)
    ON_BN_CLICKED(IDC_BTN_INSTALL_USB_DRIVER, &CMainPage::OnBnClickedInstallUsbDriver)
    ON_BN_CLICKED(IDC_BTN_USB_BURN, &CMainPage::OnBnClickedUsbBurn)
    ON_BN_CLICKED(IDC_BTN_SERIAL_TEST, &CMainPage::OnBnClickedSerialTest)
    ON_BN_CLICKED(IDC_BTN_SERIAL_BURN, &CMainPage::OnBnClickedSerialBurn)
    ON_BN_CLICKED(IDC_BTN_INSTALL_UART_DRIVER, &CMainPage::OnBnClickedInstallUartDriver)
END_MESSAGE_MAP()

CMainPage::CMainPage() : CPropertyPage(IDD_MAIN_PAGE)
{
}

void CMainPage::OnBnClickedInstallUsbDriver() { InstallUsbDriver(); }
void CMainPage::OnBnClickedInstallUartDriver() { InstallUartDriver(); }
// The page numbers here and below follow the order in which the main dialog adds its pages.
void CMainPage::OnBnClickedUsbBurn() { SwitchTo(1); }
void CMainPage::OnBnClickedSerialBurn() { SwitchTo(2); }

void CMainPage::OnBnClickedSerialTest()
{
    MessageBox(L"功能开发中！", L"提示", MB_ICONEXCLAMATION);
}

// Does nothing when the parent is missing or is no property sheet; the type check is what makes
// the static_cast valid.
void CMainPage::SwitchTo(int page)
{
    CWnd* parent = GetParent();
    if (CPropertySheet* sheet = parent && parent->IsKindOf(RUNTIME_CLASS(CPropertySheet))
                                    ? static_cast<CPropertySheet*>(parent) : nullptr)
        sheet->SetActivePage(page);
}

void CMainPage::InstallUsbDriver()
{
    StartInstaller(L"\\drivers\\InstallDriver.exe", L"找不到安装程序InstallDriver.exe！");
}

void CMainPage::InstallUartDriver()
{
    StartInstaller(L"\\drivers\\InstallUartDriver.exe", L"找不到安装程序InstallUartDriver.exe！");
}

// relativePath must start with a backslash, as it is appended unchanged: C:\Tool and
// \drivers\InstallDriver.exe give C:\Tool\drivers\InstallDriver.exe.
bool CMainPage::InstallerPath(const wchar_t* relativePath, CString* fullPath)
{
    // The whole current directory, however long: a cut or empty prefix would make the
    // path name a program at the drive's root, which would then run with administrator
    // rights although nobody put it there.
    if (!GetWholeCurrentDirectory(fullPath)) {
        // Leaves no partial path behind for a caller to use by mistake.
        fullPath->Empty();
        return false;
    }
    *fullPath += relativePath;
    return true;
}

// The value is a status code dressed up as a handle: 2 (file not found) and 32 are failures, 33 is
// a success.
bool CMainPage::ShellStartFailed(HINSTANCE result)
{
    return reinterpret_cast<UINT_PTR>(result) <= 32;
}

// An unreadable current directory and a missing installer get the same message, and nothing is
// started in either case.
void CMainPage::StartInstaller(const wchar_t* relativePath, const wchar_t* missingText)
{
    CString path;
    if (!InstallerPath(relativePath, &path) || !IsPathExist(path)) {
        MessageBox(missingText, L"提示", MB_ICONEXCLAMATION);
        return;
    }
    // The null verb asks for the file's default action. The call does not wait for the installer
    // to finish, so success only means that it was started.
    HINSTANCE result = ShellExecuteW(m_hWnd, nullptr, path, nullptr, nullptr, SW_SHOW);
    if (ShellStartFailed(result)) {
        CString text;
        text.Format(L"ShellExecute, path=%s, ret=%d", path.GetString(),
                    static_cast<int>(reinterpret_cast<INT_PTR>(result)));
        MessageBox(text, nullptr, MB_OK);
    }
}
