// Drivers for GUI tests: find controls by id, click and type the way an operator would,
// read texts, states and rectangles, answer the message boxes that a handler shows (their
// captions and texts are kept for assertions), pump messages, and capture pixels.
// The test's own thread is the user interface thread of the windows under test.
#pragma once

#include "afxstr.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace guidriver {

// A plain visible top-level window to put the windows under test in (client size w by h,
// at the screen's top left). Destroy it with DestroyWindow.
HWND CreateHostWindow(const wchar_t* title, int clientW, int clientH);

// The first descendant of root (at any depth) with that control id, or null.
HWND FindControl(HWND root, int id);

// A click on an enabled, visible button (BM_CLICK, as a mouse click would do); false,
// with nothing sent, for a button that an operator could not click.
bool Click(HWND button);
bool ClickId(HWND root, int id);
// Types each character as a key press would (WM_CHAR), so the control's limits apply.
void Type(HWND edit, const wchar_t* text);

CString Text(HWND wnd);
bool Enabled(HWND wnd);
bool Visible(HWND wnd);            // the window's own visible style
DWORD Style(HWND wnd);
RECT RectInParent(HWND wnd);       // window rectangle in the parent's client coordinates
RECT ClientRect(HWND wnd);

// Delivers the calling thread's messages for the time given.
void Pump(DWORD ms);
// Delivers messages until done() holds; false when it did not within the time-out (a
// hang guard, never a speed check).
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 20000);

// One message box seen by a BoxAnswerer.
struct Box {
    CString caption;
    CString text;
    bool hasCancel = false;
    bool exclamation = false;    // shows the system's exclamation icon
    bool anyIcon = false;
};

// While alive, answers every message box shown by the given thread (0: by any thread of
// this process, as a box from a worker thread) with the given button (IDOK, IDCANCEL...),
// after noting it.
class BoxAnswerer {
public:
    explicit BoxAnswerer(int answer = IDOK, DWORD uiThread = GetCurrentThreadId());
    ~BoxAnswerer();
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

    void SetAnswer(int answer);
    std::vector<Box> Seen() const;
    void Clear();

private:
    static DWORD WINAPI ThreadMain(LPVOID self);
    void Run();

    DWORD m_uiThread;
    volatile LONG m_answer;
    volatile LONG m_stop = 0;
    HANDLE m_thread = nullptr;
    mutable CRITICAL_SECTION m_cs;
    std::vector<Box> m_seen;
};

// While alive, answers every file open or save dialog of the given thread: with a path,
// typed into its file name field and confirmed, or, for an empty path, with Cancel.
class FileDialogAnswerer {
public:
    explicit FileDialogAnswerer(const CString& path, DWORD uiThread = GetCurrentThreadId());
    ~FileDialogAnswerer();
    FileDialogAnswerer(const FileDialogAnswerer&) = delete;
    FileDialogAnswerer& operator=(const FileDialogAnswerer&) = delete;
    int Answered() const { return static_cast<int>(m_answered); }

private:
    static DWORD WINAPI ThreadMain(LPVOID self);
    CString m_path;
    DWORD m_uiThread;
    volatile LONG m_stop = 0;
    volatile LONG m_answered = 0;
    HANDLE m_thread = nullptr;
};

// 32-bit BGRA pixels of a rectangle of a window's client area, read from the window.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<unsigned> data;
    bool operator==(const Pixels& o) const { return width == o.width && height == o.height && data == o.data; }
    bool operator!=(const Pixels& o) const { return !(*this == o); }
    unsigned At(int x, int y) const { return data[static_cast<size_t>(y) * width + x]; }
    int CountNot(unsigned color) const;
};
Pixels Capture(HWND wnd, const RECT& clientRect);
// The whole window, frame included, as a 24-bit BMP file; false when it could not be written.
bool SaveScreenshot(HWND wnd, const CString& path);
// The build's screenshot folder (beside the programs' folder), created on demand.
CString ScreenshotDir();

}  // namespace guidriver
