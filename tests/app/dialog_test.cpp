// The main dialog run modally, as the application runs it, and driven from inside its own
// modal loop: layout, menus, the about box, closing with and without a burn, the keys that
// would end a dialog, device broadcasts, the run log and the stored settings at start.
#include "korvelfactorytooldlg.h"

#include "burnadmin.h"
#include "customstatic.h"
#include "fileutil.h"
#include "globalstorage.h"
#include "guidriver.h"
#include "resource.h"
#include "serialportlist.h"
#include "testutil.h"
#include "zipfixture.h"

#include <gtest/gtest.h>

#include <dbt.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using guidriver::Box;
using guidriver::BoxAnswerer;
using guidriver::FileDialogAnswerer;
using testutil::ReadBytes;
using testutil::WriteBytes;

// Drives the real main dialog from a timer. RunModal publishes a ModalRun in g_run, arms the first
// timer and enters DoModal; StepTimer then runs one step per tick and arms the next tick once the
// step has returned, until the list is used up or the dialog is gone. RunModal returns the code
// the dialog ended with, which tells a dialog that closed itself from one left open. Boxes that a
// step opens are answered by helper objects that live beside the run, and the fixture gives each
// test its own current directory.
typedef std::function<void(CKorvelFactoryToolDlg&)> Step;

// Runs the dialog with DoModal; each step runs from a timer of the dialog's own modal loop,
// so between steps the loop handles keys the way it does for an operator. A dialog still
// shown after the last step is ended with kLeftOpen.
const INT_PTR kLeftOpen = 0x4B4F;

// Lives on the stack of RunModal, so it is valid only until DoModal has returned and g_run is
// cleared.
struct ModalRun {
    CKorvelFactoryToolDlg* dlg;
    std::vector<Step> steps;
    size_t next = 0;
    UINT_PTR timer = 0;   // the one pending step timer
};
// A timer callback gets no user pointer, so the current run is found through this global. That
// allows one run at a time.
ModalRun* g_run = nullptr;

void CALLBACK StepTimer(HWND, UINT, UINT_PTR id, DWORD)
{
    ::KillTimer(nullptr, id);
    ModalRun* run = g_run;
    // A tick can still be queued after its timer was killed. The id check drops one that belongs
    // to an earlier run or to a timer already handled.
    if (!run || run->timer != id) return;
    run->timer = 0;
    HWND wnd = run->dlg->m_hWnd;
    // Returning without a new timer ends the chain, so the remaining steps are skipped once the
    // dialog is closed.
    if (!wnd || !::IsWindowVisible(wnd)) return;   // ended by an earlier step
    if (run->next < run->steps.size()) {
        // The index moves on before the step runs, and the next timer is set only after it
        // returns. A step that opens a modal box therefore cannot be entered again or overtaken by
        // the next one while the box pumps messages.
        run->steps[run->next++](*run->dlg);
        run->timer = ::SetTimer(nullptr, 0, 30, &StepTimer);
    } else {
        ::EndDialog(wnd, kLeftOpen);
    }
}

INT_PTR RunModal(CKorvelFactoryToolDlg& dlg, std::vector<Step> steps)
{
    ModalRun run{&dlg, std::move(steps)};
    g_run = &run;
    // Armed before DoModal because that call blocks until the dialog ends; the tick is delivered
    // by the dialog's own loop.
    run.timer = ::SetTimer(nullptr, 0, 30, &StepTimer);
    INT_PTR result = dlg.DoModal();
    // a step that ended the dialog left a timer for the next one
    if (run.timer) ::KillTimer(nullptr, run.timer);
    // Cleared before the last pump, so a late tick finds no run and does not touch the ModalRun
    // about to go out of scope.
    g_run = nullptr;
    guidriver::Pump(20);   // a timer queued in the last moment
    return result;
}

