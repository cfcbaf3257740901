// CWnd, the message maps and the layer's one window procedure.
#include "afxwin.h"

#include "afxexcept.h"
#include "afxfence.h"

#include <map>
#include <memory>

// Ties window handles to C++ objects and routes window messages to handler tables. A window
// property leads from the handle to its CWnd; AfxWndProc looks it up, and AfxCallWndProc runs the
// object's WindowProc and catches what it throws. WindowProc tries the message maps through
// OnWndMsg and otherwise calls DefWindowProc, which passes the message to a subclassed window's
// former procedure. WM_NCDESTROY is the end of the link: the object is detached first, and only
// then does PostNcDestroy run.
IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

namespace {

// Attaching, lookup and removal must all use this same key.
const wchar_t kObjectProp[] = L"KorvelWndObject";

// The message being handled on this thread, for Default(). Frames nest with sent messages.
struct MsgFrame {
    CWnd* wnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // The frame this one interrupted, restored when the message is done; null for the outermost.
    MsgFrame* outer;
};
// Innermost frame. It is per thread because a window's messages are handled on the thread that
// created it.
thread_local MsgFrame* t_frame = nullptr;

// Wrappers that FromHandle handed out for windows without an object of their own. They
// only hold the handle; they live as long as the thread.
std::map<HWND, std::unique_ptr<CWnd>>& TemporaryWindows()
{
    thread_local std::map<HWND, std::unique_ptr<CWnd>> temps;
    return temps;
}

// A null pfn marks the end of an entry table, so this one is empty.
const AFX_MSGMAP_ENTRY kNoEntries[] = {{0, 0, 0, nullptr}};
const AFX_MSGMAP* NoBaseMap() { return nullptr; }

// The answer to a message whose handler threw: what Windows reads as "failed" where that
// matters, and nothing else.
LRESULT ExceptionResult(HWND hWnd, UINT message)
{
    // This value and the FALSE below both make CreateWindowExW fail and return null, so CreateEx
    // reports FALSE to its caller.
    if (message == WM_CREATE) return -1;
    if (message == WM_NCCREATE) return FALSE;
    if (message == WM_PAINT) ValidateRect(hWnd, nullptr);   // or it is sent again at once
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CCmdTarget
// ---------------------------------------------------------------------------
const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    // Root of every map chain: its base function returns null, which ends the walk in FindEntry
    // and HasEntries.
    static const AFX_MSGMAP map = {&NoBaseMap, kNoEntries};
    return &map;
}

// Searches from the most derived map to the root and returns the first match, so a derived class's
// entry hides its base's. Code and id count only for WM_COMMAND and WM_NOTIFY; for other messages
// callers pass 0.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap()) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            if (e->nMessage != message) continue;
            if (message == WM_COMMAND || message == WM_NOTIFY) {
                if (e->nCode == code && e->nID == id) return e;
            } else {
                return e;
            }
        }
    }
    return nullptr;
}

bool CCmdTarget::HasEntries() const
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap())
        if (map->lpEntries->pfn) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Handles and objects
// ---------------------------------------------------------------------------
CWnd* CWnd::FromHandlePermanent(HWND hWnd)
{
    if (!hWnd) return nullptr;
    // The property must hold a CWnd pointer exactly, since the cast from void* adjusts nothing. A
    // window without the property gives null.
    return static_cast<CWnd*>(GetPropW(hWnd, kObjectProp));
}

CWnd* CWnd::FromHandle(HWND hWnd)
{
    if (!hWnd) return nullptr;
    if (CWnd* wnd = FromHandlePermanent(hWnd)) return wnd;
    auto& temps = TemporaryWindows();
    // The lookup creates an empty slot for a new handle, so later calls on this thread return the
    // same wrapper.
    std::unique_ptr<CWnd>& slot = temps[hWnd];
    if (!slot) slot.reset(new CWnd(hWnd));
    return slot.get();
}

void CWnd::AttachHandle(HWND hWnd)
{
    m_hWnd = hWnd;
    SetPropW(hWnd, kObjectProp, this);
}

