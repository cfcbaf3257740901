// Dialogs, the property sheet and the file dialog.
#include "afxdlgs.h"

#include "afxctl.h"

#include <commctrl.h>

#include <cstring>

// Creates dialogs from templates and ties each window to its C++ object, builds a tabbed sheet out
// of such dialogs, and wraps the system file dialogs. The creating call passes the object as
// lParam, AfxDlgProc attaches it at WM_INITDIALOG, and later messages go through OnWndMsg and
// OnCommand. A sheet reads captions straight from the templates, then creates each page's window
// when it is first needed. It keeps plain page pointers and does not delete them, so pages must
// outlive their use by the sheet.
IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CDialogEx, CDialog)
IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)
IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)
IMPLEMENT_DYNAMIC(CFileDialog, CDialog)

// ---------------------------------------------------------------------------
// Templates
// ---------------------------------------------------------------------------
namespace {

// Skips a "name or ordinal" field of a template; false past the end.
bool SkipSzOrOrd(const BYTE*& p, const BYTE* end)
{
    if (p + 2 > end) return false;
    WORD first;
    std::memcpy(&first, p, 2);
    if (first == 0x0000) { p += 2; return true; }
    // 0xFFFF is followed by one ordinal WORD, four bytes in all; the end is checked after the
    // step.
    if (first == 0xFFFF) { p += 4; return p <= end; }
    for (;;) {
        if (p + 2 > end) return false;
        WORD ch;
        std::memcpy(&ch, p, 2);
        p += 2;
        if (ch == 0) return true;
    }
}

}  // namespace

// Every read is checked against size, so a truncated template gives false. The styles in info may
// already be filled in by then.
bool ParseDialogTemplate(const void* data, size_t size, DialogTemplateInfo* info)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    const BYTE* end = p + size;
    if (size < 18) return false;
    WORD ver, sig;
    std::memcpy(&ver, p, 2);
    std::memcpy(&sig, p + 2, 2);
    // An extended template starts with version 1 and signature 0xFFFF; in a plain one the same
    // four bytes are the style.
    info->extended = ver == 1 && sig == 0xFFFF;
    if (info->extended) {
        // dlgVer, signature, helpID, exStyle, style, cDlgItems, x, y, cx, cy
        if (size < 26) return false;
        std::memcpy(&info->exStyle, p + 8, 4);
        std::memcpy(&info->style, p + 12, 4);
        p += 26;
    } else {
        // style, dwExtendedStyle, cdit, x, y, cx, cy
        std::memcpy(&info->style, p, 4);
        std::memcpy(&info->exStyle, p + 4, 4);
        p += 18;
    }
    // Both fields vary in length, so the title is found only by stepping over them. With no menu
    // and the default class each takes 2 bytes, which puts the title at 22 in a plain template and
    // at 30 in an extended one.
    if (!SkipSzOrOrd(p, end) || !SkipSzOrOrd(p, end)) return false;   // menu, class
    const BYTE* title = p;
    int n = 0;
    for (;; ++n) {
        if (title + 2 * n + 2 > end) return false;
        WORD ch;
        std::memcpy(&ch, title + 2 * n, 2);
        if (ch == 0) break;
    }
    info->caption = CString(reinterpret_cast<const wchar_t*>(title), n);
    return true;
}

bool LoadDialogTemplate(UINT id, std::vector<BYTE>* bytes)
{
    HINSTANCE inst = AfxGetResourceHandle();
    HRSRC res = FindResourceW(inst, MAKEINTRESOURCEW(id), reinterpret_cast<LPCWSTR>(RT_DIALOG));
    if (!res) return false;
    HGLOBAL mem = LoadResource(inst, res);
    const void* data = mem ? LockResource(mem) : nullptr;
    DWORD size = SizeofResource(inst, res);
    if (!data || size == 0) return false;
    const BYTE* b = static_cast<const BYTE*>(data);
    // The caller gets its own copy because resource memory is read-only and CreatePage changes the
    // style fields.
    bytes->assign(b, b + size);
    return true;
}

// ---------------------------------------------------------------------------
// CDialog
// ---------------------------------------------------------------------------
INT_PTR CALLBACK CDialog::AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive before WM_INITDIALOG have no object to go to yet.
    if (message != WM_INITDIALOG) return FALSE;
    // Reached again when a handler passes WM_INITDIALOG on to the default processing.
    if (FromHandlePermanent(hWnd)) return FALSE;
    CDialog* dlg = reinterpret_cast<CDialog*>(lParam);
    if (!dlg || !dlg->SubclassWindow(hWnd)) return FALSE;
    // Subclassing catches only later messages, so the current WM_INITDIALOG is handed on directly;
    // without this OnInitDialog would not run for it.
    return static_cast<INT_PTR>(AfxCallWndProc(dlg, hWnd, message, wParam, lParam));
}

