// DeviceCell: layout and ids, the texts it shows, its children's states, and updates from
// a worker thread while the user interface thread runs its loop.
#include "customstatic.h"
#include "guidriver.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <map>

namespace {

// The styles the cell asks for at creation (controls may change their own later: an
// edit turns its border style into drawing of its own), by control id.
std::map<UINT, DWORD> g_requested;
// Assigned in SetUp before the cell creates its windows, so the hook procedure can pass it on to
// CallNextHookEx.
HHOOK g_hook = nullptr;
// Runs inside window creation, before the new window gets its first message, so it sees the style
// exactly as the caller passed it.
LRESULT CALLBACK RecordCreation(int code, WPARAM w, LPARAM l)
{
    if (code == HCBT_CREATEWND) {
        const CBT_CREATEWNDW* c = reinterpret_cast<const CBT_CREATEWNDW*>(l);
        // For a child window hMenu carries the control id, which becomes the key; a later creation
        // with the same id overwrites the entry.
        g_requested[static_cast<UINT>(reinterpret_cast<UINT_PTR>(c->lpcs->hMenu))] =
            static_cast<DWORD>(c->lpcs->style);
    }
    // A nonzero result for HCBT_CREATEWND would stop the creation, so the answer is left to the
    // next hook.
    return CallNextHookEx(g_hook, code, w, l);
}

// Builds a chain of windows for each test: a host, a panel in it, and the cell's controls as
// children of the panel. Tests call the cell's methods and then read the result from the controls
// themselves, found by id through Child.
class DeviceCellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = guidriver::CreateHostWindow(L"cell", 320, 80);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(panel.Create(L"", WS_CHILD | WS_VISIBLE, CRect(0, 0, 320, 80),
                                 CWnd::FromHandle(host), 12345));
        cell.reset(new DeviceCell(&panel));
        // The map is global and outlives a test, so entries of the previous cell have to go before
        // recording starts.
        g_requested.clear();
        g_hook = SetWindowsHookExW(WH_CBT, RecordCreation, nullptr, GetCurrentThreadId());
        // The hook covers just this call: host and panel already exist, and unhooking follows at
        // once, so their styles never enter the map.
        next = cell->Create(CRect(0, 0, 300, 60), 10000);
        UnhookWindowsHookEx(g_hook);
    }
    void TearDown() override
    {
        // The cell is deleted while the panel's window still exists; destroying the host then
        // destroys the panel's window with it.
        cell.reset();
        DestroyWindow(host);
    }
    // GetDlgItem looks at direct children only, so a hit also proves that the control's parent is
    // the panel; an absent id gives null.
    HWND Child(int id) { return GetDlgItem(panel.m_hWnd, id); }

    HWND host = nullptr;
    CCustomStatic panel;
    std::unique_ptr<DeviceCell> cell;
    UINT next = 0;
};

CString ClassOf(HWND wnd)
{
    wchar_t name[64] = {};
    GetClassNameW(wnd, name, 64);
    return CString(name);
}