void CWnd::DetachHandle()
{
    if (!m_hWnd) return;
    // The old procedure goes back only while ours is still the current one. If someone subclassed
    // the window after us, writing it would cut theirs out.
    if (m_pfnSuper &&
        reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC)) == &CWnd::AfxWndProc)
        ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    // A wrapper can share the handle with an attached object, whose property must stay.
    if (FromHandlePermanent(m_hWnd) == this) RemovePropW(m_hWnd, kObjectProp);
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
}

CWnd::~CWnd()
{
    // Only the object that the property names destroys the window; a temporary wrapper or a
    // detached object leaves it alone.
    if (!m_hWnd || FromHandlePermanent(m_hWnd) != this) return;
    // Windows lets only the creating thread destroy a window.
    DWORD owner = GetWindowThreadProcessId(m_hWnd, nullptr);
    if (owner == GetCurrentThreadId())
        ::DestroyWindow(m_hWnd);   // WM_NCDESTROY detaches
    if (m_hWnd) DetachHandle();    // another thread's window: at least forget this object
}

// Links the object and the handle but leaves the window procedure alone, so a window of another
// class does not send its messages here; SubclassWindow does that as well.
BOOL CWnd::Attach(HWND hWnd)
{
    if (!hWnd || m_hWnd) return FALSE;
    AttachHandle(hWnd);
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND h = m_hWnd;
    DetachHandle();
    return h;
}

BOOL CWnd::SubclassWindow(HWND hWnd)
{
    if (!hWnd || m_hWnd) return FALSE;
    // Attached before the procedure is swapped: AfxWndProc finds the object through the property,
    // and without it messages would go to DefWindowProcW instead of the control's own procedure.
    AttachHandle(hWnd);
    WNDPROC old = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::AfxWndProc)));
    // Keeping AfxWndProc as the former procedure would make DefWindowProc call back into it
    // without end.
    m_pfnSuper = old == &CWnd::AfxWndProc ? nullptr : old;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    // A missing item yields a null handle, which SubclassWindow refuses.
    return parent ? SubclassWindow(::GetDlgItem(parent->m_hWnd, static_cast<int>(id))) : FALSE;
}

HWND CWnd::UnsubclassWindow()
{
    return Detach();
}

LPCWSTR CWnd::AfxWndClass()
{
    static const wchar_t name[] = L"KorvelWnd";
    // The static initialiser registers the class once, on the first call, even if several threads
    // arrive together.
    static const ATOM atom = [] {
        WNDCLASSW wc = {};
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = &CWnd::AfxWndProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        // A system colour used as a class brush is given as its index plus one.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = name;
        return RegisterClassW(&wc);
    }();
    (void)atom;
    return name;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                    const RECT& rect, CWnd* parent, UINT id)
{
    if (m_hWnd) return FALSE;
    // With our own class, the object travels as the creation parameter and is attached at
    // WM_NCCREATE, so its handlers see WM_CREATE. Another class is subclassed only after
    // CreateWindowExW returns, so its creation messages do not reach the object.
    const bool ownClass = className == nullptr;
    HWND h = CreateWindowExW(exStyle, ownClass ? AfxWndClass() : className,
                             windowName ? windowName : L"", style, rect.left, rect.top,
                             rect.right - rect.left, rect.bottom - rect.top,
                             parent ? parent->m_hWnd : nullptr,
                             reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                             GetModuleHandleW(nullptr), ownClass ? this : nullptr);
    if (!h) return FALSE;
    if (!ownClass) SubclassWindow(h);   // attached at WM_NCCREATE otherwise
    return TRUE;
}

BOOL CWnd::Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT& rect,
                  CWnd* parent, UINT id)
{
    return CreateEx(0, className, windowName, style, rect, parent, id);
}

BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd) return FALSE;
    // Read beforehand, because destruction detaches the object and PostNcDestroy may free it. When
    // ours is true, no member is touched after the call.
    const bool ours = FromHandlePermanent(m_hWnd) == this;
    BOOL ok = ::DestroyWindow(m_hWnd);
    if (!ours) m_hWnd = nullptr;   // a temporary: nothing detaches it
    return ok;
}

