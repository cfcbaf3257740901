// The application object, the message loop and the message boxes.
#include "afxwin.h"

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

namespace {
CWinApp* g_app = nullptr;

CString ExecutableBaseName()
{
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    CString full(path, static_cast<int>(n));
    int slash = full.ReverseFind(L'\\');
    CString name = full.Mid(slash + 1);
    int dot = name.ReverseFind(L'.');
    return dot > 0 ? name.Left(dot) : name;
}
}  // namespace

CWinApp::CWinApp(LPCWSTR appName)
{
    g_app = this;
    m_hInstance = GetModuleHandleW(nullptr);
    if (appName) m_strAppName = appName;
}

CWinApp::~CWinApp()
{
    if (g_app == this) g_app = nullptr;
}

int CWinThread::Run()
{
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        HWND main = m_pMainWnd ? m_pMainWnd->m_hWnd : nullptr;
        if (main && IsDialogMessageW(main, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return ExitInstance();
}

CWinApp* AfxGetApp() { return g_app; }

HINSTANCE AfxGetInstanceHandle()
{
    return g_app && g_app->m_hInstance ? g_app->m_hInstance : GetModuleHandleW(nullptr);
}

HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

LPCWSTR AfxGetAppName()
{
    static CString fallback;
    if (g_app) {
        if (g_app->m_strAppName.IsEmpty()) g_app->m_strAppName = ExecutableBaseName();
        return g_app->m_strAppName;
    }
    if (fallback.IsEmpty()) fallback = ExecutableBaseName();
    return fallback;
}

int AfxWinMain()
{
    CWinApp* app = AfxGetApp();
    if (!app) return -1;
    if (!app->InitInstance()) {
        // the dialog-based application ends here, its main window already gone
        return app->ExitInstance();
    }
    return app->Run();
}

int AfxMessageBox(LPCWSTR text, UINT type, UINT)
{
    // owned by the active window of this thread, else the main window
    HWND owner = GetActiveWindow();
    if (!owner && g_app && g_app->m_pMainWnd) owner = g_app->m_pMainWnd->m_hWnd;
    return MessageBoxW(owner, text, AfxGetAppName(), type);
}

CString AfxLoadString(UINT id)
{
    // a string resource is stored counted; a pointer to it is read without copying twice
    const wchar_t* p = nullptr;
    int n = LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&p), 0);
    return n > 0 && p ? CString(p, n) : CString();
}

int AfxMessageBox(UINT stringId, UINT type, UINT helpId)
{
    return AfxMessageBox(AfxLoadString(stringId), type, helpId);
}