// For a 300 by 60 cell the rows are 2 to 19, 21 to 38 and 40 to 57: each 17 high with a gap of 2.
// They span 4 to 296, and title and label share the first row, meeting at 201. Style 0x50000000 is
// WS_CHILD | WS_VISIBLE; the label adds WS_BORDER, 0x00800000.
TEST_F(DeviceCellTest, LayoutIdsAndWindowsOfTheExampleRectangle)
{
    EXPECT_EQ(next, 10004u);
    struct Expect {
        int id;
        RECT rect;
        const wchar_t* cls;
        DWORD style;
    } expected[] = {
        {10000, {4, 2, 201, 19}, L"Edit", 0x50000000},
        {10001, {201, 2, 296, 19}, L"Edit", 0x50800000},
        {10002, {4, 21, 296, 38}, PROGRESS_CLASSW, 0x50000000},
        {10003, {4, 40, 296, 57}, L"Static", 0x50000000},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.id);
        HWND w = Child(e.id);
        ASSERT_NE(w, nullptr);
        RECT r = guidriver::RectInParent(w);
        EXPECT_EQ(r.left, e.rect.left);
        EXPECT_EQ(r.top, e.rect.top);
        EXPECT_EQ(r.right, e.rect.right);
        EXPECT_EQ(r.bottom, e.rect.bottom);
        // Window class names are not case sensitive, so the spelling the system reports may differ
        // in case.
        EXPECT_EQ(ClassOf(w).CompareNoCase(e.cls), 0) << ClassOf(w).GetString();
        // exactly: no edit or static style bits (single line, left aligned, not read-only,
        // no automatic scrolling)
        EXPECT_EQ(g_requested[static_cast<UINT>(e.id)], e.style);
    }
    EXPECT_NE(CWnd::FromHandlePermanent(Child(10003)), nullptr);
    // The window class would only say "Static"; the object attached to the handle shows that it is
    // a CCustomStatic.
    EXPECT_TRUE(CWnd::FromHandlePermanent(Child(10003))->IsKindOf(RUNTIME_CLASS(CCustomStatic)));
}

TEST_F(DeviceCellTest, NextCellStartsAtTheReturnedId)
{
    DeviceCell second(&panel);
    // Starting at 10004, four controls take the ids up to 10007, so 10008 is the next free one.
    EXPECT_EQ(second.Create(CRect(0, 60, 300, 80), next), 10008u);
    EXPECT_NE(Child(10007), nullptr);
    RECT r = guidriver::RectInParent(Child(10004));
    // The rectangle's top of 60 plus the margin of 2, so positions follow the rectangle and not
    // just its size.
    EXPECT_EQ(r.top, 62);
}

TEST_F(DeviceCellTest, FontIsTenPointSongtiOnTextWindowsOnly)
{
    for (int id : {10000, 10001, 10003}) {
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(Child(id), WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr) << id;
        LOGFONTW lf = {};
        GetObjectW(font, sizeof lf, &lf);
        EXPECT_STREQ(lf.lfFaceName, L"宋体");
        HDC dc = GetDC(nullptr);
        // A negative height asks for character height without internal leading. At 96 dots per
        // inch, 10 points give MulDiv(10, 96, 72) = 13, so -13.
        EXPECT_EQ(lf.lfHeight, -MulDiv(10, GetDeviceCaps(dc, LOGPIXELSY), 72));
        ReleaseDC(nullptr, dc);
    }
    HFONT cellFont = reinterpret_cast<HFONT>(SendMessageW(Child(10000), WM_GETFONT, 0, 0));
    EXPECT_NE(reinterpret_cast<HFONT>(SendMessageW(Child(10002), WM_GETFONT, 0, 0)), cellFont);
}

// A negative code shows its 32-bit pattern, so -1 becomes 0xffffffff. The "%s" in a description
// must come out unchanged, which means the text is inserted as data and not used as a format.
TEST_F(DeviceCellTest, ShowErrorFormatsTheCodeAsUnsignedHex)
{
    struct Case {
        int code;
        const wchar_t* des;
        const wchar_t* shown;
    } cases[] = {
        {31, L"timeout", L"error=0x1f, des=timeout"},
        {-1, L"读写失败 %s", L"error=0xffffffff, des=读写失败 %s"},
        {0, L"", L"error=0x0, des="},
        {0xF0, L"rom", L"error=0xf0, des=rom"},
    };
    for (const Case& c : cases) {
        cell->ShowError(c.code, c.des);
        EXPECT_STREQ(guidriver::Text(Child(10003)), c.shown);
    }
}

TEST_F(DeviceCellTest, TextsReachTheirWindows)
{
    cell->SetTitle(L"DEV 3");
    cell->SetStatus(L"烧录成功！");
    cell->SetProgress(42);
    EXPECT_STREQ(guidriver::Text(Child(10000)), L"DEV 3");
    EXPECT_STREQ(guidriver::Text(Child(10003)), L"烧录成功！");
    EXPECT_EQ(SendMessageW(Child(10002), PBM_GETPOS, 0, 0), 42);
    EXPECT_STREQ(guidriver::Text(Child(10001)), L"");
}