// While alive, closes every about box of this thread with its OK button and counts them.
class AboutBoxCloser {
public:
    // The thread starts in the constructor body, after the initialisers of m_stop and m_closed
    // have run, so it cannot see them unset or have its count overwritten.
    AboutBoxCloser() : m_ui(GetCurrentThreadId()) { m_thread = CreateThread(nullptr, 0, &Main, this, 0, nullptr); }
    // Waits for the thread to leave its loop, because that thread works on this object's members
    // until then.
    ~AboutBoxCloser()
    {
        InterlockedExchange(&m_stop, 1);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    int Closed() const { return static_cast<int>(m_closed); }

private:
    // Accepts a visible window with the exact about title and an OK button, stores it through
    // param and returns FALSE to stop the enumeration. If nothing matches, the caller's handle
    // stays null.
    static BOOL CALLBACK Find(HWND wnd, LPARAM param)
    {
        wchar_t title[64] = {};
        GetWindowTextW(wnd, title, 64);
        if (IsWindowVisible(wnd) && lstrcmpW(title, L"关于 KorvelFactoryTool") == 0 &&
            GetDlgItem(wnd, IDOK)) {
            *reinterpret_cast<HWND*>(param) = wnd;
            return FALSE;
        }
        return TRUE;
    }
    static DWORD WINAPI Main(LPVOID p)
    {
        AboutBoxCloser* self = static_cast<AboutBoxCloser*>(p);
        HWND answered = nullptr;
        while (!self->m_stop) {
            HWND box = nullptr;
            EnumThreadWindows(self->m_ui, &Find, reinterpret_cast<LPARAM>(&box));
            // A box can stay visible for some rounds after its click was posted. Remembering the
            // handle keeps one box from being counted and clicked twice.
            if (box && box != answered) {
                InterlockedIncrement(&self->m_closed);
                // Posted rather than sent, so this thread does not wait on the user interface
                // thread, which may itself be waiting for it in the destructor.
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
                answered = box;
            }
            Sleep(10);
        }
        return 0;
    }
    DWORD m_ui;
    HANDLE m_thread;
    volatile LONG m_stop = 0;
    volatile LONG m_closed = 0;
};

// Uninstalls and closes the run log a dialog opened, so its folder can go.
void CloseRunLog()
{
    // The logger must let go of the printer before it is deleted, or the next log line would go to
    // a destroyed object.
    SetLogPrinter(nullptr);
    delete CKorvelFactoryToolDlg::TakeRunLogPrinter();
}

class MainDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests use relative names such as tag_map and log\run.log; with the scratch folder as
        // current directory these start out absent for each test.
        cwd.reset(new testutil::ScopedCurrentDir(scratch.path()));
        // the USB page opens only with the driver in the store
        CString store = scratch / L"sys\\";
        CBurnPage::SetSystemFolderForTests(store);
        // Places one driver file in each of two store layouts, so the page finds it whichever of
        // them it looks in.
        for (const wchar_t* f : {L"DriverStore\\FileRepository\\korvel_libusb0_t\\amd64\\libusb0.sys",
                                 L"DRVSTORE\\korvel_lib_t\\x86\\libusb0.sys"}) {
            CString file = store + f;
            ASSERT_TRUE(testutil::MakeDirs(file.Left(file.ReverseFind(L'\\'))));
            ASSERT_TRUE(WriteBytes(file, "sys"));
        }
        // Replaces the lister with one that finds no ports, so the serial ports of the machine
        // running the tests play no part.
        CSerialBurnPage::SetPortLister([](CArray<SSerInfo, SSerInfo&>& ports) {
            ports.RemoveAll();
            return CString();
        });
        // The storage is one instance for the whole process. Loading a file that does not exist
        // and resetting path and address removes what an earlier test left behind.
        GlobalStorage* storage = GlobalStorage::Instance();
        storage->GetSnFile()->load(scratch / L"none.csv");
        storage->SetSnPath(CString());
        storage->SetSnAddress(GlobalStorage::DEFAULT_SN_ADDRESS);
    }
    void TearDown() override
    {
        // The log file is closed first and the current directory left last, since Windows does not
        // remove a folder that holds an open file or is a current directory.
        CloseRunLog();
        BurnAdmin::releaseInstance();
        CSerialBurnPage::SetPortLister(nullptr);
        cwd.reset();
    }

    // Builds a small package with three entries of generated content. Repeated calls write to the
    // same path in the scratch folder.
    CString MakePackage()
    {
        CString path = scratch / L"demo.kvp";
        EXPECT_TRUE(zipfixture::WriteZip(path, {{"flashboot.bin", zipfixture::Noise(3000, 1)},
                                                {"master.bin", zipfixture::Noise(5000, 2)},
                                                {"burner.img", zipfixture::Noise(2000, 3)}}));
        return path;
    }

    // Steps that bring a burn page to burning through its own buttons.
    Step StartUsbBurn()
    {
        // Captures the fixture, so the package is written when the step runs, not when the list is
        // built. A failed ASSERT leaves only this lambda; the later steps still run and may fail
        // in turn.
        return [this](CKorvelFactoryToolDlg& dlg) {
            ASSERT_TRUE(dlg.GetSheet().SetActivePage(1));
            HWND page = dlg.GetBurnPage().m_hWnd;
            {
                // The answerer lives just for this click, so it cannot catch a file dialog opened
                // later in the test.
                FileDialogAnswerer answer(MakePackage());
                ASSERT_TRUE(guidriver::ClickId(page, IDC_BTN_SELECT_FIRMWARE));
                ASSERT_EQ(1, answer.Answered());
            }
            ASSERT_TRUE(guidriver::ClickId(page, IDC_BTN_START_BURN));
            ASSERT_TRUE(dlg.GetBurnPage().IsBurning());
        };
    }
    Step StartSerialBurn()
    {
        // The same path as the USB step, on page 2 and with the serial page's own buttons.
        return [this](CKorvelFactoryToolDlg& dlg) {
            ASSERT_TRUE(dlg.GetSheet().SetActivePage(2));
            HWND page = dlg.GetSerialBurnPage().m_hWnd;
            {
                FileDialogAnswerer answer(MakePackage());
                ASSERT_TRUE(guidriver::ClickId(page, IDC_BTN_SELECT_FIRMWARE));
                ASSERT_EQ(1, answer.Answered());
            }
            ASSERT_TRUE(guidriver::ClickId(page, IDC_BTN_START_BURN));
            ASSERT_TRUE(dlg.GetSerialBurnPage().IsBurning());
        };
    }

    // Declared before cwd, so it is destroyed after it: the current directory is left before the
    // folder is removed, even if TearDown did not get that far.
    testutil::TempDir scratch;
    std::unique_ptr<testutil::ScopedCurrentDir> cwd;
};

