// The transparent status text and the device cell.
#include "customstatic.h"

#include <cassert>

IMPLEMENT_DYNAMIC(CCustomStatic, CStatic)

BEGIN_MESSAGE_MAP(CCustomStatic, CStatic)
    ON_MESSAGE(WM_SETTEXT, &CCustomStatic::OnSetText)
    ON_WM_CTLCOLOR_REFLECT()
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

LRESULT CCustomStatic::OnSetText(WPARAM, LPARAM)
{
    LRESULT result = Default();
    // The text has no background of its own, so the parent must paint what lies under it
    // before the new text is drawn, or the old text would show through.
    CWnd* parent = GetParent();
    if (parent) {
        CRect r;
        GetWindowRect(&r);
        parent->ScreenToClient(&r);
        parent->InvalidateRect(&r, TRUE);
        parent->UpdateWindow();
    }
    return result;
}

HBRUSH CCustomStatic::CtlColor(CDC* dc, UINT)
{
    dc->SetBkMode(TRANSPARENT);
    return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}

BOOL CCustomStatic::OnEraseBkgnd(CDC* dc)
{
    CWnd* parent = GetParent();
    assert(parent && "a CCustomStatic is always a child window");
    if (!parent) return TRUE;
    if (!HasBackground()) {
        // First erase: keep a white surface of the control's size; paint nothing here,
        // so what the parent drew under the control stays.
        CRect r;
        GetWindowRect(&r);
        parent->ScreenToClient(&r);
        HDC parentDc = parent->GetDC();
        CDC parentCdc(parentDc);
        CDC mem;
        mem.CreateCompatibleDC(&parentCdc);
        m_background.CreateCompatibleBitmap(parentDc, r.Width(), r.Height());
        HGDIOBJ old = mem.SelectObject(&m_background);
        mem.BitBlt(0, 0, r.Width(), r.Height(), &parentCdc, r.left, r.top, WHITENESS);
        mem.SelectObject(old);
        parent->ReleaseDC(parentDc);
        return TRUE;
    }
    CRect client;
    GetClientRect(&client);
    CDC mem;
    mem.CreateCompatibleDC(dc);
    HGDIOBJ old = mem.SelectObject(&m_background);
    dc->BitBlt(0, 0, client.Width(), client.Height(), &mem, 0, 0, WHITENESS);
    mem.SelectObject(old);
    return TRUE;
}

// ---------------------------------------------------------------------------
// DeviceCell
// ---------------------------------------------------------------------------
DeviceCell::DeviceCell(CWnd* parent) : m_parent(parent)
{
}

UINT DeviceCell::Create(const RECT& rect, UINT firstId)
{
    m_rect = rect;
    const int width = m_rect.Width();
    const int innerW = width - (m_marginLeft + m_marginRight);
    const int rowH = (m_rect.Height() - (m_marginTop + m_marginBottom) - 2 * m_gap) / 3;
    const int x0 = m_rect.left + m_marginLeft;
    const int x1 = x0 + innerW;
    int y = m_rect.top + m_marginTop;
    // the left margin is counted into the split, as the cells have always been laid out
    const int xs = x0 + ((m_marginLeft + innerW) * 2) / 3;

    const DWORD childVisible = WS_CHILD | WS_VISIBLE;
    m_title.Create(childVisible, CRect(x0, y, xs, y + rowH), m_parent, firstId);
    m_label.Create(childVisible | WS_BORDER, CRect(xs, y, x1, y + rowH), m_parent, firstId + 1);
    y += rowH + m_gap;
    m_progress.Create(childVisible, CRect(x0, y, x1, y + rowH), m_parent, firstId + 2);
    y += rowH + m_gap;
    m_status.Create(L"", childVisible, CRect(x0, y, x1, y + rowH), m_parent, firstId + 3);

    m_font.CreatePointFont(100, L"宋体");
    m_title.SetFont(&m_font, TRUE);
    m_label.SetFont(&m_font, TRUE);
    m_status.SetFont(&m_font, TRUE);
    m_label.SetCueBanner(L"请输入标签", FALSE);
    return firstId + 4;
}

void DeviceCell::SetTitle(const CString& text) { m_title.SetWindowText(text); }
void DeviceCell::SetStatus(const CString& text) { m_status.SetWindowText(text); }
void DeviceCell::SetProgress(int percent) { m_progress.SetPos(percent); }

void DeviceCell::ShowError(int code, const CString& description)
{
    CString text;
    text.Format(L"error=0x%x, des=%s", static_cast<unsigned>(code), description.GetString());
    m_status.SetWindowText(text);
}

void DeviceCell::SetLabel(const CString& text) { m_label.SetWindowText(text); }

CString DeviceCell::GetLabel() const
{
    return m_label.GetWindowText();
}

void DeviceCell::ShowLabel(bool show) { m_label.ShowWindow(show ? SW_SHOWNORMAL : SW_HIDE); }

void DeviceCell::EnableChildren(bool enable)
{
    m_label.EnableWindow(enable);
    m_progress.EnableWindow(enable);
    m_status.EnableWindow(enable);
}
