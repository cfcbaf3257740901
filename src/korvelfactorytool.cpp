// The application object: single instance, then the main dialog.
#include "korvelfactorytool.h"

#include "korvelfactorytooldlg.h"

#include <commctrl.h>

const wchar_t KORVEL_INSTANCE_NAME[] = L"KorvelFactoryTool";

IMPLEMENT_DYNAMIC(CKorvelFactoryToolApp, CWinApp)

BEGIN_MESSAGE_MAP(CKorvelFactoryToolApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CKorvelFactoryToolApp::CKorvelFactoryToolApp()
{
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

bool AnotherInstanceRuns()
{
    // No namespace prefix: the name belongs to this logon session, so another user's copy
    // does not count. A creation that fails for another reason lets the tool run unguarded.
    HANDLE marker = ::CreateSemaphoreW(nullptr, 1, 1, KORVEL_INSTANCE_NAME);
    const bool exists = ::GetLastError() == ERROR_ALREADY_EXISTS;
    (void)marker;   // never closed: it marks this copy until the process ends
    return exists;
}

BOOL CKorvelFactoryToolApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof controls;   // 8
    controls.dwICC = 0xFF;               // list, tree, bar, tab, up-down, progress, hot-key, animate
    ::InitCommonControlsEx(&controls);

    CWinApp::InitInstance();

    if (AnotherInstanceRuns()) return FALSE;   // silently: no window, no message

    SetRegistryKey(L"应用程序向导生成的本地应用程序");

    {
        CKorvelFactoryToolDlg dlg;
        m_pMainWnd = &dlg;
        INT_PTR result = dlg.DoModal();
        if (result == -1) {
            wchar_t trace[512];
            wsprintfW(trace, L"%hs(%d) : 警告: 对话框创建失败，应用程序将意外终止。\n", __FILE__, __LINE__);
            ::OutputDebugStringW(trace);
        }
        m_pMainWnd = nullptr;
    }
    return FALSE;
}

CKorvelFactoryToolApp theApp;