TEST_F(MainDialogTest, SizeStyleAndFooterFollowTheMainPage)
{
    CKorvelFactoryToolDlg dlg;
    INT_PTR result = RunModal(dlg, {[](CKorvelFactoryToolDlg& d) {
        // The expected value is WS_CAPTION (0x00C00000) plus WS_SYSMENU (0x00080000) plus
        // WS_MINIMIZEBOX (0x00020000). Visibility and sibling clipping are masked out because they
        // are not part of what is checked.
        EXPECT_EQ(0x00CA0000u, d.GetStyle() & ~(WS_VISIBLE | WS_CLIPSIBLINGS));
        EXPECT_TRUE(d.GetExStyle() & WS_EX_APPWINDOW);
        CRect page, outer, client, footer, sheet;
        d.GetSheet().GetActivePage()->GetWindowRect(&page);
        EXPECT_EQ(0, d.GetSheet().GetActiveIndex());
        d.GetWindowRect(&outer);
        d.GetClientRect(&client);
        HWND footerWnd = ::GetDlgItem(d.m_hWnd, IDC_STATIC_FOOTER);
        EXPECT_EQ(CString(L"本工具由Tomvale提供"), guidriver::Text(footerWnd));
        footer = guidriver::RectInParent(footerWnd);
        sheet = guidriver::RectInParent(d.GetSheet().m_hWnd);
        // The sheet sits at the client origin with exactly the page's size, so the page decides
        // the whole layout.
        EXPECT_EQ(CRect(0, 0, page.Width(), page.Height()), sheet);
        EXPECT_TRUE(d.GetSheet().GetExStyle() & WS_EX_CONTROLPARENT);
        EXPECT_EQ(page.Width() + 20, outer.Width());
        // The outer height is the page, the footer, one caption button height, one menu bar and 20
        // pixels. A larger system font changes the metrics, so they are read here instead of being
        // fixed.
        EXPECT_EQ(page.Height() + footer.Height() + ::GetSystemMetrics(SM_CYSIZE) +
                      ::GetSystemMetrics(SM_CYMENU) + 20,
                  outer.Height());
        // The footer is centred: a client width of 600 and a footer of 200 put its left edge at
        // 200. The integer division drops an odd pixel.
        EXPECT_EQ((client.Width() - footer.Width()) / 2, footer.left);
        EXPECT_EQ(client.Height() - footer.Height() - 6, footer.top);
        // the three tabs, from the pages' own titles
        HWND tab = d.GetSheet().GetTabControl();
        ASSERT_EQ(3, TabCtrl_GetItemCount(tab));
        const wchar_t* titles[] = {L"主页", L"USB烧录", L"串口烧录"};
        for (int i = 0; i < 3; ++i) {
            wchar_t text[32] = {};
            TCITEMW item = {};
            item.mask = TCIF_TEXT;
            item.pszText = text;
            item.cchTextMax = 32;
            TabCtrl_GetItem(tab, i, &item);
            EXPECT_STREQ(titles[i], text);
        }
        // a resize or maximise from outside is not offered
        HMENU sys = ::GetSystemMenu(d.m_hWnd, FALSE);
        // Passing FALSE above returns this window's own copy of the system menu, the one the about
        // entry was appended to.
        EXPECT_EQ(0u, d.GetStyle() & (WS_THICKFRAME | WS_MAXIMIZEBOX));
        int last = ::GetMenuItemCount(sys) - 1;
        EXPECT_EQ(static_cast<UINT>(IDM_ABOUTBOX), ::GetMenuItemID(sys, last));
        wchar_t text[64] = {};
        ::GetMenuStringW(sys, last, text, 64, MF_BYPOSITION);
        EXPECT_STREQ(L"关于 KorvelFactoryTool(&A)...", text);
        guidriver::SaveScreenshot(d.m_hWnd, guidriver::ScreenshotDir() + L"\\main_dialog.bmp");
    }});
    // This code comes only from StepTimer, so it also proves that the step ran and did not close
    // the dialog.
    EXPECT_EQ(kLeftOpen, result);
}

