// The property sheet as a child window: tabs from the pages' templates, pages made when
// first shown, and page changes that either page may refuse.
#include "afxdlgs.h"
#include "guidriver.h"
#include "resource.h"

#include <gtest/gtest.h>

#include <commctrl.h>

namespace {

// Drives a property sheet and counts what it asks of its pages. CountingPage records each call for
// initialising, activating and leaving, and can refuse the last two; the tests compare these
// counts with the sheet's index, its tab selection and the visible windows. SheetTest puts the
// sheet straight into a host window, and HostDialog puts it into a modal dialog that works through
// posted steps and then ends itself. Pages are added before the sheet is created in both
// arrangements.
class CountingPage : public CPropertyPage {
public:
    explicit CountingPage(UINT id) : CPropertyPage(id) {}
    // The counters go up before a refusal is decided, so sets and kills count the requests,
    // granted or not.
    int inits = 0, sets = 0, kills = 0;
    bool refuseSet = false, refuseKill = false;

    BOOL OnInitDialog() override { ++inits; return CPropertyPage::OnInitDialog(); }
    BOOL OnSetActive() override { ++sets; return refuseSet ? FALSE : CPropertyPage::OnSetActive(); }
    BOOL OnKillActive() override { ++kills; return refuseKill ? FALSE : CPropertyPage::OnKillActive(); }
};

class SheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = guidriver::CreateHostWindow(L"sheet", 900, 600);
        ASSERT_NE(host, nullptr);
        sheet.AddPage(&pages[0]);
        sheet.AddPage(&pages[1]);
        sheet.AddPage(&pages[2]);
        // Chosen before the window exists, so it only names the page that creation will show.
        sheet.SetActivePage(0);
        ASSERT_TRUE(sheet.Create(CWnd::FromHandle(host), WS_CHILD, WS_EX_CONTROLPARENT));
        // The sheet was created with WS_CHILD alone, without WS_VISIBLE, so it has to be shown
        // separately.
        sheet.ShowWindow(SW_SHOW);
    }
    // Destroying the host takes the windows of the sheet and its pages with it; the objects are
    // members and go later with the fixture.
    void TearDown() override { DestroyWindow(host); }

    // a click on a tab, as the tab control reports it
    void ClickTab(int index)
    {
        HWND tab = sheet.GetTabControl();
        // Setting the selection by message sends no TCN_SELCHANGE, so the notification is built by
        // hand. Since it is sent and not posted, the page change is finished when ClickTab
        // returns.
        TabCtrl_SetCurSel(tab, index);
        NMHDR hdr = {tab, static_cast<UINT_PTR>(GetDlgCtrlID(tab)), static_cast<UINT>(TCN_SELCHANGE)};
        SendMessageW(sheet.m_hWnd, WM_NOTIFY, hdr.idFrom, reinterpret_cast<LPARAM>(&hdr));
    }

    HWND host = nullptr;
    CountingPage pages[3] = {CountingPage(IDD_MAIN_PAGE), CountingPage(IDD_BURN_PAGE),
                             CountingPage(IDD_SERIAL_BURN_PAGE)};
    CPropertySheet sheet;
};

