// The main page on a sheet with stand-in burn pages: its five buttons, the installers
// looked for below the current directory and started, and the shell's failures.
#include "guidriver.h"
#include "mainpage.h"
#include "resource.h"
#include "testutil.h"

#include <gtest/gtest.h>

namespace {

class StandInPage : public CPropertyPage {
public:
    explicit StandInPage(UINT id) : CPropertyPage(id) {}
    // When set, OnSetActive returns FALSE, which is how a property page declines to be shown.
    bool refuse = false;
    BOOL OnSetActive() override { return refuse ? FALSE : TRUE; }
};

// The folder of the running test program with its trailing backslash, so a file name can be
// appended directly. fake_installer.exe must lie there, or PlaceInstaller fails.
CString ProgramsDir()
{
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    CString dir(exe);
    return dir.Left(dir.ReverseFind(L'\\') + 1);
}

class MainPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = guidriver::CreateHostWindow(L"main page", 900, 600);
        ASSERT_NE(host, nullptr);
        // The order fixes the page indexes that the switching test relies on: main 0, USB 1,
        // serial 2.
        sheet.AddPage(&mainPage);
        sheet.AddPage(&usbPage);
        sheet.AddPage(&serialPage);
        ASSERT_TRUE(sheet.Create(CWnd::FromHandle(host), WS_CHILD, WS_EX_CONTROLPARENT));
        sheet.ShowWindow(SW_SHOW);
        guidriver::Pump(50);
    }
    // Destroying the host also destroys the sheet as its child window, while the C++ page and
    // sheet objects still exist.
    void TearDown() override { DestroyWindow(host); }

    HWND Button(int id) { return guidriver::FindControl(mainPage.m_hWnd, id); }

    // Puts the stand-in installer at drivers\<name> below the scratch folder.
    void PlaceInstaller(const wchar_t* name)
    {
        ASSERT_TRUE(testutil::MakeDirs(scratch / L"drivers"));
        ASSERT_TRUE(CopyFileW(ProgramsDir() + L"fake_installer.exe", scratch / L"drivers\\" + name, FALSE));
    }

    HWND host = nullptr;
    CMainPage mainPage;
    StandInPage usbPage{IDD_BURN_PAGE};
    StandInPage serialPage{IDD_SERIAL_BURN_PAGE};
    CPropertySheet sheet;
    testutil::TempDir scratch;
};

TEST_F(MainPageTest, TemplateButtonsInTabOrder)
{
    struct Expect {
        int id;
        const wchar_t* text;
    } expected[] = {
        {1000, L"安装USB驱动"}, {1004, L"USB烧录"}, {1005, L"串口测试"},
        {1006, L"串口烧录"}, {1001, L"安装串口驱动"},
    };
    // Walks the page's children in window order, which for a dialog is the template order and so
    // the tab order.
    HWND child = GetWindow(mainPage.m_hWnd, GW_CHILD);
    for (const Expect& e : expected) {
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(GetDlgCtrlID(child), e.id);
        EXPECT_STREQ(guidriver::Text(child), e.text);
        EXPECT_TRUE(guidriver::Style(child) & WS_TABSTOP);
        EXPECT_TRUE(guidriver::Visible(child));
        child = GetWindow(child, GW_HWNDNEXT);
    }
    // The walk must end here: a sixth control on the page would fail the test.
    EXPECT_EQ(child, nullptr);
    EXPECT_TRUE(mainPage.IsKindOf(RUNTIME_CLASS(CPropertyPage)));
}

TEST_F(MainPageTest, MissingInstallersAndTheSerialTestSayWhy)
{
    testutil::ScopedCurrentDir cwd(scratch.path());
    guidriver::BoxAnswerer boxes;
    struct Case {
        int button;
        const wchar_t* text;
    } cases[] = {
        {1000, L"找不到安装程序InstallDriver.exe！"},
        {1001, L"找不到安装程序InstallUartDriver.exe！"},
        {1005, L"功能开发中！"},
    };
    for (const Case& c : cases) {
        // Drops the boxes of the case before, so that the count of one below belongs to this
        // click.
        boxes.Clear();
        ASSERT_TRUE(guidriver::Click(Button(c.button)));
        std::vector<guidriver::Box> seen = boxes.Seen();
        // Must be an ASSERT, as seen[0] would not exist if no box had come up.
        ASSERT_EQ(seen.size(), 1u) << c.button;
        EXPECT_STREQ(seen[0].text, c.text);
        EXPECT_STREQ(seen[0].caption, L"提示");
        EXPECT_TRUE(seen[0].exclamation);
        EXPECT_FALSE(seen[0].hasCancel);
    }
    EXPECT_FALSE(testutil::ReadBytes(scratch / L"installer_ran.txt").size());
}

TEST_F(MainPageTest, ButtonsSwitchTheSheetAndARefusingPageKeepsIt)
{
    ASSERT_TRUE(guidriver::Click(Button(1004)));
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    // The page with the buttons has to be active again before the next click.
    ASSERT_TRUE(sheet.SetActivePage(0));
    ASSERT_TRUE(guidriver::Click(Button(1006)));
    EXPECT_EQ(sheet.GetActiveIndex(), 2);
    ASSERT_TRUE(sheet.SetActivePage(0));

    usbPage.refuse = true;
    ASSERT_TRUE(guidriver::Click(Button(1004)));
    // The refused switch leaves the main page showing instead of an empty sheet.
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
}