INT_PTR CDialog::DoModal()
{
    HWND parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    return DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDHelp), parent,
                           &CDialog::AfxDlgProc, reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    // These replace whatever template and parent the constructor was given.
    m_nIDHelp = templateId;
    m_pParentWnd = parent;
    HWND h = CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(templateId),
                                parent ? parent->m_hWnd : nullptr, &CDialog::AfxDlgProc,
                                reinterpret_cast<LPARAM>(this));
    return h != nullptr;
}

BOOL CDialog::OnInitDialog()
{
    // Fills the controls from the members, so an override that needs filled controls calls this
    // base version first.
    UpdateData(FALSE);
    // TRUE lets Windows set the initial focus; an override that sets the focus itself returns
    // FALSE.
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    // One DoDataExchange serves both directions: TRUE takes values out of the controls, FALSE puts
    // them in.
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::OnOK()
{
    // The controls must be read while their windows still exist, so this comes before EndDialog.
    // EndDialog does not destroy a modeless dialog, so such a class overrides OnOK and OnCancel.
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (message == WM_INITDIALOG) {
        *result = OnInitDialog();
        return TRUE;
    }
    return CWnd::OnWndMsg(message, wParam, lParam, result);
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // The class's own command handling goes first, so a handler for IDOK or IDCANCEL takes
    // precedence over OnOK and OnCancel.
    if (CWnd::OnCommand(wParam, lParam)) return TRUE;
    UINT id = LOWORD(wParam);
    UINT code = HIWORD(wParam);
    // BN_CLICKED is 0, the code that also comes with the Esc key's IDCANCEL, so Esc reaches
    // OnCancel even without a Cancel button.
    if (code != BN_CLICKED) return FALSE;
    if (id == IDOK) { OnOK(); return TRUE; }
    if (id == IDCANCEL) { OnCancel(); return TRUE; }
    return FALSE;
}

// ---------------------------------------------------------------------------
// CPropertyPage
// ---------------------------------------------------------------------------
CPropertyPage::CPropertyPage(UINT templateId, UINT captionId)
    : CDialog(templateId), m_nCaptionId(captionId)
{
}

CString CPropertyPage::GetCaption() const
{
    if (m_nCaptionId) return AfxLoadString(m_nCaptionId);
    // The title is read from the resource without creating a window, so the sheet can label tabs
    // for pages not yet opened. If the template cannot be read the caption is empty.
    std::vector<BYTE> bytes;
    DialogTemplateInfo info;
    if (LoadDialogTemplate(m_nIDHelp, &bytes) && ParseDialogTemplate(bytes.data(), bytes.size(), &info))
        return info.caption;
    return CString();
}

BOOL CPropertyPage::CreatePage(CWnd* sheet)
{
    std::vector<BYTE> bytes;
    DialogTemplateInfo info;
    if (!LoadDialogTemplate(m_nIDHelp, &bytes) || !ParseDialogTemplate(bytes.data(), bytes.size(), &info))
        return FALSE;
    // a page is a hidden child control of the sheet, whatever its template says
    DWORD style = info.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME |
                                 DS_MODALFRAME | WS_VISIBLE | WS_DISABLED | WS_MINIMIZEBOX |
                                 WS_MAXIMIZEBOX);
    // DS_CONTROL lets the dialog work as a child of another window, and WS_EX_CONTROLPARENT lets
    // the Tab key move into its controls.
    style |= WS_CHILD | DS_CONTROL;
    DWORD exStyle = (info.exStyle & ~(WS_EX_APPWINDOW | WS_EX_DLGMODALFRAME)) | WS_EX_CONTROLPARENT;
    // The extended header keeps exStyle at 8 and style at 12; the plain one keeps style at 0 and
    // exStyle at 4. Parsing has already shown that the bytes reach that far.
    const size_t styleAt = info.extended ? 12 : 0;
    const size_t exStyleAt = info.extended ? 8 : 4;
    std::memcpy(bytes.data() + styleAt, &style, 4);
    std::memcpy(bytes.data() + exStyleAt, &exStyle, 4);
    m_pParentWnd = sheet;
    HWND h = CreateDialogIndirectParamW(AfxGetResourceHandle(),
                                        reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()),
                                        sheet->m_hWnd, &CDialog::AfxDlgProc,
                                        reinterpret_cast<LPARAM>(this));
    return h != nullptr;
}