TEST_F(MainDialogTest, TheApplicationIconServesAsWindowDragAndMinimisedIcon)
{
    CKorvelFactoryToolDlg dlg;
    LRESULT big = 0, small = 0, drag = 0;
    bool minimised = false;
    INT_PTR result = RunModal(dlg, {[&](CKorvelFactoryToolDlg& d) {
        big = d.SendMessage(WM_GETICON, ICON_BIG);
        small = d.SendMessage(WM_GETICON, ICON_SMALL);
        drag = d.SendMessage(WM_QUERYDRAGICON);
        // drawn by the dialog itself while minimised
        d.ShowWindow(SW_MINIMIZE);
        // Invalidate alone would leave the painting for later; UpdateWindow forces it now, while
        // the window is still minimised.
        d.Invalidate();
        d.UpdateWindow();
        minimised = d.IsIconic() != FALSE;
        d.ShowWindow(SW_RESTORE);
    }});
    EXPECT_EQ(kLeftOpen, result);
    EXPECT_NE(0, big);
    // One icon handle is expected to serve all three requests, so the handles themselves are
    // compared.
    EXPECT_EQ(big, small);
    EXPECT_EQ(big, drag);
    EXPECT_TRUE(minimised);
}

TEST_F(MainDialogTest, AboutBoxFromTheSystemMenuAndTheMenuBarEmptyItemDoesNothing)
{
    CKorvelFactoryToolDlg dlg;
    AboutBoxCloser about;
    // Stands by for boxes other than the about box; an empty list afterwards shows that the empty
    // menu item opened none.
    BoxAnswerer boxes(IDOK);
    INT_PTR result = RunModal(dlg, {[&](CKorvelFactoryToolDlg& d) {
        HMENU bar = ::GetMenu(d.m_hWnd);
        ASSERT_NE(nullptr, bar);
        ASSERT_EQ(2, ::GetMenuItemCount(bar));
        EXPECT_EQ(static_cast<UINT>(ID_MENU_EMPTY), ::GetMenuItemID(bar, 0));
        EXPECT_TRUE(::GetMenuState(bar, 0, MF_BYPOSITION) & MF_DISABLED);
        EXPECT_EQ(static_cast<UINT>(ID_MENU_ABOUT), ::GetMenuItemID(bar, 1));

        // Each send returns only after its modal about box is closed, so the two boxes appear one
        // after the other and the closer counts two.
        d.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        d.SendMessage(WM_COMMAND, ID_MENU_ABOUT, 0);
        d.SendMessage(WM_COMMAND, ID_MENU_EMPTY, 0);
    }});
    EXPECT_EQ(kLeftOpen, result);
    EXPECT_EQ(2, about.Closed());
    EXPECT_TRUE(boxes.Seen().empty());   // and nothing else was shown
}

