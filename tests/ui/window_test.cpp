// The window layer: message maps and their bases, command routing by id, the exception
// fence of the window procedure, and modal dialogs from templates.
#include "afxdlgs.h"
#include "afxexcept.h"
#include "guidriver.h"
#include "resource.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Exercises the window layer from a single message up to a whole application. BaseWnd and
// DerivedWnd have overlapping message maps, and their counters and return values tell which
// handler ran. DerivedWnd can also throw from a handler, to show what the window procedure lets
// through. SelfEndingDialog and the answerers let modal loops finish without a user, since DoModal
// would otherwise block the test. The last tests cover the file dialog, the application's entry
// and a message box from a worker thread.
const UINT WM_TEST_PING = WM_APP + 1;
const UINT WM_TEST_BASEONLY = WM_APP + 2;
const UINT WM_TEST_THROW = WM_APP + 3;

class BaseWnd : public CWnd {
public:
    int basePings = 0;
    int baseOnly = 0;

protected:
    // Returns 1 where the derived handler returns 7, so the caller can tell which one ran.
    LRESULT OnPing(WPARAM, LPARAM) { ++basePings; return 1; }
    // Doubling wParam shows that the argument arrives and the result travels back to the sender.
    LRESULT OnBaseOnly(WPARAM w, LPARAM) { ++baseOnly; return static_cast<LRESULT>(w) * 2; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BaseWnd, CWnd)
    ON_MESSAGE(WM_TEST_PING, &BaseWnd::OnPing)
    ON_MESSAGE(WM_TEST_BASEONLY, &BaseWnd::OnBaseOnly)
END_MESSAGE_MAP()

class DerivedWnd : public BaseWnd {
public:
    int pings = 0;
    int commandA = 0;
    int commandB = 0;
    int menuCommand = 0;
    // 1 throws a framework exception and 2 a standard one; with anything else OnThrow throws an
    // int.
    int throwKind = 0;

protected:
    LRESULT OnPing(WPARAM, LPARAM) { ++pings; return 7; }
    void OnA() { ++commandA; }
    void OnB() { ++commandB; }
    void OnMenu() { ++menuCommand; }
    LRESULT OnThrow(WPARAM, LPARAM)
    {
        if (throwKind == 1) throw CFileException(CFileException::accessDenied, ERROR_ACCESS_DENIED, CString(L"tag_map"));
        if (throwKind == 2) throw std::runtime_error("not a framework exception");
        throw 42;
    }
    DECLARE_MESSAGE_MAP()
};

// Names BaseWnd as its base, so a message without an entry here is looked up in the base's map
// next.
BEGIN_MESSAGE_MAP(DerivedWnd, BaseWnd)
    ON_MESSAGE(WM_TEST_PING, &DerivedWnd::OnPing)
    ON_BN_CLICKED(2001, &DerivedWnd::OnA)
    ON_BN_CLICKED(2002, &DerivedWnd::OnB)
    ON_COMMAND(32773, &DerivedWnd::OnMenu)
    ON_MESSAGE(WM_TEST_THROW, &DerivedWnd::OnThrow)
END_MESSAGE_MAP()

class WindowLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(wnd.CreateEx(0, nullptr, L"layer", WS_OVERLAPPEDWINDOW, CRect(0, 0, 200, 100), nullptr, 0));
    }
    // Also runs after the test that destroys the window itself, when the object's handle is
    // already null.
    void TearDown() override { wnd.DestroyWindow(); }
    DerivedWnd wnd;
};

TEST_F(WindowLayerTest, DerivedEntriesWinAndBaseEntriesStillServe)
{
    EXPECT_EQ(CWnd::FromHandlePermanent(wnd.m_hWnd), &wnd);
    EXPECT_EQ(wnd.SendMessage(WM_TEST_PING), 7);
    EXPECT_EQ(wnd.pings, 1);
    EXPECT_EQ(wnd.basePings, 0);
    // DerivedWnd has no entry for this message, so the base handler answers: 21 * 2 = 42.
    EXPECT_EQ(wnd.SendMessage(WM_TEST_BASEONLY, 21), 42);
    EXPECT_EQ(wnd.baseOnly, 1);
    // a message without an entry reaches the default processing
    wnd.SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"title"));
    EXPECT_STREQ(wnd.GetWindowText(), L"title");
}

// In WM_COMMAND the low word of wParam is the id and the high word the notification code. Menu
// items send 0 there, the same value as BN_CLICKED, and accelerators send 1.
TEST_F(WindowLayerTest, CommandsAreRoutedByControlId)
{
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(2002, BN_CLICKED), 0);
    EXPECT_EQ(wnd.commandA, 0);
    EXPECT_EQ(wnd.commandB, 1);
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(2001, BN_CLICKED), 0);
    EXPECT_EQ(wnd.commandA, 1);
    // another notification of the same control is not a click
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(2001, BN_SETFOCUS), 0);
    EXPECT_EQ(wnd.commandA, 1);
    // a menu item, and the same command from an accelerator
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(32773, 0), 0);
    wnd.SendMessage(WM_COMMAND, MAKEWPARAM(32773, 1), 0);
    EXPECT_EQ(wnd.menuCommand, 2);
}