// ---------------------------------------------------------------------------
// CPropertySheet
// ---------------------------------------------------------------------------
namespace {
const int kSheetMargin = 4;       // pixels between the sheet's edge and its tabs
const UINT kTabControlId = 0x3020;
}  // namespace

CPropertySheet::CPropertySheet(LPCWSTR caption, CWnd* parent, UINT selectPage)
    : m_parentAtBuild(parent)
{
    if (caption) m_caption = caption;
    // Stored unchecked, because pages are added only later; Create checks the range.
    m_psh.nStartPage = selectPage;
}

CPropertyPage* CPropertySheet::GetPage(int index) const
{
    // m_active is -1 until Create has shown a page, so GetActivePage gives null before that.
    if (index < 0 || index >= GetPageCount()) return nullptr;
    return m_pages[static_cast<size_t>(index)];
}

int CPropertySheet::GetPageIndex(const CPropertyPage* page) const
{
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i] == page) return static_cast<int>(i);
    // SetActivePage refuses -1, so asking for a page that is not in this sheet returns FALSE.
    return -1;
}

CRect CPropertySheet::PageRect() const
{
    CRect r;
    ::GetClientRect(m_hTab, &r);
    // FALSE turns the control's whole rectangle into the area inside the tabs. The result is still
    // in the tab control's coordinates, hence the mapping to the sheet.
    TabCtrl_AdjustRect(m_hTab, FALSE, &r);
    ::MapWindowPoints(m_hTab, m_hWnd, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

BOOL CPropertySheet::Create(CWnd* parent, DWORD style, DWORD exStyle)
{
    // A sheet can be created only while it has no window, and needs at least one page to take its
    // size from.
    if (m_hWnd || m_pages.empty()) return FALSE;
    if (style == static_cast<DWORD>(-1))
        style = WS_SYSMENU | WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE;
    if (!parent) parent = m_parentAtBuild;
    // The size is zero for now, since it depends on the start page, whose window needs the sheet
    // as its parent.
    if (!CreateEx(exStyle, nullptr, m_caption, style, CRect(0, 0, 0, 0), parent, 0)) return FALSE;
    // The tab control's class must be registered before the window below is created.
    AfxEnsureCommonControls();

    m_hTab = CreateWindowExW(0, WC_TABCONTROLW, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP,
                             0, 0, 0, 0, m_hWnd, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kTabControlId)),
                             GetModuleHandleW(nullptr), nullptr);
    if (!m_hTab) return FALSE;
    for (size_t i = 0; i < m_pages.size(); ++i) {
        // Keeps the text alive while the message is sent; the tab control makes its own copy.
        CString caption = m_pages[i]->GetCaption();
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<LPWSTR>(caption.GetString());
        ::SendMessageW(m_hTab, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
    }

    int start = static_cast<int>(m_psh.nStartPage);
    // A start page out of range falls back to the first one.
    if (start < 0 || start >= GetPageCount()) start = 0;
    CPropertyPage* page = m_pages[static_cast<size_t>(start)];
    if (!page->m_hWnd && !page->CreatePage(this)) return FALSE;
    // the tabs take the pages' font
    if (HFONT font = reinterpret_cast<HFONT>(::SendMessageW(page->m_hWnd, WM_GETFONT, 0, 0)))
        ::SendMessageW(m_hTab, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);

    // tabs around the page, the sheet around the tabs
    CRect pageRect;
    ::GetWindowRect(page->m_hWnd, &pageRect);
    CRect tabRect(0, 0, pageRect.Width(), pageRect.Height());
    // TRUE goes the other way, from page area to whole control. If a 300 by 200 page gives (-4,
    // -24, 304, 204), the shift by 8 and 28 makes it (4, 4, 312, 232), and the sheet's client area
    // becomes 316 by 236. The font must be set before this, as it affects the tab height.
    TabCtrl_AdjustRect(m_hTab, TRUE, &tabRect);
    tabRect.OffsetRect(kSheetMargin - tabRect.left, kSheetMargin - tabRect.top);
    ::MoveWindow(m_hTab, tabRect.left, tabRect.top, tabRect.Width(), tabRect.Height(), FALSE);
    CRect outer(0, 0, tabRect.right + kSheetMargin, tabRect.bottom + kSheetMargin);
    ::AdjustWindowRectEx(&outer, style, FALSE, exStyle);
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, outer.Width(), outer.Height(),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Correct only now that the tab control has its final size.
    CRect at = PageRect();
    ::SetWindowPos(page->m_hWnd, HWND_TOP, at.left, at.top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    page->OnSetActive();
    m_active = start;
    TabCtrl_SetCurSel(m_hTab, start);
    ::ShowWindow(page->m_hWnd, SW_SHOW);
    return TRUE;
}

BOOL CPropertySheet::SetActivePage(int index)
{
    if (index < 0 || index >= GetPageCount()) return FALSE;
    if (!m_hWnd) {
        // With no window yet the index is only remembered, and Create reads it.
        m_psh.nStartPage = static_cast<UINT>(index);
        return TRUE;
    }
    if (index == m_active) return TRUE;
    CPropertyPage* current = GetActivePage();
    // Asked before anything changes. A page that agrees here can still remain active, if the next
    // one cannot be created or refuses.
    if (current && !current->OnKillActive()) return FALSE;
    CPropertyPage* next = m_pages[static_cast<size_t>(index)];
    // Created on the first visit and only hidden afterwards, so its controls keep their contents.
    // It is positioned but not resized, since the sheet took its size from the start page.
    if (!next->m_hWnd) {
        if (!next->CreatePage(this)) return FALSE;
        CRect at = PageRect();
        ::SetWindowPos(next->m_hWnd, HWND_TOP, at.left, at.top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    }
    if (!next->OnSetActive()) return FALSE;   // refused: the current page stays shown
    ::ShowWindow(next->m_hWnd, SW_SHOW);
    // The old page is hidden after the new one is shown, so the tab area is not left bare in
    // between.
    if (current && current->m_hWnd) ::ShowWindow(current->m_hWnd, SW_HIDE);
    m_active = index;
    TabCtrl_SetCurSel(m_hTab, index);
    return TRUE;
}

BOOL CPropertySheet::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
    if (hdr && hdr->hwndFrom == m_hTab && hdr->code == static_cast<UINT>(TCN_SELCHANGE)) {
        // the tab moved by itself: put it back and let the page change decide
        int wanted = TabCtrl_GetCurSel(m_hTab);
        // With page 0 active and tab 2 clicked, the selection returns to 0, and SetActivePage(2)
        // moves it to 2 only if both pages agree. Setting the selection from code sends no
        // TCN_SELCHANGE, so this does not call itself again.
        TabCtrl_SetCurSel(m_hTab, m_active);
        SetActivePage(wanted);
        *result = 0;
        return TRUE;
    }
    return CWnd::OnNotify(wParam, lParam, result);
}

// ---------------------------------------------------------------------------
// CFileDialog
// ---------------------------------------------------------------------------
CFileDialog::CFileDialog(BOOL openFileDialog, LPCWSTR defExt, LPCWSTR fileName, DWORD flags,
                         LPCWSTR filter, CWnd* parent, DWORD, BOOL)
    : CDialog(0, parent), m_open(openFileDialog), m_fileBuffer(32768, L'\0')
{
    std::memset(&m_ofn, 0, sizeof m_ofn);
    m_ofn.lStructSize = sizeof m_ofn;
    // Cuts a name that is too long and always terminates it. Without a name the buffer starts with
    // a null, which tells the system dialog that there is no initial name.
    if (fileName) lstrcpynW(m_fileBuffer.data(), fileName, static_cast<int>(m_fileBuffer.size()));
    // m_ofn points into this object's own buffers, so they must not be resized or reassigned while
    // it is in use.
    m_ofn.lpstrFile = m_fileBuffer.data();
    m_ofn.nMaxFile = static_cast<DWORD>(m_fileBuffer.size());
    if (defExt) {
        m_defExt = defExt;
        m_ofn.lpstrDefExt = m_defExt;
    }
    if (filter) {
        // "Text|*.txt" becomes Text, null, *.txt, and the two nulls added below end the list even
        // when the filter lacks its closing bars.
        for (const wchar_t* p = filter; *p; ++p) m_filter.push_back(*p == L'|' ? L'\0' : *p);
        m_filter.push_back(L'\0');
        m_filter.push_back(L'\0');
        m_ofn.lpstrFilter = m_filter.data();
    }
    m_ofn.Flags = flags | OFN_EXPLORER | OFN_ENABLESIZING;
}

INT_PTR CFileDialog::DoModal()
{
    // No template or AfxDlgProc is involved, so OnInitDialog and OnOK are not called; the system
    // runs the whole dialog.
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : GetActiveWindow();
    m_ofn.hwndOwner = owner;
    BOOL ok = m_open ? GetOpenFileNameW(&m_ofn) : GetSaveFileNameW(&m_ofn);
    // Cancelling and a failure to open the dialog both come back as IDCANCEL; CommDlgExtendedError
    // tells them apart.
    return ok ? IDOK : IDCANCEL;
}