TEST_F(MainDialogTest, ClosingWithoutABurnAsksNothingAndWritesNoLabels)
{
    CKorvelFactoryToolDlg dlg;
    // Were a question asked, Cancel would keep the dialog open and the result would be kLeftOpen,
    // so a wrong question shows up in both checks.
    BoxAnswerer boxes(IDCANCEL);
    INT_PTR result = RunModal(dlg, {[](CKorvelFactoryToolDlg& d) { d.SendMessage(WM_CLOSE); }});
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_FALSE(IsPathExist(L"tag_map"));
}

TEST_F(MainDialogTest, ClosingDuringAUsbBurnAsksThenSavesLabelsAndStops)
{
    CKorvelFactoryToolDlg dlg;
    BoxAnswerer boxes(IDCANCEL);
    // Each flag starts at the value the test rejects, so a step that did not run cannot pass as a
    // success.
    bool shown = false, burning = false, engine = false, labels = true;
    INT_PTR result = RunModal(dlg, {
        StartUsbBurn(),
        [&](CKorvelFactoryToolDlg& d) {
            // Sent, not posted: the question is asked and answered within this call, so the lines
            // below read the state after Cancel.
            d.SendMessage(WM_CLOSE);   // answered with Cancel
            shown = ::IsWindowVisible(d.m_hWnd) != FALSE;
            burning = d.GetBurnPage().IsBurning();
            engine = BurnAdmin::peekInstance() != nullptr;
            labels = IsPathExist(L"tag_map") != FALSE;
            boxes.SetAnswer(IDOK);
            d.SendMessage(WM_CLOSE);
        }});
    // Cancel kept everything as it was
    EXPECT_TRUE(shown);
    EXPECT_TRUE(burning);
    EXPECT_TRUE(engine);
    EXPECT_FALSE(labels);
    EXPECT_EQ(IDCANCEL, result);
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(2u, seen.size());
    for (const Box& b : seen) {
        EXPECT_EQ(CString(L"烧录进行中"), b.caption);
        EXPECT_EQ(CString(L"关闭软件将会造成正在烧录的固件烧录\n失败，确认关闭吗？"), b.text);
        EXPECT_TRUE(b.hasCancel);
        EXPECT_TRUE(b.exclamation);
    }
    EXPECT_TRUE(IsPathExist(L"tag_map"));
    // The page object can still be asked after DoModal because the dialog is a local of the test;
    // only its windows are gone.
    EXPECT_FALSE(dlg.GetBurnPage().IsBurning());
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());   // the engine was released
}

