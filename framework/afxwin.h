// The window layer: geometry types, command targets with their message maps, CWnd, the
// application object and the message boxes. Each CWnd holds only its window handle (and,
// for a window it subclassed, the procedure it replaced); one window procedure and one
// dialog procedure serve every window, and no exception leaves them.
#pragma once

#include <windows.h>

#include "afxgdi.h"
#include "afxobject.h"
#include "afxstr.h"

class CWnd;
class CMenu;

// Commands and ids the framework itself knows.
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
#define ID_HELP 0xE146  // 57670

// ---------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------
class CPoint : public POINT {
public:
    CPoint() { x = y = 0; }
    CPoint(int px, int py) { x = px; y = py; }
};

class CSize : public SIZE {
public:
    CSize() { cx = cy = 0; }
    CSize(int w, int h) { cx = w; cy = h; }
};

class CRect : public RECT {
public:
    CRect() { left = top = right = bottom = 0; }
    CRect(int l, int t, int r, int b) { left = l; top = t; right = r; bottom = b; }
    CRect(const RECT& r) { *static_cast<RECT*>(this) = r; }
    CRect& operator=(const RECT& r) { *static_cast<RECT*>(this) = r; return *this; }

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CSize Size() const { return CSize(Width(), Height()); }
    CPoint TopLeft() const { return CPoint(left, top); }
    bool IsRectEmpty() const { return ::IsRectEmpty(this) != FALSE; }
    void SetRect(int l, int t, int r, int b) { ::SetRect(this, l, t, r, b); }
    void OffsetRect(int dx, int dy) { ::OffsetRect(this, dx, dy); }
    void MoveToXY(int x, int y) { OffsetRect(x - left, y - top); }
    void DeflateRect(int dx, int dy) { ::InflateRect(this, -dx, -dy); }
    void InflateRect(int dx, int dy) { ::InflateRect(this, dx, dy); }
    bool PtInRect(POINT p) const { return ::PtInRect(this, p) != FALSE; }
    bool operator==(const RECT& r) const { return ::EqualRect(this, &r) != FALSE; }
    bool operator!=(const RECT& r) const { return !(*this == r); }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// ---------------------------------------------------------------------------
// Message maps
// ---------------------------------------------------------------------------
class CCmdTarget;

// One entry: which message (and, for WM_COMMAND and WM_NOTIFY, which notification code and
// control id) and a thunk that unpacks the parameters once and calls the handler.
using AFX_PMSG = void (*)(CCmdTarget* target, WPARAM wParam, LPARAM lParam, LRESULT* result);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Messages a parent hands back to the child control they concern.
#define WM_REFLECT_BASE 0xBC00
#define WM_CTLCOLOR 0x0019

#define DECLARE_MESSAGE_MAP()                                        \
protected:                                                           \
    static const AFX_MSGMAP* GetThisMessageMap();                    \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                   \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                              \
    {                                                                            \
        typedef theClass ThisClass;                                              \
        typedef baseClass TheBaseClass;                                          \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                        \
        {0, 0, 0, nullptr}};                                                     \
        static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap,  \
                                              &_messageEntries[0]};              \
        return &messageMap;                                                      \
    }

#define AFX_THUNK(body)                                                              \
    [](CCmdTarget* _t, WPARAM wParam, LPARAM lParam, LRESULT* _r) {                  \
        (void)wParam; (void)lParam; (void)_r;                                        \
        ThisClass* self = static_cast<ThisClass*>(_t);                               \
        body;                                                                        \
    }

// Commands from menus, accelerators and buttons (BN_CLICKED is 0, as a menu's code).
// Handlers are named as member pointers: ON_BN_CLICKED(1000, &CMainPage::OnBnClickedX).
#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, 0, (UINT)(id), AFX_THUNK((self->*(memberFxn))())},
#define ON_BN_CLICKED(id, memberFxn) \
    {WM_COMMAND, BN_CLICKED, (UINT)(id), AFX_THUNK((self->*(memberFxn))())},
#define ON_CONTROL(code, id, memberFxn) \
    {WM_COMMAND, (UINT)(code), (UINT)(id), AFX_THUNK((self->*(memberFxn))())},
#define ON_MESSAGE(message, memberFxn) \
    {(UINT)(message), 0, 0, AFX_THUNK(*_r = (self->*(memberFxn))(wParam, lParam))},
