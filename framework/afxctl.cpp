// Control classes' type records and the menu owner.
#include "afxctl.h"

#include <map>
#include <memory>

// Registers the common control classes through a static initialiser, so the call runs once even
// when several threads arrive together, and wraps menu handles in CMenu objects that record
// whether they own the menu.
void AfxEnsureCommonControls()
{
    static const BOOL done = [] {
        INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
        return InitCommonControlsEx(&icc);
    }();
    (void)done;
}

IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CProgressCtrl, CWnd)

CMenu* CMenu::FromHandle(HMENU menu)
{
    if (!menu) return nullptr;
    thread_local std::map<HMENU, std::unique_ptr<CMenu>> temps;
    // One wrapper per handle and thread, so repeated calls give the same pointer. It stays in the
    // map until the thread ends.
    std::unique_ptr<CMenu>& slot = temps[menu];
    if (!slot) {
        slot.reset(new CMenu);
        slot->m_hMenu = menu;   // not owned
    }
    return slot.get();
}

BOOL CMenu::LoadMenu(UINT id)
{
    return Own(::LoadMenuW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id)));
}

BOOL CMenu::DestroyMenu()
{
    if (!m_hMenu) return FALSE;
    // A wrapper from FromHandle only forgets its handle; the menu itself stays alive.
    BOOL ok = m_owned ? ::DestroyMenu(m_hMenu) : TRUE;
    m_hMenu = nullptr;
    m_owned = false;
    return ok;
}

int CMenu::GetMenuString(UINT id, CString& text, UINT flags) const
{
    // The first call only measures; n excludes the terminator, hence n + 1.
    int n = ::GetMenuStringW(m_hMenu, id, nullptr, 0, flags);
    wchar_t* buf = text.GetBuffer(n + 1);
    int got = ::GetMenuStringW(m_hMenu, id, buf, n + 1, flags);
    text.ReleaseBuffer(got > 0 ? got : 0);
    return got;
}

// CWnd's menu calls live here, beside CMenu.
BOOL CWnd::SetMenu(CMenu* menu)
{
    return ::SetMenu(m_hWnd, menu ? menu->m_hMenu : nullptr);
}

CMenu* CWnd::GetSystemMenu(BOOL revert) const
{
    // With revert set, Windows resets the menu and returns null, and so does this.
    return CMenu::FromHandle(::GetSystemMenu(m_hWnd, revert));
}