TEST_F(MainDialogTest, ClosingDuringAUsbBurnWhoseLabelsCannotBeSavedKeepsTheBurn)
{
    // a folder in the label file's place cannot be replaced by the save
    ASSERT_TRUE(testutil::MakeDirs(scratch / L"tag_map\\held"));
    CKorvelFactoryToolDlg dlg;
    BoxAnswerer boxes(IDOK);
    bool stayed = false, burning = false;
    INT_PTR result = RunModal(dlg, {
        StartUsbBurn(),
        [](CKorvelFactoryToolDlg& d) { d.SendMessage(WM_CLOSE); },
        [&](CKorvelFactoryToolDlg& d) {
            stayed = true;   // this step runs only while the dialog is still there
            burning = d.GetBurnPage().IsBurning() && BurnAdmin::peekInstance() != nullptr;
            // Takes away the obstacle so that the second close can save the labels and end the
            // dialog; otherwise the run would end with kLeftOpen.
            testutil::RemoveTree(scratch / L"tag_map");
            d.SendMessage(WM_CLOSE);
        }});
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(burning);
    EXPECT_EQ(IDCANCEL, result);
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(3u, seen.size());   // the question, why the labels were not saved, the question
    EXPECT_EQ(CString(L"烧录进行中"), seen[0].caption);
    EXPECT_NE(CString(L"烧录进行中"), seen[1].caption);
    EXPECT_EQ(CString(L"烧录进行中"), seen[2].caption);
    // The name must now be a file, not the folder the test had put there.
    EXPECT_TRUE(IsPathExist(L"tag_map") && !IsDirectory(L"tag_map"));
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
}

TEST_F(MainDialogTest, ClosingDuringASerialBurnStopsItWithoutLabels)
{
    CKorvelFactoryToolDlg dlg;
    BoxAnswerer boxes(IDOK);
    INT_PTR result = RunModal(dlg, {StartSerialBurn(), [](CKorvelFactoryToolDlg& d) { d.SendMessage(WM_CLOSE); }});
    EXPECT_EQ(IDCANCEL, result);
    ASSERT_EQ(1u, boxes.Seen().size());
    EXPECT_EQ(CString(L"烧录进行中"), boxes.Seen()[0].caption);
    EXPECT_FALSE(dlg.GetSerialBurnPage().IsBurning());
    // The labels belong to the USB burn, so stopping a serial one must leave no label file.
    EXPECT_FALSE(IsPathExist(L"tag_map"));
}

// Enter and Esc as the dialog manager turns them into commands: by keys typed into a
// page's edit, handled by the dialog's own modal loop.
TEST_F(MainDialogTest, EnterAndEscDuringABurnNeverEndTheDialogWithoutTheStop)
{
    CKorvelFactoryToolDlg dlg;
    BoxAnswerer boxes(IDCANCEL);
    // Builds a step for one key. vk is captured by value because the returned step runs long after
    // this call has ended.
    auto key = [](UINT vk) {
        return [vk](CKorvelFactoryToolDlg& d) {
            HWND edit = guidriver::FindControl(d.GetBurnPage().m_hWnd, IDC_EDIT_SN_PATH);
            // The keys need an enabled edit to go to. If the path edit is missing or disabled
            // during the burn, the label edit of the first cell takes them.
            HWND target = edit && ::IsWindowEnabled(edit) ? edit : d.GetBurnPage().GetCell(0)->LabelEdit().m_hWnd;
            ::SetFocus(target);
            ::PostMessageW(target, WM_KEYDOWN, vk, 1);
            ::PostMessageW(target, WM_KEYUP, vk, 0xC0000001);
        };
    };
    bool afterEnter = false, afterEscCancel = false;
    INT_PTR result = RunModal(dlg, {
        StartUsbBurn(),
        key(VK_RETURN),
        [&](CKorvelFactoryToolDlg& d) {
            // The key was only posted, so it gets time to travel through the message loop before
            // the state is read.
            guidriver::Pump(50);
            afterEnter = ::IsWindowVisible(d.m_hWnd) && d.GetBurnPage().IsBurning() && boxes.Seen().empty();
        },
        key(VK_ESCAPE),
        [&](CKorvelFactoryToolDlg& d) {
            guidriver::Pump(50);
            afterEscCancel = ::IsWindowVisible(d.m_hWnd) && d.GetBurnPage().IsBurning() && boxes.Seen().size() == 1;
            // the same commands sent straight to the dialog
            d.SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            boxes.SetAnswer(IDOK);
            d.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }});
    EXPECT_TRUE(afterEnter);
    EXPECT_TRUE(afterEscCancel);
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(2u, boxes.Seen().size());
    EXPECT_TRUE(IsPathExist(L"tag_map"));
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
}