TEST_F(WindowLayerTest, FrameworkExceptionShowsTheErrorBoxAndTheWindowLivesOn)
{
    // Must exist before the message is sent: the box appears inside SendMessage, which returns
    // only after somebody has closed it.
    guidriver::BoxAnswerer boxes(IDOK);
    wnd.throwKind = 1;
    // The handler never returned a value, so 0 is the procedure's own result after catching the
    // exception.
    EXPECT_EQ(wnd.SendMessage(WM_TEST_THROW), 0);
    std::vector<guidriver::Box> seen = boxes.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_STREQ(seen[0].caption, AfxGetAppName());
    // Built from an equal exception, so the expected text follows the system's language.
    EXPECT_STREQ(seen[0].text, CFileException(CFileException::accessDenied, ERROR_ACCESS_DENIED,
                                              CString(L"tag_map")).GetErrorMessage());
    EXPECT_TRUE(seen[0].exclamation);
    EXPECT_TRUE(IsWindow(wnd.m_hWnd));
    EXPECT_EQ(wnd.SendMessage(WM_TEST_PING), 7);
}

TEST_F(WindowLayerTest, OtherExceptionsStopQuietlyAtTheProcedure)
{
    guidriver::BoxAnswerer boxes(IDOK);
    // 2 is the standard exception, 3 the thrown int.
    for (int kind : {2, 3}) {
        wnd.throwKind = kind;
        EXPECT_EQ(wnd.SendMessage(WM_TEST_THROW), 0);
    }
    // Lets messages run for a while, so that a box opened late would still be seen.
    guidriver::Pump(50);
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(wnd.SendMessage(WM_TEST_PING), 7);
}

TEST_F(WindowLayerTest, DestroyingTheWindowDetachesTheObject)
{
    // Kept aside because m_hWnd becomes null on destruction, while the lookup needs the old
    // handle.
    HWND h = wnd.m_hWnd;
    EXPECT_TRUE(wnd.DestroyWindow());
    EXPECT_EQ(wnd.m_hWnd, nullptr);
    EXPECT_EQ(CWnd::FromHandlePermanent(h), nullptr);
}

// A dialog on the about box's template that ends itself.
class SelfEndingDialog : public CDialog {
public:
    SelfEndingDialog() : CDialog(IDD_ABOUTBOX) {}
    int inits = 0;
    int closes = 0;
    bool throwOnClose = false;
    // One field can hold both kinds, because WM_CLOSE is 16 while the command ids used here, IDOK
    // and IDCANCEL, are 1 and 2.
    UINT endWith = 0;   // WM_CLOSE or a command id posted at init
    CString caption;

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        ++inits;
        // Copied while the window exists; after DoModal there is none left to ask.
        caption = GetWindowText();
        if (endWith == WM_CLOSE)
            PostMessage(WM_CLOSE);
        else
            PostMessage(WM_COMMAND, MAKEWPARAM(endWith, BN_CLICKED), 0);
        return TRUE;
    }

protected:
    void OnClose()
    {
        ++closes;
        if (throwOnClose) {
            // Cleared before throwing, so that a second close would take the normal path and end
            // the dialog.
            throwOnClose = false;
            // Has to be posted before the throw, which leaves the handler; without it nothing
            // would end the dialog.
            PostMessage(WM_APP + 9);   // ends the dialog two posts later
            throw CFileException(CFileException::diskFull, ERROR_DISK_FULL, CString(L"tag_map"));
        }
        CDialog::OnClose();
    }
    // Any IDCANCEL that a default close processing posted would arrive before the second
    // of these and end the dialog as cancelled.
    LRESULT OnFirstPost(WPARAM, LPARAM) { PostMessage(WM_APP + 10); return 0; }
    // IDOK differs from the IDCANCEL of a normal close, so the result of DoModal shows which path
    // ended the dialog.
    LRESULT OnSecondPost(WPARAM, LPARAM) { EndDialog(IDOK); return 0; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(SelfEndingDialog, CDialog)
    ON_WM_CLOSE()
    ON_MESSAGE(WM_APP + 9, &SelfEndingDialog::OnFirstPost)
    ON_MESSAGE(WM_APP + 10, &SelfEndingDialog::OnSecondPost)
END_MESSAGE_MAP()

TEST(DialogTest, ModalDialogFromItsTemplateEndsWithItsCommand)
{
    struct Case {
        UINT endWith;
        INT_PTR result;
    } cases[] = {{IDOK, IDOK}, {IDCANCEL, IDCANCEL}, {WM_CLOSE, IDCANCEL}};
    // A fresh dialog for each case, so the count of initialisations starts at 0 again.
    for (const Case& c : cases) {
        SelfEndingDialog dlg;
        dlg.endWith = c.endWith;
        EXPECT_EQ(dlg.DoModal(), c.result) << c.endWith;
        EXPECT_EQ(dlg.inits, 1);
        EXPECT_STREQ(dlg.caption, L"关于 KorvelFactoryTool");
        EXPECT_EQ(dlg.m_hWnd, nullptr);
    }
}

// The order is: WM_CLOSE posted at initialisation, OnClose throws and the box is answered, the two
// further posts run, and the second ends the dialog with IDOK. A default close would have given
// IDCANCEL.
TEST(DialogTest, ExceptionInCloseKeepsTheDialogOpen)
{
    guidriver::BoxAnswerer boxes(IDOK);
    SelfEndingDialog dlg;
    dlg.endWith = WM_CLOSE;
    dlg.throwOnClose = true;
    // the close handler threw: the box came and the default close (a cancel) did not run
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.closes, 1);
    ASSERT_EQ(boxes.Seen().size(), 1u);
}