void CWnd::GetWindowText(CString& text) const
{
    int n = ::GetWindowTextLengthW(m_hWnd);
    // GetWindowTextW counts the terminator in its limit, hence the extra character.
    wchar_t* buf = text.GetBuffer(n + 1);
    int got = ::GetWindowTextW(m_hWnd, buf, n + 1);
    // The reported length may exceed what was copied, so the copied count decides. A failure
    // passes 0 and leaves the text empty.
    text.ReleaseBuffer(got > 0 ? got : 0);
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT swpFlags)
{
    DWORD style = GetStyle();
    // Removal comes first, so a bit in both masks ends up set: style 5, remove 1, add 2 gives 6.
    DWORD changed = (style & ~remove) | add;
    if (changed == style) return FALSE;
    ::SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(changed));
    // Moves and resizes nothing; it only applies the caller's flags, such as SWP_FRAMECHANGED to
    // have the frame recalculated.
    if (swpFlags)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | swpFlags);
    return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT swpFlags)
{
    DWORD style = GetExStyle();
    DWORD changed = (style & ~remove) | add;
    if (changed == style) return FALSE;
    ::SetWindowLongW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(changed));
    if (swpFlags)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | swpFlags);
    return TRUE;
}

// The window does not take ownership, so the font must live as long as the window uses it. Null
// selects the system font.
void CWnd::SetFont(CFont* font, BOOL redraw)
{
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}

void CWnd::CenterWindow(CWnd* alternateOwner)
{
    CRect area;
    // Without a visible owner, the window is centred in the work area instead.
    HWND owner = alternateOwner ? alternateOwner->m_hWnd : ::GetWindow(m_hWnd, GW_OWNER);
    if (owner && ::IsWindowVisible(owner))
        ::GetWindowRect(owner, &area);
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    CRect r;
    GetWindowRect(&r);
    // With left 100, width 800 and a window 300 wide, x is 100 + 250 = 350. A window wider than
    // the area sticks out equally on both sides.
    int x = area.left + (area.Width() - r.Width()) / 2;
    int y = area.top + (area.Height() - r.Height()) / 2;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
LRESULT CWnd::Default()
{
    MsgFrame* f = t_frame;
    // Outside a message, or when the innermost message belongs to another window, there is nothing
    // to pass on.
    if (!f || f->wnd != this) return 0;
    return DefWindowProc(f->message, f->wParam, f->lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // CallWindowProcW is needed because the stored value may be a special handle for ANSI/Unicode
    // translation rather than a callable address.
    if (m_pfnSuper) return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    return result;
}

// Offers a control's colour message to the control itself. FALSE lets the parent's own map, and
// then the default, answer.
BOOL CWnd::ReflectCtlColor(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    CWnd* child = FromHandlePermanent(reinterpret_cast<HWND>(lParam));
    if (!child || child == this) return FALSE;
    // One reflected message stands for all the colour messages; the kind goes in lParam.
    // WM_CTLCOLOREDIT, for example, arrives as 1, CTLCOLOR_EDIT.
    const AFX_MSGMAP_ENTRY* e = child->FindEntry(WM_REFLECT_BASE + WM_CTLCOLOR, 0, 0);
    if (!e) return FALSE;
    LRESULT brush = 0;
    // CTLCOLOR_MSGBOX .. CTLCOLOR_STATIC follow the messages' order
    e->pfn(child, wParam, static_cast<LPARAM>(message - WM_CTLCOLORMSGBOX), &brush);
    if (!brush) return FALSE;   // the child left it to the parent
    *result = brush;
    return TRUE;
}

// TRUE means handled with *result set; FALSE sends the message on to DefWindowProc. Commands and
// notifications take their own paths because their entries are also matched by id and code.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) return FALSE;
        *result = 0;
        return TRUE;
    }
    if (message == WM_NOTIFY) return OnNotify(wParam, lParam, result);
    if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC &&
        ReflectCtlColor(message, wParam, lParam, result))
        return TRUE;
    const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0);
    if (!e) return FALSE;
    *result = 0;
    e->pfn(this, wParam, lParam, result);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    UINT id = LOWORD(wParam);
    UINT code = HIWORD(wParam);
    // wParam 0x00010064 with lParam 0 gives id 100 and code 1, which becomes 0 and finds the menu
    // entry. With a control handle in lParam, 1 is a real notification code and stays.
    if (code == 1 && lParam == 0) code = 0;   // an accelerator runs the menu command
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, code, id);
    if (!e) return FALSE;
    LRESULT ignored = 0;
    e->pfn(this, wParam, lParam, &ignored);
    return TRUE;
}