TEST_F(MainDialogTest, BroadcastsReachTheSerialPageOnlyOnceItWasActivated)
{
    CKorvelFactoryToolDlg dlg;
    // Starts at a value that is neither FALSE nor TRUE, so a message that was not sent cannot
    // satisfy a check.
    LRESULT before = -1, after = -1;
    INT_PTR result = RunModal(dlg, {[&](CKorvelFactoryToolDlg& d) {
        // The structure ends in a one-character name array, so 16 more characters are allocated
        // behind it. COM77 needs six with its terminator.
        std::vector<unsigned char> buf(sizeof(DEV_BROADCAST_PORT_W) + 16 * sizeof(wchar_t), 0);
        auto* port = reinterpret_cast<DEV_BROADCAST_PORT_W*>(buf.data());
        port->dbcp_size = static_cast<DWORD>(buf.size());
        port->dbcp_devicetype = DBT_DEVTYP_PORT;
        lstrcpyW(port->dbcp_name, L"COM77");
        LPARAM data = reinterpret_cast<LPARAM>(buf.data());
        ASSERT_TRUE(d.GetSheet().SetActivePage(1));   // the USB page does not count
        // The serial page has not been shown yet, so the port arrival must go unhandled and return
        // FALSE.
        before = d.SendMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, data);
        ASSERT_TRUE(d.GetSheet().SetActivePage(2));
        ASSERT_TRUE(d.GetSheet().SetActivePage(0));   // left while idle: still active
        after = d.SendMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, data);
    }});
    EXPECT_EQ(kLeftOpen, result);
    EXPECT_EQ(FALSE, before);
    EXPECT_EQ(TRUE, after);
}

