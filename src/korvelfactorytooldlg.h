// The main dialog (menu bar, the sheet with the main, USB and serial pages, the footer),
// its about box, and the run log's file sink that the dialog installs.
#pragma once

#include "afxctl.h"
#include "afxdlgs.h"
#include "afxmt.h"
#include "burnpage.h"
#include "logutil.h"
#include "mainpage.h"
#include "serialburnpage.h"

#include <cstdio>
#include <string>

// The run log's file sink: every line goes to the debugger output and, when the file
// opened, to the file (text mode, so each newline is stored as CR LF).
class FileLogPrinter : public xq::LogPrinter {
public:
    // Opens the file for output, emptying it; other programs may read and write it too.
    explicit FileLogPrinter(const std::string& path);
    ~FileLogPrinter();
    FileLogPrinter(const FileLogPrinter&) = delete;
    FileLogPrinter& operator=(const FileLogPrinter&) = delete;

    void print(int level, const std::string& line) override;
    bool isOpen() const { return m_file != nullptr; }

private:
    CCriticalSection m_lock;   // one whole line per holder
    FILE* m_file;
};

class CAboutDlg : public CDialog {
    DECLARE_DYNAMIC(CAboutDlg)
public:
    CAboutDlg();

protected:
    void DoDataExchange(CDataExchange* dx) override;
};

class CKorvelFactoryToolDlg : public CDialogEx {
    DECLARE_DYNAMIC(CKorvelFactoryToolDlg)
public:
    explicit CKorvelFactoryToolDlg(CWnd* parent = nullptr);
    ~CKorvelFactoryToolDlg() override;

    // For the dialog's tests: the run log's sink installed last, handed over (null when
    // none was), so a test can uninstall and close it. The tool itself never does.
    static FileLogPrinter* TakeRunLogPrinter();
    CPropertySheet& GetSheet() { return m_sheet; }
    CBurnPage& GetBurnPage() { return m_burnPage; }
    CSerialBurnPage& GetSerialBurnPage() { return m_serialBurnPage; }

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // Enter inside a page: the dialog has no default button and never ends by it.
    void OnOK() override;
    // Esc inside a page: handled as a close, so a burn is never left without its stop.
    void OnCancel() override;

    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnAbout();
    void OnClose();
    BOOL OnDeviceChange(UINT eventType, DWORD_PTR data);

    DECLARE_MESSAGE_MAP()

private:
    void CreatePages();
    void LoadSettings();
    void InitLog();
    // Asks before a burn is cut and stops it; false when the operator keeps it running.
    bool StopBurnsForClose();

    HICON m_hIcon;
    CMenu m_menu;
    CPropertySheet m_sheet;
    CMainPage m_mainPage;
    CBurnPage m_burnPage;
    CSerialBurnPage m_serialBurnPage;
};