BOOL CWnd::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
    if (!hdr) return FALSE;
    // The map is matched on the sender's id and code from the header, not on wParam.
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_NOTIFY, hdr->code, static_cast<UINT>(hdr->idFrom));
    if (!e) return FALSE;
    *result = 0;
    e->pfn(this, wParam, lParam, result);
    return TRUE;
}

// Shows the framework's error box for a framework exception that a handler let through.
static void ReportHandlerException(const CException& e)
{
    CString text = e.GetErrorMessage();
    AfxMessageBox(text, MB_ICONEXCLAMATION);
}

LRESULT AfxCallWndProc(CWnd* wnd, HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    MsgFrame frame = {wnd, message, wParam, lParam, t_frame};
    // The frame lives on this stack, so it must be popped before returning, also after an
    // exception.
    t_frame = &frame;
    LRESULT result = 0;
    try {
        result = wnd->WindowProc(message, wParam, lParam);
    } catch (const CException& e) {
        // Set before the error box appears: for WM_PAINT this validates the window, which would
        // otherwise ask to be painted again while the box is open.
        result = ExceptionResult(hWnd, message);
        AfxFencedVoid("window procedure (error box)", [&] { ReportHandlerException(e); });
    } catch (const std::exception& e) {
        result = ExceptionResult(hWnd, message);
        AfxReportFencedException("window procedure", e.what());
    } catch (...) {
        result = ExceptionResult(hWnd, message);
        AfxReportFencedException("window procedure", "unknown exception");
    }
    t_frame = frame.outer;
    // Done after the handlers, so they still have the handle during WM_NCDESTROY. Detaching
    // precedes PostNcDestroy, which may delete the object, and nothing uses wnd afterwards.
    if (message == WM_NCDESTROY && wnd->m_hWnd == hWnd) {
        // the window's last message: the object forgets it, then may free itself
        AfxFencedVoid("PostNcDestroy", [&] {
            wnd->DetachHandle();
            wnd->PostNcDestroy();
        });
    }
    return result;
}

LRESULT CALLBACK CWnd::AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* wnd = FromHandlePermanent(hWnd);
    if (!wnd && message == WM_NCCREATE) {
        // a window of the layer's own class: the object came in the creation parameters
        const CREATESTRUCTW* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // CreateEx passed its this as a CWnd*, so the cast back from void* is exact.
        wnd = static_cast<CWnd*>(cs->lpCreateParams);
        if (wnd) wnd->AttachHandle(hWnd);
    }
    // Messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, have no object yet and
    // get the default treatment.
    if (!wnd) return ::DefWindowProcW(hWnd, message, wParam, lParam);
    return AfxCallWndProc(wnd, hWnd, message, wParam, lParam);
}

// Waits on the handles while still answering SendMessage calls from other threads, which would
// otherwise block until the wait ended.
DWORD AfxWaitWithMessages(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        DWORD elapsed = GetTickCount() - start;
        // Each round waits only for what is left: 300 ms into a timeout of 1000 leaves 700.
        // INFINITE is kept apart, since subtracting from it would make it finite.
        DWORD left = timeoutMs == INFINITE ? INFINITE : (elapsed >= timeoutMs ? 0 : timeoutMs - elapsed);
        DWORD r = MsgWaitForMultipleObjects(count, handles, waitAll, left, QS_SENDMESSAGE);
        // The index just past the handles means that a sent message is waiting; a signalled
        // handle, a timeout or a failure goes back to the caller.
        if (r != WAIT_OBJECT_0 + count) return r;
        // delivers the messages sent by other threads; posted ones stay queued
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}