TEST_F(DeviceCellTest, LabelCueIsNotPartOfTheLabel)
{
    wchar_t cue[64] = {};
    // The size 64 counts characters, not bytes. Cue banners need version 6 of the common controls.
    ASSERT_TRUE(SendMessageW(Child(10001), EM_GETCUEBANNER, reinterpret_cast<WPARAM>(cue), 64));
    EXPECT_STREQ(cue, L"请输入标签");
    EXPECT_TRUE(cell->GetLabel().IsEmpty());
    cell->SetLabel(L"左1");
    EXPECT_STREQ(cell->GetLabel(), L"左1");
    cell->SetLabel(L"");
    EXPECT_TRUE(cell->GetLabel().IsEmpty());
}

// The label is 95 pixels wide (201 to 296), far too narrow for 200 wide letters, so the edit must
// refuse some of them.
TEST_F(DeviceCellTest, TypingStopsAtTheVisibleWidth)
{
    CString typed(L'W', 200);
    guidriver::Type(Child(10001), typed);
    CString label = cell->GetLabel();
    EXPECT_GT(label.GetLength(), 0);
    EXPECT_LT(label.GetLength(), 200);   // no automatic horizontal scrolling
}

TEST_F(DeviceCellTest, EnableChildrenLeavesTheTitleAlone)
{
    cell->EnableChildren(false);
    EXPECT_TRUE(guidriver::Enabled(Child(10000)));
    for (int id : {10001, 10002, 10003}) EXPECT_FALSE(guidriver::Enabled(Child(id))) << id;
    cell->EnableChildren(true);
    for (int id : {10000, 10001, 10002, 10003}) EXPECT_TRUE(guidriver::Enabled(Child(id))) << id;
}

TEST_F(DeviceCellTest, ShowLabelHidesOnlyTheLabel)
{
    cell->ShowLabel(false);
    EXPECT_FALSE(guidriver::Visible(Child(10001)));
    for (int id : {10000, 10002, 10003}) EXPECT_TRUE(guidriver::Visible(Child(id))) << id;
    cell->ShowLabel(true);
    EXPECT_TRUE(guidriver::Visible(Child(10001)));
}

// Lives on the test's stack, so the worker may use it only while the test is waiting for the
// thread.
struct WorkerArgs {
    DeviceCell* cell;
    int steps;
};

DWORD WINAPI UpdateFromWorker(LPVOID p)
{
    WorkerArgs* a = static_cast<WorkerArgs*>(p);
    // The upper bound is included: with 100 steps the loop makes 101 rounds and ends at position
    // 100.
    for (int i = 0; i <= a->steps; ++i) {
        CString text;
        text.Format(L"烧录中 %d%%", i);
        a->cell->SetStatus(text);   // waits for the user interface thread each time
        a->cell->SetProgress(i);
    }
    // Replaces the last status text, since both calls write to control 10003; -2 appears as
    // 0xfffffffe.
    a->cell->ShowError(-2, L"sync");
    return 0;
}

TEST_F(DeviceCellTest, WorkerThreadUpdatesWhileTheLoopRuns)
{
    WorkerArgs args = {cell.get(), 100};
    HANDLE worker = CreateThread(nullptr, 0, UpdateFromWorker, &args, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    // the layer's wait delivers the worker's sent messages; a hang guard, not a timing
    DWORD r = AfxWaitWithMessages(1, &worker, FALSE, 60000);
    // Closed before the result is asserted, because a failed ASSERT leaves the test at once.
    CloseHandle(worker);
    ASSERT_EQ(r, WAIT_OBJECT_0);
    EXPECT_EQ(SendMessageW(Child(10002), PBM_GETPOS, 0, 0), 100);
    EXPECT_STREQ(guidriver::Text(Child(10003)), L"error=0xfffffffe, des=sync");
}

}  // namespace
