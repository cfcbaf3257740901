// GUI test drivers.
#include "guidriver.h"

#include <cstdio>

namespace guidriver {

namespace {

// Carries the wanted id into the enumeration and the result out, since the callback gets a single
// LPARAM. A search without a match leaves found at null.
struct FindState {
    int id;
    HWND found;
};

BOOL CALLBACK FindChildProc(HWND wnd, LPARAM param)
{
    FindState* s = reinterpret_cast<FindState*>(param);
    // Returning FALSE ends the enumeration, so with duplicate ids the first window enumerated
    // wins.
    if (GetDlgCtrlID(wnd) == s->id) {
        s->found = wnd;
        return FALSE;
    }
    return TRUE;
}

// Message box parts in Wine's and Windows' box template.
const int kBoxTextId = 0xFFFF;
const int kBoxIconId = 0x0440;

LRESULT CALLBACK HostProc(HWND wnd, UINT msg, WPARAM w, LPARAM l)
{
    return DefWindowProcW(wnd, msg, w, l);
}

}  // namespace

HWND CreateHostWindow(const wchar_t* title, int clientW, int clientH)
{
    // The static's initialiser runs once per process, on the first call. Later calls reuse the
    // registered class, as a second registration under the same name would fail.
    static const ATOM atom = [] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = HostProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = L"GuiTestHost";
        return RegisterClassW(&wc);
    }();
    (void)atom;
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    RECT r = {0, 0, clientW, clientH};
    // Grows r outwards from the wanted client area, which makes left and top negative. The window
    // size is therefore taken from differences, not from right and bottom alone.
    AdjustWindowRect(&r, style, FALSE);
    HWND wnd = CreateWindowExW(0, L"GuiTestHost", title, style, 0, 0, r.right - r.left,
                               r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (wnd) {
        ShowWindow(wnd, SW_SHOW);
        SetForegroundWindow(wnd);
        // Paints at once, without waiting for a message loop to deliver WM_PAINT.
        UpdateWindow(wnd);
    }
    return wnd;
}

HWND FindControl(HWND root, int id)
{
    FindState s = {id, nullptr};
    EnumChildWindows(root, FindChildProc, reinterpret_cast<LPARAM>(&s));   // every depth
    return s.found;
}

bool Click(HWND button)
{
    // IsWindowVisible also requires every parent to be visible, so a button on a hidden page is
    // refused even if its own style says visible.
    if (!button || !IsWindowEnabled(button) || !IsWindowVisible(button)) return false;
    // SendMessageW returns when the click handler has finished. A handler that opens a modal box
    // keeps this call waiting until the box closes, which is why boxes are answered from another
    // thread.
    SendMessageW(button, BM_CLICK, 0, 0);
    return true;
}

bool ClickId(HWND root, int id)
{
    return Click(FindControl(root, id));
}

void Type(HWND edit, const wchar_t* text)
{
    // Sends one UTF-16 unit per message with a repeat count of 1. No key-down or key-up messages
    // go with it.
    for (const wchar_t* p = text; *p; ++p) SendMessageW(edit, WM_CHAR, *p, 1);
}

CString Text(HWND wnd)
{
    // The reported length may exceed the real one, so it only sizes the buffer (plus one for the
    // terminator). The string is built from the count that GetWindowTextW returns.
    int n = GetWindowTextLengthW(wnd);
    std::vector<wchar_t> buf(static_cast<size_t>(n) + 1, L'\0');
    int got = GetWindowTextW(wnd, buf.data(), n + 1);
    return CString(buf.data(), got > 0 ? got : 0);
}

bool Enabled(HWND wnd) { return IsWindowEnabled(wnd) != FALSE; }
// Tests the window's own style bit, unlike the check in Click: a control in a hidden parent still
// counts as visible here.
bool Visible(HWND wnd) { return (GetWindowLongW(wnd, GWL_STYLE) & WS_VISIBLE) != 0; }
DWORD Style(HWND wnd) { return static_cast<DWORD>(GetWindowLongW(wnd, GWL_STYLE)); }

RECT RectInParent(HWND wnd)
{
    RECT r;
    GetWindowRect(wnd, &r);
    // Treats the RECT as two points, from screen to parent client coordinates. With the parent's
    // client origin at (100,50), a control at (110,70)-(160,90) becomes (10,20)-(60,40).
    MapWindowPoints(nullptr, GetParent(wnd), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

RECT ClientRect(HWND wnd)
{
    RECT r;
    GetClientRect(wnd, &r);
    return r;
}

void Pump(DWORD ms)
{
    DWORD start = GetTickCount();
    MSG msg;
    for (;;) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return;
        // Sleeps until a message arrives or the rest of the time is up. The return above keeps ms
        // - elapsed above zero.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    // The condition is tested before any pumping, so one that already holds succeeds without
    // delivering messages, even with a time-out of 0.
    while (!done()) {
        if (GetTickCount() - start >= timeoutMs) return false;
        Pump(10);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Message boxes
// ---------------------------------------------------------------------------
BoxAnswerer::BoxAnswerer(int answer, DWORD uiThread) : m_uiThread(uiThread), m_answer(answer)
{
    // Must come before the thread starts, because Run enters this lock when it notes a box.
    InitializeCriticalSection(&m_cs);
    m_thread = CreateThread(nullptr, 0, &BoxAnswerer::ThreadMain, this, 0, nullptr);
}

BoxAnswerer::~BoxAnswerer()
{
    // The thread works on this object's members, so it has to end before the lock and the list go
    // away.
    InterlockedExchange(&m_stop, 1);
    if (m_thread) {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    DeleteCriticalSection(&m_cs);
}

void BoxAnswerer::SetAnswer(int answer) { InterlockedExchange(&m_answer, answer); }

std::vector<Box> BoxAnswerer::Seen() const
{
    EnterCriticalSection(&m_cs);
    // Copied under the lock, so the caller can walk the result while the thread goes on adding
    // boxes.
    std::vector<Box> copy = m_seen;
    LeaveCriticalSection(&m_cs);
    return copy;
}

void BoxAnswerer::Clear()
{
    EnterCriticalSection(&m_cs);
    m_seen.clear();
    LeaveCriticalSection(&m_cs);
}

DWORD WINAPI BoxAnswerer::ThreadMain(LPVOID self)
{
    static_cast<BoxAnswerer*>(self)->Run();
    return 0;
}

namespace {
struct BoxSearch {
    HWND found;
};
BOOL CALLBACK FindBoxProc(HWND wnd, LPARAM param)
{
    wchar_t cls[16] = {};
    GetClassNameW(wnd, cls, 16);
    // A dialog counts as a message box when it has the standard dialog class, is visible and holds
    // the box text control. Other dialogs are passed over.
    if (lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(wnd) && GetDlgItem(wnd, kBoxTextId)) {
        reinterpret_cast<BoxSearch*>(param)->found = wnd;
        return FALSE;
    }
    return TRUE;
}
BOOL CALLBACK FindOwnBoxProc(HWND wnd, LPARAM param)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    // EnumWindows also lists other programs' windows. Filtering by process id keeps their boxes
    // from being answered.
    return pid == GetCurrentProcessId() ? FindBoxProc(wnd, param) : TRUE;
}
}  // namespace

void BoxAnswerer::Run()
{
    // The box answered last. It may stay on screen for a few rounds after its answer is posted,
    // and must not be noted or answered twice. It is reset once no box is found, so a later box
    // that reuses the handle is handled too.
    HWND answered = nullptr;
    while (!m_stop) {
        BoxSearch s = {nullptr};
        if (m_uiThread)
            EnumThreadWindows(m_uiThread, FindBoxProc, reinterpret_cast<LPARAM>(&s));
        else
            EnumWindows(FindOwnBoxProc, reinterpret_cast<LPARAM>(&s));
        if (s.found && s.found != answered) {
            Box box;
            box.caption = Text(s.found);
            box.text = Text(GetDlgItem(s.found, kBoxTextId));
            box.hasCancel = GetDlgItem(s.found, IDCANCEL) != nullptr;
            HWND icon = GetDlgItem(s.found, kBoxIconId);
            HICON shown = icon ? reinterpret_cast<HICON>(SendMessageW(icon, STM_GETICON, 0, 0)) : nullptr;
            box.anyIcon = shown != nullptr && IsWindowVisible(icon);
            // LoadIconW with a null instance returns a shared system icon, so the handles can be
            // compared instead of the pictures.
            box.exclamation = box.anyIcon && shown == LoadIconW(nullptr, IDI_EXCLAMATION);
            EnterCriticalSection(&m_cs);
            // Noted before the answer is posted, so the box is already in Seen() when the code
            // that showed it continues.
            m_seen.push_back(box);
            LeaveCriticalSection(&m_cs);
            // Read once, so the button handle and the command id agree even if SetAnswer runs in
            // between.
            int answer = static_cast<int>(m_answer);
            HWND button = GetDlgItem(s.found, answer);
            // Builds the notification that a clicked button sends to its dialog. Posting lets this
            // thread go on without waiting for the box to close.
            PostMessageW(s.found, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), reinterpret_cast<LPARAM>(button));
            answered = s.found;
        } else if (!s.found) {
            answered = nullptr;
        }
        Sleep(10);
    }
}

// ---------------------------------------------------------------------------
// File dialogs
// ---------------------------------------------------------------------------
namespace {
// The file name field of the common file dialogs: a combo box (cmb13) in the explorer
// style, an edit (edt1) in the old one.
const int kFileNameCombo = 0x047C;
const int kFileNameEdit = 0x0480;

// Tells file dialogs from other dialogs by their file name field, in either style. Here param
// points straight at the caller's HWND.
BOOL CALLBACK FindFileDialogProc(HWND wnd, LPARAM param)
{
    wchar_t cls[16] = {};
    GetClassNameW(wnd, cls, 16);
    if (lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(wnd) &&
        (GetDlgItem(wnd, kFileNameCombo) || GetDlgItem(wnd, kFileNameEdit))) {
        *reinterpret_cast<HWND*>(param) = wnd;
        return FALSE;
    }
    return TRUE;
}
}  // namespace

FileDialogAnswerer::FileDialogAnswerer(const CString& path, DWORD uiThread)
    : m_path(path), m_uiThread(uiThread)
{
    m_thread = CreateThread(nullptr, 0, &FileDialogAnswerer::ThreadMain, this, 0, nullptr);
}

FileDialogAnswerer::~FileDialogAnswerer()
{
    InterlockedExchange(&m_stop, 1);
    if (m_thread) {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
}

DWORD WINAPI FileDialogAnswerer::ThreadMain(LPVOID param)
{
    FileDialogAnswerer* self = static_cast<FileDialogAnswerer*>(param);
    // Keeps a dialog that is still closing from being answered again, as in BoxAnswerer::Run.
    HWND answered = nullptr;
    while (!self->m_stop) {
        HWND dlg = nullptr;
        EnumThreadWindows(self->m_uiThread, FindFileDialogProc, reinterpret_cast<LPARAM>(&dlg));
        if (dlg && dlg != answered) {
            if (self->m_path.IsEmpty()) {
                PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(dlg, IDCANCEL)));
            } else {
                int field = GetDlgItem(dlg, kFileNameCombo) ? kFileNameCombo : kFileNameEdit;
                // The text is set by a sent message, so the path is in the field before the posted
                // IDOK is handled.
                SetDlgItemTextW(dlg, field, self->m_path);
                PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(dlg, IDOK)));
            }
            // Counts cancelled dialogs as well as confirmed ones, once per dialog.
            InterlockedIncrement(&self->m_answered);
            answered = dlg;
        } else if (!dlg) {
            answered = nullptr;
        }
        Sleep(20);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Pixels
// ---------------------------------------------------------------------------
int Pixels::CountNot(unsigned color) const
{
    int n = 0;
    // Ignores the top byte, so 0xFF102030 equals 0x00102030 here, whereas operator== compares all
    // 32 bits.
    for (unsigned p : data)
        if ((p & 0xFFFFFF) != (color & 0xFFFFFF)) ++n;
    return n;
}

namespace {
// Copies through a 32-bit DIB, so the pixel layout is the same whatever the source's colour depth.
Pixels Grab(HDC src, int x, int y, int w, int h)
{
    Pixels px;
    px.width = w;
    px.height = h;
    px.data.assign(static_cast<size_t>(w) * h, 0);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;   // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC mem = CreateCompatibleDC(src);
    HBITMAP dib = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, w, h, src, x, y, SRCCOPY);
    // GDI may batch drawing calls. The flush completes the BitBlt before the bits are read
    // directly from memory.
    GdiFlush();
    // Rows of 32-bit pixels need no padding, so one copy covers the image. Without a bitmap the
    // pixels stay zero.
    if (bits) memcpy(px.data.data(), bits, px.data.size() * 4);
    // The bitmap must be out of the DC before it can be deleted.
    SelectObject(mem, old);
    DeleteObject(dib);
    DeleteDC(mem);
    return px;
}
}  // namespace

Pixels Capture(HWND wnd, const RECT& r)
{
    HDC dc = GetDC(wnd);
    Pixels px = Grab(dc, r.left, r.top, r.right - r.left, r.bottom - r.top);
    ReleaseDC(wnd, dc);
    return px;
}

CString ScreenshotDir()
{
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    CString dir(exe);
    dir = dir.Left(dir.ReverseFind(L'\\'));           // build\bin
    dir = dir.Left(dir.ReverseFind(L'\\')) + L"\\screenshots";
    // Fails harmlessly when the folder exists; the path is returned either way.
    CreateDirectoryW(dir, nullptr);
    return dir;
}

bool SaveScreenshot(HWND wnd, const CString& path)
{
    RECT r;
    GetWindowRect(wnd, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    // A window DC starts at the window's outer corner, frame included, so the grab begins at 0,0.
    HDC dc = GetWindowDC(wnd);
    Pixels px = Grab(dc, 0, 0, w, h);
    ReleaseDC(wnd, dc);
    if (w <= 0 || h <= 0) return false;

    // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and gets 16, a
    // width of 4 stays at 12.
    const int stride = (w * 3 + 3) & ~3;
    BITMAPFILEHEADER fh = {};
    BITMAPINFOHEADER ih = {};
    ih.biSize = sizeof ih;
    ih.biWidth = w;
    ih.biHeight = h;   // bottom-up
    ih.biPlanes = 1;
    ih.biBitCount = 24;
    ih.biSizeImage = static_cast<DWORD>(stride * h);
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof ih;
    fh.bfSize = fh.bfOffBits + ih.biSizeImage;
    FILE* f = _wfopen(path, L"wb");
    if (!f) return false;
    fwrite(&fh, sizeof fh, 1, f);
    fwrite(&ih, sizeof ih, 1, f);
    std::vector<unsigned char> row(static_cast<size_t>(stride), 0);
    // A positive biHeight means the bottom row comes first, while px is stored top-down, so the
    // rows are written from last to first.
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            unsigned p = px.At(x, y);
            // Stores blue, green, red: 0x00102030 becomes the bytes 0x30, 0x20, 0x10. The padding
            // bytes at the row's end keep their initial zero.
            row[x * 3 + 0] = p & 0xFF;
            row[x * 3 + 1] = (p >> 8) & 0xFF;
            row[x * 3 + 2] = (p >> 16) & 0xFF;
        }
        fwrite(row.data(), row.size(), 1, f);
    }
    return fclose(f) == 0;
}

}  // namespace guidriver