// Leaving the serial page during a burn stops it; when the USB page then refuses to be
// shown (no USB driver), the serial page stays shown and still follows the ports of its
// next burn.
TEST_F(MainDialogTest, TheSerialPageStaysActiveWhenTheUsbPageRefusesToBeShown)
{
    CBurnPage::SetSystemFolderForTests(scratch / L"nodriver\\");
    CKorvelFactoryToolDlg dlg;
    BoxAnswerer boxes(IDOK);
    int activeAfterLeave = -1, shownAfterLeave = -1;
    LRESULT arrival = -1;
    CString title;
    bool served = false;
    INT_PTR result = RunModal(dlg, {StartSerialBurn(), [&](CKorvelFactoryToolDlg& d) {
        CSerialBurnPage& page = d.GetSerialBurnPage();
        EXPECT_FALSE(d.GetSheet().SetActivePage(1));
        EXPECT_FALSE(page.IsBurning()) << "the leave stopped the burn";
        activeAfterLeave = page.IsActive();
        shownAfterLeave = d.GetSheet().GetActiveIndex();
        ASSERT_TRUE(guidriver::ClickId(page.m_hWnd, IDC_BTN_START_BURN));
        ASSERT_TRUE(page.IsBurning());
        std::vector<unsigned char> buf(sizeof(DEV_BROADCAST_PORT_W) + 16 * sizeof(wchar_t), 0);
        auto* port = reinterpret_cast<DEV_BROADCAST_PORT_W*>(buf.data());
        port->dbcp_size = static_cast<DWORD>(buf.size());
        port->dbcp_devicetype = DBT_DEVTYP_PORT;
        lstrcpyW(port->dbcp_name, L"COM78");
        arrival = d.SendMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(buf.data()));
        title = guidriver::Text(page.GetAvatar(0)->GetCell()->TitleEdit().m_hWnd);
        served = page.GetAvatar(0)->IsRunning() != 0;
        d.SendMessage(WM_CLOSE);
    }});
    EXPECT_EQ(IDCANCEL, result);
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(3u, seen.size());   // the leave, the missing driver, the close
    EXPECT_EQ(CString(L"进入其他页将会停止烧录，确认吗？"), seen[0].text);
    EXPECT_EQ(CString(L"检测到libusb驱动未安装，请先安装驱动"), seen[1].text);
    EXPECT_EQ(2, shownAfterLeave);
    EXPECT_EQ(1, activeAfterLeave) << "the serial page is the one shown";
    EXPECT_EQ(TRUE, arrival);
    EXPECT_EQ(CString(L"COM78"), title);
    EXPECT_TRUE(served);
    EXPECT_FALSE(dlg.GetSerialBurnPage().IsBurning());
}

TEST_F(MainDialogTest, StartCreatesTheLogFolderAndEmptiesTheRunLog)
{
    {
        CKorvelFactoryToolDlg dlg;
        // Without steps the first tick ends the dialog, which is enough to run its start code.
        RunModal(dlg, {});
    }
    EXPECT_TRUE(IsDirectory(L"log"));
    EXPECT_TRUE(IsPathExist(L"log\\run.log"));
    // The first dialog's log must be closed here, since the test is about to overwrite the same
    // file.
    CloseRunLog();

    ASSERT_TRUE(WriteBytes(L"log\\run.log", "an old run\r\n"));
    CKorvelFactoryToolDlg dlg;
    RunModal(dlg, {[](CKorvelFactoryToolDlg&) { LogI("dialog_test", __LINE__, "a new run"); }});
    // Closes the log before it is read, so the check sees the complete file.
    CloseRunLog();
    std::string text = ReadBytes(L"log\\run.log");
    EXPECT_EQ(std::string::npos, text.find("an old run"));
    EXPECT_NE(std::string::npos, text.find("a new run"));
}

TEST_F(MainDialogTest, StoredSnListIsLoadedAtStartUnlessItHasVanished)
{
    CString list = scratch / L"sns.csv";
    ASSERT_TRUE(WriteBytes(list, "SN0001,0\r\nSN0002,0\r\n"));
    GlobalStorage* storage = GlobalStorage::Instance();
    storage->SetSnPath(list);
    // The path is saved as well as set, so the dialog finds it when it reads the stored settings
    // at start.
    ASSERT_TRUE(storage->Save());
    {
        CKorvelFactoryToolDlg dlg;
        RunModal(dlg, {});
    }
    EXPECT_TRUE(storage->GetSnFile()->isLoaded());
    CloseRunLog();

    storage->GetSnFile()->load(scratch / L"none.csv");   // lets go of the file
    ASSERT_TRUE(DeleteFileW(list));
    BoxAnswerer boxes(IDOK);
    CKorvelFactoryToolDlg dlg;
    // The one empty step changes nothing; the run only has to start with the list missing and
    // remain open.
    INT_PTR result = RunModal(dlg, {[](CKorvelFactoryToolDlg&) {}});
    EXPECT_EQ(kLeftOpen, result);
    EXPECT_FALSE(storage->GetSnFile()->isLoaded());
    // The path is kept although its file is gone, and no box reports it: the setting outlives a
    // list that is missing for a while.
    EXPECT_EQ(list, storage->GetSnPath());
    EXPECT_TRUE(boxes.Seen().empty());
}

}  // namespace
