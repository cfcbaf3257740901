// The main dialog, the about box and the run log's file sink.
#include "korvelfactorytooldlg.h"

#include "fileutil.h"
#include "globalstorage.h"
#include "resource.h"

#include <share.h>

// ---------------------------------------------------------------------------
// FileLogPrinter
// ---------------------------------------------------------------------------
FileLogPrinter::FileLogPrinter(const std::string& path)
    : m_file(_fsopen(path.c_str(), "wt", _SH_DENYNO))
{
}

FileLogPrinter::~FileLogPrinter()
{
    // A failed _fsopen leaves m_file null, and fclose must not be given a null stream.
    if (m_file) fclose(m_file);
}

// The debugger gets the line even when the file did not open. The lock spans text, newline and
// flush, because a second thread could otherwise slip its own text in between fwrite and fputc.
void FileLogPrinter::print(int, const std::string& line)
{
    LogDebugOutput(line);
    CSingleLock hold(&m_lock, TRUE);
    if (m_file) {
        fwrite(line.data(), 1, line.size(), m_file);
        fputc('\n', m_file);
        // Hands the line to the system at once, so what was logged before a crash is not lost in
        // the stream's buffer.
        fflush(m_file);
    }
}

// ---------------------------------------------------------------------------
// CAboutDlg
// ---------------------------------------------------------------------------
IMPLEMENT_DYNAMIC(CAboutDlg, CDialog)

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

void CAboutDlg::DoDataExchange(CDataExchange* dx) { CDialog::DoDataExchange(dx); }

// ---------------------------------------------------------------------------
// CKorvelFactoryToolDlg
// ---------------------------------------------------------------------------
namespace {
// 0x00C00000 (caption) + 0x00080000 (system menu) + 0x00020000 (minimise box) = 0x00CA0000.
// WS_VISIBLE is not part of it, so whoever writes this style has to show the window afterwards.
const DWORD kMainWindowStyle = 0x00CA0000;   // caption, system menu, minimise box
const int kFooterGap = 6;                    // pixels below the footer
const int kFrameSlack = 20;                  // added to the page's width and height
FileLogPrinter* g_runLog = nullptr;          // the sink InitLog installed last
}  // namespace

IMPLEMENT_DYNAMIC(CKorvelFactoryToolDlg, CDialogEx)

BEGIN_MESSAGE_MAP(CKorvelFactoryToolDlg, CDialogEx)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_COMMAND(ID_MENU_ABOUT, &CKorvelFactoryToolDlg::OnAbout)
    ON_WM_CLOSE()
    ON_WM_DEVICECHANGE()
END_MESSAGE_MAP()

CKorvelFactoryToolDlg::CKorvelFactoryToolDlg(CWnd* parent)
    : CDialogEx(IDD_KORVELFACTORYTOOL_DIALOG, parent)
{
    // Without an application object the icon comes straight from the module's resources. LoadIcon
    // returns a shared icon, so nothing here has to destroy it.
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME)
                          : ::LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

// The log sink is deliberately not touched here: it outlives the dialog.
CKorvelFactoryToolDlg::~CKorvelFactoryToolDlg() = default;

void CKorvelFactoryToolDlg::DoDataExchange(CDataExchange* dx) { CDialogEx::DoDataExchange(dx); }