TEST_F(MainPageTest, InstallerFoundIsStartedInTheToolsCurrentDirectory)
{
    struct Case {
        int button;
        const wchar_t* name;
    } cases[] = {{1000, L"InstallDriver.exe"}, {1001, L"InstallUartDriver.exe"}};
    testutil::ScopedCurrentDir cwd(scratch.path());
    guidriver::BoxAnswerer boxes;
    for (const Case& c : cases) {
        PlaceInstaller(c.name);
        // Removes the marker of the previous installer; otherwise the second case would be
        // satisfied by the first one's file.
        DeleteFileW(scratch / L"installer_ran.txt");
        ASSERT_TRUE(guidriver::Click(Button(c.button)));
        // a hang guard while the installer process starts
        ASSERT_TRUE(guidriver::PumpUntil(
            [&] { return !testutil::ReadBytes(scratch / L"installer_ran.txt").empty(); }, 60000))
            << c.name;
        std::string ran = testutil::ReadBytes(scratch / L"installer_ran.txt");
        CString path(reinterpret_cast<const wchar_t*>(ran.data()), static_cast<int>(ran.size() / 2));
        // 9 is the length of "\drivers\". For InstallDriver.exe the last 17 + 9 = 26 characters
        // are compared, which shows that the copy in the drivers folder ran.
        EXPECT_EQ(path.Right(lstrlenW(c.name) + 9).CompareNoCase(CString(L"\\drivers\\") + c.name), 0)
            << path.GetString();
        EXPECT_TRUE(boxes.Seen().empty());
    }
}

TEST_F(MainPageTest, ShellFailureShowsPathAndResult)
{
    testutil::ScopedCurrentDir cwd(scratch.path());
    ASSERT_TRUE(testutil::MakeDirs(scratch / L"drivers"));
    // The file exists, so the lookup succeeds and the failure comes from the shell, which cannot
    // run plain text as a program.
    ASSERT_TRUE(testutil::WriteBytes(scratch / L"drivers\\InstallDriver.exe", "not a program"));
    guidriver::BoxAnswerer boxes;
    ASSERT_TRUE(guidriver::Click(Button(1000)));
    std::vector<guidriver::Box> seen = boxes.Seen();
    ASSERT_EQ(seen.size(), 1u);
    CString full;
    ASSERT_TRUE(CMainPage::InstallerPath(L"\\drivers\\InstallDriver.exe", &full));
    // The expected path comes from the page's own rule, so the test need not know how the system
    // spells the scratch folder.
    CString prefix = L"ShellExecute, path=" + full + L", ret=";
    ASSERT_EQ(seen[0].text.Left(prefix.GetLength()), prefix) << seen[0].text.GetString();
    int ret = _wtoi(seen[0].text.Mid(prefix.GetLength()));
    EXPECT_GE(ret, 0);
    // ShellExecute reports failure with values up to 32; anything higher would mean that the
    // program was started.
    EXPECT_LE(ret, 32);
    EXPECT_STRNE(seen[0].caption, L"提示");   // the system's default title
    EXPECT_FALSE(seen[0].anyIcon);
}

TEST_F(MainPageTest, Screenshot)
{
    guidriver::Pump(100);
    EXPECT_TRUE(guidriver::SaveScreenshot(host, guidriver::ScreenshotDir() + L"\\main_page.bmp"));
    // the buttons' texts are drawn: the button face holds more than its background colour
    HWND usb = Button(1000);
    guidriver::Pixels face = guidriver::Capture(usb, guidriver::ClientRect(usb));
    // The sample point near the top edge, in the middle, is taken as the background; any pixel of
    // another colour counts as drawing.
    EXPECT_GT(face.CountNot(face.At(face.width / 2, 2)), 0);
}

TEST(MainPageRules, ShellResultsOfThirtyTwoAndBelowFail)
{
    // ShellExecute returns a number dressed as an HINSTANCE. The cases sit on both sides of the
    // limit, 32 and 33, and include a large value that looks like an address.
    struct Case {
        UINT_PTR result;
        bool failed;
    } cases[] = {{0, true}, {2, true}, {31, true}, {32, true}, {33, false}, {42, false}, {0x400000, false}};
    for (const Case& c : cases)
        EXPECT_EQ(CMainPage::ShellStartFailed(reinterpret_cast<HINSTANCE>(c.result)), c.failed) << c.result;
}

TEST(MainPageRules, LongCurrentDirectoryIsReadWhole)
{
    testutil::TempDir scratch;
    // Each step adds 11 characters, so a path of 249 grows to 260, the size of a MAX_PATH buffer.
    CString dir = scratch.path();
    while (dir.GetLength() < 250) dir += L"abcdefghij\\";
    ASSERT_TRUE(testutil::MakeDirs(dir));
    testutil::ScopedCurrentDir cwd(dir);
    wchar_t now[1024] = {};
    DWORD n = GetCurrentDirectoryW(1024, now);
    // Some systems refuse or shorten such a directory; the comparison below would then say nothing
    // about long paths.
    if (n < 256) GTEST_SKIP() << "the system keeps no current directory this long";
    CString full;
    ASSERT_TRUE(CMainPage::InstallerPath(L"\\drivers\\InstallDriver.exe", &full));
    // A path cut to a fixed buffer would differ from what the 1024-character buffer received.
    EXPECT_STREQ(full, CString(now) + L"\\drivers\\InstallDriver.exe");
}

}  // namespace