// With no template under this id no dialog can be created, so DoModal returns -1 at once instead
// of entering its loop.
TEST(DialogTest, MissingTemplateGivesMinusOne)
{
    CDialog dlg(4321);
    EXPECT_EQ(dlg.DoModal(), -1);
}

}  // namespace

namespace {

TEST(FileDialogTest, ChosenPathComesBackAndTheCurrentDirectoryStays)
{
    wchar_t before[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, before);
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    CString path = CString(temp) + L"kvt_pick_固件.kvp";
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Opened with share mode 0, so the file can't be opened by others until this handle is closed.
    CloseHandle(f);
    {
        // The answerer is created first, since DoModal blocks until the dialog is closed. The
        // block ends both objects before the current directory is read again.
        guidriver::FileDialogAnswerer answer(path);
        CFileDialog dlg(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_NOCHANGEDIR,
                        L"刷机固件(*.kvp;*.zip)|*.kvp;*.zip||");
        ASSERT_EQ(dlg.DoModal(), IDOK);
        // Windows paths are not case sensitive, so a different spelling from the dialog is
        // accepted.
        EXPECT_EQ(dlg.GetPathName().CompareNoCase(path), 0) << dlg.GetPathName().GetString();
        EXPECT_EQ(answer.Answered(), 1);
    }
    wchar_t after[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, after);
    EXPECT_STREQ(after, before);
    {
        // An empty path makes the answerer cancel the dialog.
        guidriver::FileDialogAnswerer cancel(L"");
        CFileDialog dlg(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_NOCHANGEDIR, L"SN文件(*.csv)|*.csv||");
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    }
    DeleteFileW(path);
}

}  // namespace

namespace {

class TestApp : public CWinApp {
public:
    bool enterLoop = false;
    int inits = 0, exits = 0;
    BOOL InitInstance() override
    {
        ++inits;
        SetRegistryKey(L"应用程序向导生成的本地应用程序");
        // The quit message is waiting before the loop starts, so the loop ends without handling
        // user input.
        if (enterLoop) PostQuitMessage(0);   // the loop ends at once
        return enterLoop ? TRUE : FALSE;
    }
    // The 7 comes back as the result of AfxWinMain, which shows that the exit code is taken from
    // here.
    int ExitInstance() override { ++exits; return 7; }
};

TEST(ApplicationTest, EntryRunsInitInstanceAndTheLoopOnlyWhenAsked)
{
    for (bool loop : {false, true}) {
        TestApp app;
        app.enterLoop = loop;
        // Constructing the object is enough to make it the current application; its destruction at
        // the end of each round clears that again, as the last check shows.
        EXPECT_EQ(AfxGetApp(), &app);
        EXPECT_EQ(AfxWinMain(), 7);
        EXPECT_EQ(app.inits, 1);
        // ExitInstance runs in both rounds, even when InitInstance returned FALSE and the loop was
        // skipped.
        EXPECT_EQ(app.exits, 1);
        EXPECT_STREQ(app.m_strRegistryKey, L"应用程序向导生成的本地应用程序");
        EXPECT_STREQ(AfxGetAppName(), L"ui_gui_tests");   // no name given: the program's
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
}

}  // namespace

namespace {

DWORD WINAPI BoxFromWorker(LPVOID)
{
    // The button chosen becomes the thread's exit code, which is how the test learns the answer.
    return static_cast<DWORD>(AfxMessageBox(L"avatar is empty"));
}

TEST(BoxAnswererTest, BoxOfAWorkerThreadIsAnsweredToo)
{
    guidriver::BoxAnswerer boxes(IDOK, 0);
    HANDLE worker = CreateThread(nullptr, 0, BoxFromWorker, nullptr, 0, nullptr);
    // The wait handles messages meanwhile, so the user interface thread stays responsive while the
    // worker's box is open.
    ASSERT_EQ(AfxWaitWithMessages(1, &worker, FALSE, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    // Read before CloseHandle, as the exit code is reachable only through an open handle.
    GetExitCodeThread(worker, &code);
    CloseHandle(worker);
    EXPECT_EQ(code, static_cast<DWORD>(IDOK));
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_STREQ(boxes.Seen()[0].text, L"avatar is empty");
}

}  // namespace
