// CCustomStatic: the parent repaints under it before a text change returns, its colours
// come back to it from the parent, its first erase keeps the surface and later ones fill
// white; and, on a real display, the status line's pixels follow its text.
#include "customstatic.h"
#include "guidriver.h"

#include <gtest/gtest.h>

namespace {

// A parent that counts its paints.
class PaintCounter : public CWnd {
public:
    int paints = 0;

protected:
    void OnPaint()
    {
        // CPaintDC also validates the window. Without it Windows would keep sending WM_PAINT and
        // the count would never settle.
        CPaintDC dc(this);
        ++paints;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(PaintCounter, CWnd)
    ON_WM_PAINT()
END_MESSAGE_MAP()

class CustomStaticTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = guidriver::CreateHostWindow(L"static", 300, 120);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(parent.Create(nullptr, L"", WS_CHILD | WS_VISIBLE, CRect(0, 0, 300, 120),
                                  CWnd::FromHandle(host), 1));
        // Lets the first paints finish, so later counts come from what the test does.
        guidriver::Pump(50);
    }
    // Destroying the host takes its child windows with it, parent included, while the parent
    // object still exists.
    void TearDown() override { DestroyWindow(host); }

    HWND host = nullptr;
    PaintCounter parent;
};

TEST_F(CustomStaticTest, ParentRepaintsBeforeSetTextReturns)
{
    CCustomStatic status;
    ASSERT_TRUE(status.Create(L"", WS_CHILD | WS_VISIBLE, CRect(10, 10, 200, 30), &parent, 100));
    CStatic plain;
    ASSERT_TRUE(plain.Create(L"", WS_CHILD | WS_VISIBLE, CRect(10, 50, 200, 70), &parent, 101));
    guidriver::Pump(50);

    int before = parent.paints;
    status.SetWindowText(L"新的状态");
    // WM_PAINT normally waits for a message loop, so a higher count here means the control forced
    // the repaint itself.
    EXPECT_GT(parent.paints, before);   // no message loop ran in between
    EXPECT_STREQ(guidriver::Text(status.m_hWnd), L"新的状态");

    before = parent.paints;
    plain.SetWindowText(L"plain");
    EXPECT_EQ(parent.paints, before);   // an ordinary static leaves its parent alone
}

TEST_F(CustomStaticTest, ColourMessageComesBackAsTransparentNullBrush)
{
    CCustomStatic status;
    ASSERT_TRUE(status.Create(L"x", WS_CHILD | WS_VISIBLE, CRect(10, 10, 200, 30), &parent, 100));
    CStatic plain;
    ASSERT_TRUE(plain.Create(L"y", WS_CHILD | WS_VISIBLE, CRect(10, 50, 200, 70), &parent, 101));

    HDC dc = GetDC(parent.m_hWnd);
    // Set to OPAQUE first, so that TRANSPARENT afterwards can only come from handling the message.
    SetBkMode(dc, OPAQUE);
    // Sent to the parent, as Windows does when a static is about to draw. The last parameter names
    // the control, and the answer shows whether the parent passed the message back to it.
    LRESULT brush = SendMessageW(parent.m_hWnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                 reinterpret_cast<LPARAM>(status.m_hWnd));
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(brush), GetStockObject(NULL_BRUSH));
    EXPECT_EQ(GetBkMode(dc), TRANSPARENT);

    // The first message left the DC transparent, so it is reset before the ordinary static is
    // tried.
    SetBkMode(dc, OPAQUE);
    brush = SendMessageW(parent.m_hWnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                         reinterpret_cast<LPARAM>(plain.m_hWnd));
    EXPECT_NE(reinterpret_cast<HGDIOBJ>(brush), GetStockObject(NULL_BRUSH));
    EXPECT_EQ(GetBkMode(dc), OPAQUE);
    ReleaseDC(parent.m_hWnd, dc);
}