TEST_F(SheetTest, ChildSheetWithTemplateTitlesAndOnlyTheStartPageMade)
{
    // The mask also holds WS_POPUP and WS_CAPTION, so equality proves both are absent.
    EXPECT_EQ(guidriver::Style(sheet.m_hWnd) & (WS_CHILD | WS_POPUP | WS_CAPTION), static_cast<DWORD>(WS_CHILD));
    EXPECT_TRUE(sheet.GetExStyle() & WS_EX_CONTROLPARENT);
    HWND tab = sheet.GetTabControl();
    ASSERT_EQ(TabCtrl_GetItemCount(tab), 3);
    const wchar_t* titles[] = {L"主页", L"USB烧录", L"串口烧录"};
    for (int i = 0; i < 3; ++i) {
        wchar_t text[32] = {};
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = text;
        item.cchTextMax = 32;
        SendMessageW(tab, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
        EXPECT_STREQ(text, titles[i]);
    }
    EXPECT_NE(pages[0].m_hWnd, nullptr);
    // The tab titles were right although these two pages have no window yet, so the text can't
    // come from a page's window.
    EXPECT_EQ(pages[1].m_hWnd, nullptr);
    EXPECT_EQ(pages[2].m_hWnd, nullptr);
    EXPECT_EQ(pages[0].inits, 1);
    EXPECT_EQ(pages[0].sets, 1);
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    EXPECT_EQ(GetParent(pages[0].m_hWnd), sheet.m_hWnd);
    EXPECT_EQ(guidriver::Style(pages[0].m_hWnd) & (WS_CHILD | WS_CAPTION | WS_POPUP), static_cast<DWORD>(WS_CHILD));
    // the sheet holds the page whole
    RECT page = guidriver::RectInParent(pages[0].m_hWnd);
    RECT client = guidriver::ClientRect(sheet.m_hWnd);
    EXPECT_LE(page.right, client.right);
    EXPECT_LE(page.bottom, client.bottom);
    EXPECT_GT(page.top, 0);   // below the tabs
}

TEST_F(SheetTest, PagesChangeThroughTheSheetAndTheTabs)
{
    EXPECT_TRUE(sheet.SetActivePage(1));
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    EXPECT_EQ(pages[0].kills, 1);
    EXPECT_EQ(pages[1].inits, 1);
    EXPECT_TRUE(guidriver::Visible(pages[1].m_hWnd));
    EXPECT_FALSE(guidriver::Visible(pages[0].m_hWnd));

    ClickTab(2);
    EXPECT_EQ(sheet.GetActiveIndex(), 2);
    EXPECT_EQ(TabCtrl_GetCurSel(sheet.GetTabControl()), 2);
    ClickTab(1);
    EXPECT_EQ(pages[1].inits, 1);   // made once
    // One activation came from SetActivePage(1), the second from the click that returned from tab
    // 2.
    EXPECT_EQ(pages[1].sets, 2);
    EXPECT_TRUE(sheet.SetActivePage(1));   // already there: nothing runs
    EXPECT_EQ(pages[1].sets, 2);
    // Three pages have the indexes 0 to 2, so 3 is the first invalid one.
    EXPECT_FALSE(sheet.SetActivePage(3));
}

TEST_F(SheetTest, RefusalsKeepTheSheetWhereItIs)
{
    pages[1].refuseSet = true;
    EXPECT_FALSE(sheet.SetActivePage(1));
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    EXPECT_TRUE(guidriver::Visible(pages[0].m_hWnd));
    ClickTab(1);
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    // ClickTab had already moved the selection to 1, so the sheet must set it back after the
    // refusal.
    EXPECT_EQ(TabCtrl_GetCurSel(sheet.GetTabControl()), 0);

    pages[1].refuseSet = false;
    pages[0].refuseKill = true;
    // The page being left is asked first; its refusal ends the change before page 2 gets a window.
    EXPECT_FALSE(sheet.SetActivePage(2));
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    EXPECT_EQ(pages[2].m_hWnd, nullptr);   // never asked
    pages[0].refuseKill = false;
    EXPECT_TRUE(sheet.SetActivePage(2));
}

}  // namespace

namespace {

// The main dialog's arrangement: a modal dialog holding the sheet as a child window.
class HostDialog : public CDialog {
public:
    HostDialog() : CDialog(IDD_KORVELFACTORYTOOL_DIALOG) {}
    CountingPage first{IDD_MAIN_PAGE};
    CountingPage second{IDD_BURN_PAGE};
    CPropertySheet sheet;
    int oks = 0;
    bool switched = false;

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        sheet.AddPage(&first);
        sheet.AddPage(&second);
        sheet.Create(this, WS_CHILD, WS_EX_CONTROLPARENT);
        sheet.ShowWindow(SW_SHOW);
        // Posted, not sent, so OnStep runs from the modal loop after initialisation has returned.
        PostMessage(WM_APP + 1);
        return TRUE;
    }
    // Enter in a page reaches the dialog as IDOK; a dialog that must not end so keeps it.
    void OnOK() override { ++oks; }

protected:
    LRESULT OnStep(WPARAM, LPARAM)
    {
        // The result is kept in a member, because the test can check it only after DoModal has
        // returned.
        switched = sheet.SetActivePage(1) && second.inits == 1;
        HWND edit = ::GetDlgItem(second.m_hWnd, IDC_EDIT_SN_ADDRESS);
        ::SetFocus(edit);
        ::PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);   // through the modal loop's dialog keys
        // Queued behind the key press, so Enter is handled before the dialog ends.
        PostMessage(WM_APP + 2);
        return 0;
    }
    // OnOK doesn't end the dialog, so the IDCANCEL the test expects comes from here.
    LRESULT OnEnd(WPARAM, LPARAM) { EndDialog(IDCANCEL); return 0; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(HostDialog, CDialog)
    ON_MESSAGE(WM_APP + 1, &HostDialog::OnStep)
    ON_MESSAGE(WM_APP + 2, &HostDialog::OnEnd)
END_MESSAGE_MAP()

TEST(SheetInDialogTest, PagesLiveInsideTheModalDialog)
{
    HostDialog dlg;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(dlg.switched);
    // Exactly one: Enter in the page's edit arrived at the outer dialog, once.
    EXPECT_EQ(dlg.oks, 1);
    EXPECT_EQ(dlg.first.m_hWnd, nullptr);   // gone with the dialog
    EXPECT_EQ(dlg.sheet.m_hWnd, nullptr);
}

}  // namespace