#define ON_WM_PAINT() \
    {WM_PAINT, 0, 0, AFX_THUNK(self->OnPaint())},
#define ON_WM_CLOSE() \
    {WM_CLOSE, 0, 0, AFX_THUNK(self->OnClose())},
#define ON_WM_DESTROY() \
    {WM_DESTROY, 0, 0, AFX_THUNK(self->OnDestroy())},
#define ON_WM_SIZE() \
    {WM_SIZE, 0, 0, AFX_THUNK(self->OnSize((UINT)wParam, (short)LOWORD(lParam), (short)HIWORD(lParam)))},
#define ON_WM_SYSCOMMAND() \
    {WM_SYSCOMMAND, 0, 0, AFX_THUNK(self->OnSysCommand((UINT)wParam, lParam))},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, 0, AFX_THUNK(*_r = (LRESULT)self->OnQueryDragIcon())},
#define ON_WM_DEVICECHANGE() \
    {WM_DEVICECHANGE, 0, 0, AFX_THUNK(*_r = self->OnDeviceChange((UINT)wParam, (DWORD_PTR)lParam))},
#define ON_WM_ERASEBKGND() \
    {WM_ERASEBKGND, 0, 0, AFX_THUNK(CDC _dc((HDC)wParam); *_r = self->OnEraseBkgnd(&_dc))},
// The colour message a parent receives for this control, handed back to the control.
#define ON_WM_CTLCOLOR_REFLECT() \
    {WM_REFLECT_BASE + WM_CTLCOLOR, 0, 0, AFX_THUNK(CDC _dc((HDC)wParam); \
        *_r = (LRESULT)self->CtlColor(&_dc, (UINT)lParam))},

class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    CCmdTarget() = default;
    // The class's own map; the maps of its bases follow through pfnGetBaseMap.
    virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
    static const AFX_MSGMAP* GetThisMessageMap();

    // The first entry for the message (and, for commands, code and id), derived maps first.
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
    bool HasEntries() const;
};

// ---------------------------------------------------------------------------
// CWnd
// ---------------------------------------------------------------------------
class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd() = default;
    explicit CWnd(HWND hWnd) : m_hWnd(hWnd) {}   // a temporary: wraps, owns nothing
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return GetSafeHwnd(); }

    // The object attached to a window by this layer, or null.
    static CWnd* FromHandlePermanent(HWND hWnd);
    // The attached object, else a temporary wrapper kept for the calling thread.
    static CWnd* FromHandle(HWND hWnd);

    // Creation with the layer's own window class when className is null. Every window
    // created or subclassed here is routed through the layer's window procedure.
    virtual BOOL CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                          const RECT& rect, CWnd* parent, UINT id);
    virtual BOOL Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT& rect,
                        CWnd* parent, UINT id);
    BOOL SubclassWindow(HWND hWnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();
    BOOL Attach(HWND hWnd);   // attach without subclassing
    HWND Detach();
    virtual BOOL DestroyWindow();

    // One Win32 call each.
    void SetWindowText(LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }
    void GetWindowText(CString& text) const;
    CString GetWindowText() const { CString s; GetWindowText(s); return s; }
    int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL ShowWindow(int cmdShow) { return ::ShowWindow(m_hWnd, cmdShow); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE) { ::MoveWindow(m_hWnd, x, y, w, h, repaint); }
    void MoveWindow(LPCRECT r, BOOL repaint = TRUE) { MoveWindow(r->left, r->top, r->right - r->left, r->bottom - r->top, repaint); }
    BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags)
    {
        return ::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
    }
    void GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
    void GetClientRect(LPRECT r) const { ::GetClientRect(m_hWnd, r); }
    void ScreenToClient(LPRECT r) const { ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(r), 2); }
    void ScreenToClient(LPPOINT p) const { ::ScreenToClient(m_hWnd, p); }
    void ClientToScreen(LPRECT r) const { ::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<POINT*>(r), 2); }
    void ClientToScreen(LPPOINT p) const { ::ClientToScreen(m_hWnd, p); }
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void InvalidateRect(LPCRECT r, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, r, erase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    LRESULT SendMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) const { return ::SendMessageW(m_hWnd, msg, w, l); }
    BOOL PostMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) const { return ::PostMessageW(m_hWnd, msg, w, l); }
    CWnd* GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    void SetDlgItemText(int id, LPCWSTR text) { ::SetDlgItemTextW(m_hWnd, id, text); }
    CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }
    DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }
    LONG GetWindowLong(int index) const { return ::GetWindowLongW(m_hWnd, index); }
    LONG SetWindowLong(int index, LONG value) { return ::SetWindowLongW(m_hWnd, index, value); }
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT swpFlags = 0);
    BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT swpFlags = 0);
    void SetFont(CFont* font, BOOL redraw = TRUE);
    HICON SetIcon(HICON icon, BOOL big) { return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big, reinterpret_cast<LPARAM>(icon))); }
    BOOL SetMenu(CMenu* menu);
    CMenu* GetSystemMenu(BOOL revert) const;
    HDC GetDC() { return ::GetDC(m_hWnd); }
    int ReleaseDC(HDC dc) { return ::ReleaseDC(m_hWnd, dc); }
    void CenterWindow(CWnd* alternateOwner = nullptr);
    // A null caption leaves the system's default title.
    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK) const
    {
        return ::MessageBoxW(m_hWnd, text, caption, type);
    }

    // The message being handled on this thread, passed on to the default processing.
    LRESULT Default();

    // Dispatch: the message map first, then DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Called after the window's last message; the object no longer has a window.
    virtual void PostNcDestroy() {}

    // Handlers' default work (reached from derived handlers that call their base).
    void OnPaint() { Default(); }
    void OnClose() { Default(); }
    void OnDestroy() { Default(); }
    void OnSize(UINT, int, int) { Default(); }
    void OnSysCommand(UINT, LPARAM) { Default(); }
    HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
    BOOL OnDeviceChange(UINT, DWORD_PTR) { return static_cast<BOOL>(Default()); }
    BOOL OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }

    // The layer's single window procedure.
    static LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    // The layer's own window class (registered once per process).
    static LPCWSTR AfxWndClass();

