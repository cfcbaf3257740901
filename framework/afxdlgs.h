// Dialogs from resource templates: CDialog (modal and modeless), CDialogEx, the property
// sheet as a window of its own with a tab control and its pages, and the file dialog.
#pragma once

#include "afxwin.h"

#include <commdlg.h>

#include <vector>

class CDataExchange {
public:
    CDataExchange(CWnd* dlg, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dlg) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT templateId = 0, CWnd* parent = nullptr)
        : m_nIDHelp(templateId), m_pParentWnd(parent) {}

    // Runs the dialog modally; the result of EndDialog, or -1 when the window could not be
    // created from the template.
    virtual INT_PTR DoModal();
    // Modeless, as a window of the parent.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result) { ::EndDialog(m_hWnd, result); }

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange*) {}
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // The layer's single dialog procedure: it subclasses the dialog at WM_INITDIALOG, so
    // that every later message takes the window procedure, and answers FALSE otherwise.
    static INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    UINT m_nIDHelp;             // the template id
    CWnd* m_pParentWnd;
};

class CDialogEx : public CDialog {
    DECLARE_DYNAMIC(CDialogEx)
public:
    explicit CDialogEx(UINT templateId = 0, CWnd* parent = nullptr) : CDialog(templateId, parent) {}
};

// The parts of a dialog template the layer reads: its styles and its caption.
struct DialogTemplateInfo {
    bool extended = false;
    DWORD style = 0;
    DWORD exStyle = 0;
    CString caption;
};
bool ParseDialogTemplate(const void* data, size_t size, DialogTemplateInfo* info);
// The template resource of that id in the executable: its bytes, or false.
bool LoadDialogTemplate(UINT id, std::vector<BYTE>* bytes);

class CPropertySheet;

class CPropertyPage : public CDialog {
    DECLARE_DYNAMIC(CPropertyPage)
public:
    explicit CPropertyPage(UINT templateId = 0, UINT captionId = 0);

    // The sheet asks before it leaves the page and before it shows it; FALSE refuses.
    virtual BOOL OnSetActive() { return TRUE; }
    virtual BOOL OnKillActive() { return TRUE; }
    // A page never ends itself the way a dialog does.
    void OnOK() override {}
    void OnCancel() override {}

    // The tab text: the caption string when one was given, else the template's title.
    CString GetCaption() const;

protected:
    friend class CPropertySheet;
    BOOL CreatePage(CWnd* sheet);
    UINT m_nCaptionId;
};

class CPropertySheet : public CWnd {
    DECLARE_DYNAMIC(CPropertySheet)
public:
    explicit CPropertySheet(LPCWSTR caption = nullptr, CWnd* parent = nullptr, UINT selectPage = 0);

    struct Header {
        UINT nStartPage = 0;
    } m_psh;

    void AddPage(CPropertyPage* page) { m_pages.push_back(page); }
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(const CPropertyPage* page) const;
    CPropertyPage* GetActivePage() const { return GetPage(m_active); }
    int GetActiveIndex() const { return m_active; }
    HWND GetTabControl() const { return m_hTab; }

    // Creates the sheet window (a child with these styles, say WS_CHILD and
    // WS_EX_CONTROLPARENT), its tabs and the start page's window, sized to hold it.
    BOOL Create(CWnd* parent = nullptr, DWORD style = static_cast<DWORD>(-1), DWORD exStyle = 0);

    // Leaves the active page (which may refuse), then shows the page (which may refuse,
    // and the sheet then stays where it is). Before Create it names the start page.
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    CRect PageRect() const;       // where pages stand, in the sheet's client coordinates

    CString m_caption;
    CWnd* m_parentAtBuild;
    std::vector<CPropertyPage*> m_pages;
    int m_active = -1;
    HWND m_hTab = nullptr;
};

class CFileDialog : public CDialog {
    DECLARE_DYNAMIC(CFileDialog)
public:
    // filter in the framework's form: "text|pattern|text|pattern||"
    explicit CFileDialog(BOOL openFileDialog, LPCWSTR defExt = nullptr, LPCWSTR fileName = nullptr,
                         DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                         LPCWSTR filter = nullptr, CWnd* parent = nullptr, DWORD size = 0,
                         BOOL vistaStyle = TRUE);
    INT_PTR DoModal() override;
    CString GetPathName() const { return CString(m_fileBuffer.data()); }

    OPENFILENAMEW m_ofn;

private:
    BOOL m_open;
    std::vector<wchar_t> m_fileBuffer;
    std::vector<wchar_t> m_filter;
    CString m_defExt;
};