TEST_F(CustomStaticTest, FirstEraseKeepsTheSurfaceLaterOnesFillWhite)
{
    CCustomStatic status;
    // Created without WS_VISIBLE, so the system sends no erase of its own and the first one is the
    // test's.
    ASSERT_TRUE(status.Create(L"", WS_CHILD, CRect(10, 10, 50, 30), &parent, 100));
    EXPECT_FALSE(status.HasBackground());

    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    // The size matches the control, 50 - 10 by 30 - 10. It is made from the screen DC because a
    // new memory DC would give a monochrome bitmap and lose the red.
    HBITMAP bmp = CreateCompatibleBitmap(screen, 40, 20);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(mem, bmp);
    const COLORREF red = RGB(255, 0, 0);
    HBRUSH redBrush = CreateSolidBrush(red);
    RECT all = {0, 0, 40, 20};
    FillRect(mem, &all, redBrush);

    // TRUE tells Windows that the background is done, although the red pixels are left as they
    // were.
    EXPECT_EQ(SendMessageW(status.m_hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(mem), 0), TRUE);
    EXPECT_TRUE(status.HasBackground());
    EXPECT_EQ(GetPixel(mem, 0, 0), red);
    EXPECT_EQ(GetPixel(mem, 39, 19), red);

    EXPECT_EQ(SendMessageW(status.m_hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(mem), 0), TRUE);
    EXPECT_EQ(GetPixel(mem, 0, 0), RGB(255, 255, 255));
    // The opposite corner shows that the fill covers the whole client area.
    EXPECT_EQ(GetPixel(mem, 39, 19), RGB(255, 255, 255));

    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(mem, old);
    DeleteObject(redBrush);
    DeleteObject(bmp);
    DeleteDC(mem);
}

// On the display: a panel of cells as the burn pages make it.
TEST(CellPanelPixels, StatusLinePixelsFollowItsText)
{
    HWND host = guidriver::CreateHostWindow(L"cells", 600, 260);
    ASSERT_NE(host, nullptr);
    CCustomStatic panel;
    ASSERT_TRUE(panel.Create(L"", WS_CHILD | WS_VISIBLE, CRect(0, 0, 600, 260), CWnd::FromHandle(host), 12345));
    std::vector<std::unique_ptr<DeviceCell>> cells;
    CRect r(0, 0, 300, 60);
    UINT id = 10000;
    for (int i = 0; i < 8; ++i) {
        cells.emplace_back(new DeviceCell(&panel));
        // Create returns the id to start the next cell from, so the cells' child ids do not
        // collide.
        id = cells.back()->Create(r, id);
        CString title;
        title.Format(L"DEV %d", i + 1);
        cells.back()->SetTitle(title);
        cells.back()->SetProgress(i * 14);
        // Fills two columns, row by row: after an even index the rectangle moves right, after an
        // odd one back left and down. Eight cells take 4 * 60 = 240 of the 260 pixels.
        if (i % 2 == 0) r.OffsetRect(300, 0); else r.OffsetRect(-300, 60);
    }
    cells[0]->SetStatus(L"烧录成功！SN=KV0001");
    cells[1]->ShowError(31, L"超时");
    cells[2]->SetLabel(L"左上");
    cells[3]->EnableChildren(false);
    cells[5]->SetStatus(L"设备已移除！");
    guidriver::Pump(200);
    EXPECT_TRUE(guidriver::SaveScreenshot(host, guidriver::ScreenshotDir() + L"\\cell_panel.bmp"));

    // The first cell's ids start at 10000, and 10003 is the line that its SetStatus changes.
    HWND line = GetDlgItem(panel.m_hWnd, 10003);
    RECT client = guidriver::ClientRect(line);
    cells[0]->SetStatus(L"");
    guidriver::Pump(50);
    guidriver::Pixels blank = guidriver::Capture(line, client);
    cells[0]->SetStatus(L"烧录中 45%");
    // No Pump runs between SetStatus and this capture, so the new text must already be drawn when
    // SetStatus returns.
    guidriver::Pixels first = guidriver::Capture(line, client);
    EXPECT_NE(first, blank);
    EXPECT_GT(first.CountNot(0xFFFFFF), 0);   // some text drawn on white

    cells[0]->SetStatus(L"出错, code=-2, des=sync failed, a longer text");
    guidriver::Pixels other = guidriver::Capture(line, client);
    EXPECT_NE(other, first);

    // back to the first text: no trace of the longer one remains
    cells[0]->SetStatus(L"烧录中 45%");
    guidriver::Pixels again = guidriver::Capture(line, client);
    EXPECT_EQ(again, first);
    // The cells were built with a pointer to panel, so they go first, while it and its window
    // still exist.
    cells.clear();
    DestroyWindow(host);
}

}  // namespace