// Order matters: the base call comes first so the template's controls can be reached, the frame
// style is fixed before CreatePages measures the client area, and the log is installed last.
BOOL CKorvelFactoryToolDlg::OnInitDialog()
{
    CDialogEx::OnInitDialog();

    CMenu* sysMenu = GetSystemMenu(FALSE);
    if (!sysMenu) {
        MessageBox(L"Menu is null");
    } else {
        CString about = AfxLoadString(IDS_ABOUTBOX);
        if (!about.IsEmpty()) {
            sysMenu->AppendMenu(MF_SEPARATOR);
            // The command arrives in OnSysCommand, not through the message map's ON_COMMAND entry,
            // because the item sits in the system menu.
            sysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // Neither resizable nor maximisable: the template's frame and popup style go.
    ::SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(kMainWindowStyle));
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    // Needed because the style written above carries no WS_VISIBLE.
    ShowWindow(SW_SHOWNORMAL);

    CreatePages();
    LoadSettings();
    InitLog();
    return TRUE;
}

// Sizes the window from the inside out: the sheet is created, the main page is measured, the sheet
// takes that size, and then the frame and the footer follow.
void CKorvelFactoryToolDlg::CreatePages()
{
    // The menu is a member because a local CMenu would destroy its handle when this method
    // returns, while the window still shows it.
    if (m_menu.LoadMenu(IDR_MENU_MAIN)) SetMenu(&m_menu);

    // The order fixes the indexes CMainPage::SwitchTo relies on: 0 main, 1 USB, 2 serial.
    m_sheet.AddPage(&m_mainPage);
    m_sheet.AddPage(&m_burnPage);
    m_sheet.AddPage(&m_serialBurnPage);
    m_sheet.SetActivePage(0);
    // A child window instead of a popup, so the sheet sits inside the dialog. WS_EX_CONTROLPARENT
    // lets keyboard navigation step into its controls.
    m_sheet.Create(this, WS_CHILD, WS_EX_CONTROLPARENT);

    CWnd* footer = GetDlgItem(IDC_STATIC_FOOTER);
    CRect footerRect;
    footer->GetWindowRect(&footerRect);
    const int footerW = footerRect.Width();
    const int footerH = footerRect.Height();

    CRect pageRect;
    m_mainPage.GetWindowRect(&pageRect);
    const int pageW = pageRect.Width();
    const int pageH = pageRect.Height();

    m_sheet.MoveWindow(0, 0, pageW, pageH);
    m_sheet.ShowWindow(SW_SHOW);

    const int outerW = pageW + kFrameSlack;
    // For a page 400 high and a footer 20 high this is 400 + 20 + 20 = 440 plus the two system
    // heights for title bar and menu.
    const int outerH = pageH + footerH + ::GetSystemMetrics(SM_CYSIZE) +
                       ::GetSystemMetrics(SM_CYMENU) + kFrameSlack;
    SetWindowPos(nullptr, 0, 0, outerW, outerH, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    CRect client;
    GetClientRect(&client);
    // Centred near the bottom, measured only after the resize above. With a client area of 600 x
    // 440 and a footer of 200 x 20 it lands at x = 200, y = 440 - 20 - 6 = 414.
    footer->MoveWindow((client.Width() - footerW) / 2, client.Height() - footerH - kFooterGap,
                       footerW, footerH);
}

// Load has to run before GetSnPath, since the path is one of the stored settings.
void CKorvelFactoryToolDlg::LoadSettings()
{
    GlobalStorage* storage = GlobalStorage::Instance();
    storage->Load();
    // A stored list that has gone meanwhile is simply not loaded, without a word.
    CString snPath = storage->GetSnPath();
    if (!snPath.IsEmpty() && IsPathExist(snPath)) storage->GetSnFile()->load(snPath);
}

void CKorvelFactoryToolDlg::InitLog()
{
    // Relative to the current directory: the tool is started from its own folder.
    if (!IsPathExist(L"log\\")) CreateMultiDir(L"log\\");
    // Installed for the rest of the run and never deleted: worker threads may log up to
    // the process's very end.
    g_runLog = new FileLogPrinter("log\\run.log");
    SetLogPrinter(g_runLog);
}

// Gives the pointer up, so a second call returns null until InitLog runs again. The sink is still
// installed as log printer at this point; the caller must uninstall it before deleting it.
FileLogPrinter* CKorvelFactoryToolDlg::TakeRunLogPrinter()
{
    FileLogPrinter* printer = g_runLog;
    g_runLog = nullptr;
    return printer;
}

void CKorvelFactoryToolDlg::OnSysCommand(UINT id, LPARAM lParam)
{
    // Windows uses the low four bits of a system command internally, so they are masked off:
    // 0x0012 & 0xFFF0 gives 0x0010, the about item.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
    } else {
        CDialogEx::OnSysCommand(id, lParam);
    }
}

void CKorvelFactoryToolDlg::OnPaint()
{
    if (!IsIconic()) {
        CDialogEx::OnPaint();
        return;
    }
    // Constructed even though only an icon is drawn: it validates the update region, without which
    // WM_PAINT would keep coming.
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int iconW = ::GetSystemMetrics(SM_CXICON);
    const int iconH = ::GetSystemMetrics(SM_CYICON);
    CRect client;
    GetClientRect(&client);
    ::DrawIcon(dc.GetSafeHdc(), (client.Width() - iconW + 1) / 2, (client.Height() - iconH + 1) / 2,
               m_hIcon);
}

HCURSOR CKorvelFactoryToolDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_hIcon); }

void CKorvelFactoryToolDlg::OnAbout()
{
    CAboutDlg about;
    about.DoModal();
}

// Returns true at once when neither page burns. OnClose and OnCancel both end the dialog only on
// true, so the title bar's close and Esc ask the same question.
bool CKorvelFactoryToolDlg::StopBurnsForClose()
{
    const bool usbBurning = m_burnPage.IsBurning();
    if (!usbBurning && !m_serialBurnPage.IsBurning()) return true;
    int answer = MessageBox(L"关闭软件将会造成正在烧录的固件烧录\n失败，确认关闭吗？", L"烧录进行中",
                            MB_OKCANCEL | MB_ICONEXCLAMATION);
    if (answer != IDOK) return false;
    if (usbBurning) {
        // Labels that could not be saved (the page told why) keep the burn and the window,
        // so the operator can put it right and close again.
        if (!m_burnPage.SaveTagMap()) return false;
        m_burnPage.ToggleBurn();
    } else {
        m_serialBurnPage.ToggleBurn();
    }
    return true;
}

void CKorvelFactoryToolDlg::OnClose()
{
    // The dialog is modal, so it has to be ended with EndDialog rather than destroyed.
    if (StopBurnsForClose()) EndDialog(IDCANCEL);
}

void CKorvelFactoryToolDlg::OnOK() {}

void CKorvelFactoryToolDlg::OnCancel()
{
    if (StopBurnsForClose()) EndDialog(IDCANCEL);
}

BOOL CKorvelFactoryToolDlg::OnDeviceChange(UINT eventType, DWORD_PTR data)
{
    if (m_serialBurnPage.IsActive()) return m_serialBurnPage.OnDeviceChange(eventType, data);
    return FALSE;
}