protected:
    void AttachHandle(HWND hWnd);
    void DetachHandle();
    // Hands a colour message to the child it is about; true when the child answered.
    BOOL ReflectCtlColor(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

    WNDPROC m_pfnSuper = nullptr;   // the procedure replaced by subclassing

    friend class CDialog;
    friend LRESULT AfxCallWndProc(CWnd*, HWND, UINT, WPARAM, LPARAM);
};

// Dispatches one message to the object under the layer's exception fence: a framework
// exception shows the framework's error box, any other is reported to the debugger output.
LRESULT AfxCallWndProc(CWnd* wnd, HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Waits for the handles while delivering the messages other threads send to this
// thread's windows (a worker's SetWindowText waits for the user interface thread).
// Returns as WaitForMultipleObjects does, or WAIT_TIMEOUT.
DWORD AfxWaitWithMessages(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);

// ---------------------------------------------------------------------------
// Application
// ---------------------------------------------------------------------------
class CWinThread : public CCmdTarget {
    DECLARE_DYNAMIC(CWinThread)
public:
    CWnd* m_pMainWnd = nullptr;
    virtual BOOL InitInstance() { return TRUE; }
    virtual int Run();
    virtual int ExitInstance() { return 0; }
};

class CWinApp : public CWinThread {
    DECLARE_DYNAMIC(CWinApp)
public:
    explicit CWinApp(LPCWSTR appName = nullptr);
    ~CWinApp() override;

    BOOL InitInstance() override { return TRUE; }
    void SetRegistryKey(LPCWSTR key) { m_strRegistryKey = key; }
    HICON LoadIcon(UINT id) const { return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(id)); }
    void OnHelp() {}

    HINSTANCE m_hInstance = nullptr;
    CString m_strAppName;        // the executable's base name when none was given
    CString m_strRegistryKey;
    DWORD m_dwRestartManagerSupportFlags = 0;
};

#define AFX_RESTART_MANAGER_SUPPORT_RESTART 0x01

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
LPCWSTR AfxGetAppName();
// The framework's entry: InitInstance, then the message loop when it returned TRUE.
int AfxWinMain();

// A box owned by the application's main window, captioned with the application's name.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT stringId, UINT type = MB_OK, UINT helpId = 0);
CString AfxLoadString(UINT id);
