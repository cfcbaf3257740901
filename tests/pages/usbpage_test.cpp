// The USB burn page as a window on a sheet, driven like an operator would, with the USB
// engine serving devices of the simulated USB world.
#include "burnpage.h"

#include "fileutil.h"
#include "globalstorage.h"
#include "objectfile.h"
#include "guidriver.h"
#include "resource.h"
#include "testutil.h"
#include "usb_fakes.h"
#include "usbworld.h"
#include "zipfixture.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <memory>
#include <set>
#include <string>

namespace {

using guidriver::Box;
using guidriver::BoxAnswerer;
using guidriver::FileDialogAnswerer;
using testutil::ReadBytes;
using testutil::WriteBytes;

// Both paths have the same shape: a package folder, an architecture folder, then the file.
// RemoveDrivers relies on that depth when it cuts a path back to its package folder, so a path
// with another depth would make it delete the wrong folder.
const wchar_t kStoreFile[] = L"C:\\Windows\\System32\\DriverStore\\FileRepository\\korvel_libusb0_pagetest\\amd64\\libusb0.sys";
const wchar_t kXpStoreFile[] = L"C:\\Windows\\System32\\DRVSTORE\\korvel_lib_pagetest\\x86\\libusb0.sys";

// Creates the folders and a three-byte file. The content is no real driver, so the tests that pass
// with it show that activation goes by the file's presence. An ASSERT that fails in a helper like
// this one returns from the helper, not from the test that called it.
void PlaceDriver(const CString& file)
{
    CString dir = file.Left(file.ReverseFind(L'\\'));
    ASSERT_TRUE(testutil::MakeDirs(dir));
    ASSERT_TRUE(WriteBytes(file, "sys"));
}

// Cuts each path twice at its last backslash. For kStoreFile the first cut leaves the path ending
// in amd64, the second the one ending in korvel_libusb0_pagetest, and that folder is removed with
// everything below it. The store folders above it stay.
void RemoveDrivers()
{
    for (const wchar_t* f : {kStoreFile, kXpStoreFile}) {
        CString file(f);
        CString package = file.Left(file.ReverseFind(L'\\'));
        testutil::RemoveTree(package.Left(package.ReverseFind(L'\\')));
    }
}

// The device id of a simulated port. A cell shows this text as its title once the port's device
// holds it, which is how the tests tell which port sits in which cell.
std::string PortId(int port)
{
    char id[256];
    kw_port_device_id(port, id, sizeof id);
    return id;
}

// Gives the sheet a page at index 0, so that the burn page at index 1 can be entered and left as a
// step of its own and the sheet's answer to each can be checked.
class StandInPage : public CPropertyPage {
public:
    StandInPage() : CPropertyPage(IDD_MAIN_PAGE) {}
};

// Fixture for the page on a real sheet. GlobalStorage and BurnAdmin are single objects of the
// whole process, so what one test leaves in them would reach the next. SetUp therefore puts the
// settings back and TearDown releases the engine, whatever state the test ended in.
class UsbPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kw_reset();
        // StopWithSixteenBurningReturnsEveryUnfinishedSn sets a slow link; both numbers go back to
        // 0 here before each test.
        kw_set_link(nullptr, 0, 0);
        PlaceDriver(kStoreFile);
        PlaceDriver(kXpStoreFile);
        // The page works with relative names such as tag_map, global_storage and temp_image. With
        // the scratch folder as current directory they land there, so this has to come before a
        // page is built.
        cwd.reset(new testutil::ScopedCurrentDir(scratch.path()));
        // The process's settings: no SN list, no stored path, the default address.
        GlobalStorage* storage = GlobalStorage::Instance();
        // No test creates this file. The load is expected to fail and serves to drop the list an
        // earlier test loaded, so its result is not checked.
        storage->GetSnFile()->load(scratch / L"no_such_list.csv");
        storage->SetSnPath(CString());
        storage->SetSnAddress(GlobalStorage::DEFAULT_SN_ADDRESS);
        // The burn count belongs to the process and grows from test to test, so expected counts
        // are relative to it: with 5 at the start, sixteen burns must show 21.
        countAtStart = storage->GetBurnCount();
    }
    void TearDown() override
    {
        // Some tests end in the middle of a burn, and a failed ASSERT can do so too. ToggleBurn
        // starts a burn on an idle page, hence the IsBurning check; page is null in a test that
        // never called Open. The stop comes first because it updates controls, which must still
        // exist.
        if (page && page->IsBurning()) page->ToggleBurn();
        BurnAdmin::releaseInstance();
        // Destroying the host also destroys the sheet and the page below it while their C++
        // objects are still alive; the fixture's members go after TearDown. A test without Open
        // has no host.
        if (host) DestroyWindow(host);
        guidriver::Pump(20);
        kw_reset();
        RemoveDrivers();
    }

    // Builds the page (it reads "tag_map" now) and shows it on a sheet.
    void Open(bool activate = true)
    {
        host = guidriver::CreateHostWindow(L"usb page", 1100, 760);
        ASSERT_NE(nullptr, host);
        page.reset(new CBurnPage());
        sheet.AddPage(&first);
        sheet.AddPage(page.get());
        ASSERT_TRUE(sheet.Create(CWnd::FromHandle(host), WS_CHILD, WS_EX_CONTROLPARENT));
        sheet.ShowWindow(SW_SHOW);
        // A sheet makes a page's window when the page is first activated. After Open(false) the
        // burn page has no window yet, so Ctl and the cells cannot be used until an activation has
        // been tried.
        if (activate) {
            ASSERT_TRUE(sheet.SetActivePage(1));
        }
        guidriver::Pump(20);
    }

    HWND Ctl(int id) { return guidriver::FindControl(page->m_hWnd, id); }
    CString Status(int cell) { return guidriver::Text(page->GetCell(cell)->StatusLine().m_hWnd); }
    // True when the status begins with the text. "烧录成功！SN=KV1001" matches "烧录成功！"; an empty status
    // matches no text, because Find then gives -1.
    bool Says(int cell, const wchar_t* text) { return Status(cell).Find(text) == 0; }
    bool AllSay(const wchar_t* text, int count = 16)
    {
        for (int i = 0; i < count; ++i)
            if (!Says(i, text)) return false;
        return true;
    }
    // Pumps messages between the checks. Messages that other threads send to the page's windows
    // are handled while this thread pumps, so a plain sleeping loop could hold up the very updates
    // it waits for.
    bool Wait(const std::function<bool()>& done, DWORD ms = 60000) { return guidriver::PumpUntil(done, ms); }

    // A package with flashboot.bin, master.bin and, when asked, burner.img.
    CString MakePackage(const wchar_t* name, size_t masterSize = 6000, bool burner = true)
    {
        // Sizes and seeds are part of the contract with the tests: the burn test rebuilds
        // Noise(3000, 1) and Noise(6000, 2) to compare them with the flash. Change them in both
        // places.
        std::vector<zipfixture::Entry> entries = {{"flashboot.bin", zipfixture::Noise(3000, 1)},
                                                  {"master.bin", zipfixture::Noise(masterSize, 2)}};
        if (burner) entries.push_back({"burner.img", zipfixture::Noise(4000, 3)});
        CString path = scratch / name;
        EXPECT_TRUE(zipfixture::WriteZip(path, entries));
        return path;
    }
    void ChoosePackage(const CString& path)
    {
        // The answerer must exist before the click: the file dialog is modal, and the click
        // returns after it has closed. That is also why Answered() can be checked straight away.
        FileDialogAnswerer answer(path);
        ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_SELECT_FIRMWARE)));
        ASSERT_EQ(1, answer.Answered());
    }
    // Writes a list of unused SNs and returns its path. Count 2 gives "KV1001,0" and "KV1002,0",
    // each ended by CRLF, in sn_KV_2.csv. The second column turns to 1 when an SN is burned. The
    // same prefix and count give the same file again.
    CString MakeSnList(int count, const char* prefix = "KV")
    {
        std::string csv;
        for (int i = 1; i <= count; ++i) csv += prefix + std::to_string(1000 + i) + ",0\r\n";
        CString path;
        // The path is joined without a separator, so scratch.path() has to end in a backslash. %S
        // takes the narrow prefix into the wide format.
        path.Format(L"%ssn_%S_%d.csv", scratch.path().GetString(), prefix, count);
        EXPECT_TRUE(WriteBytes(path, csv));
        return path;
    }
    // An import ends with a message box whether it succeeds or fails, so the caller needs a live
    // BoxAnswerer before this call; otherwise the click would wait for somebody to close the box.
    void ImportSns(const CString& path, BoxAnswerer* boxes)
    {
        FileDialogAnswerer answer(path);
        ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_IMPORT_SN)));
        ASSERT_EQ(1, answer.Answered());
        (void)boxes;
    }
    // Sets the text directly, which also works on a disabled field. The address test needs that,
    // since it has no SN list loaded and the field is then disabled.
    void SetAddressText(const wchar_t* text) { SetWindowTextW(Ctl(IDC_EDIT_SN_ADDRESS), text); }
    // Needs a chosen package, because the button is disabled until then, and an idle page, because
    // the same button stops a running burn.
    void Start() { ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_START_BURN))); ASSERT_TRUE(page->IsBurning()); }

    // Takes every free SN and then gives all of them back, so for a moment the list looks used up.
    // Call it when no device is about to ask for an SN.
    std::vector<std::string> FreeSns() { return usbfakes::FreeSns(GlobalStorage::Instance()->GetSnFile()); }

    // Members are destroyed in reverse order: page goes before sheet, and cwd before scratch, so
    // the folder object outlives the one that made it the current directory. Keep the order.
    testutil::TempDir scratch;
    std::unique_ptr<testutil::ScopedCurrentDir> cwd;
    HWND host = nullptr;
    StandInPage first;
    CPropertySheet sheet;
    std::unique_ptr<CBurnPage> page;
    int countAtStart = 0;
};

// Checks the page as first shown: where the sixteen cells lie, which ids their controls have, and
// which controls are enabled or visible with no package and no SN list.
TEST_F(UsbPageTest, CellsInTwoColumnsAndControlStatesAfterFirstDisplay)
{
    Open();
    ASSERT_EQ(1, sheet.GetActiveIndex());
    HWND panel = Ctl(IDC_CELLS_PANEL);
    ASSERT_NE(nullptr, panel);
    EXPECT_FALSE(guidriver::Visible(panel));
    // The panel is hidden but already in place: it must cover the placeholder of the dialog
    // template exactly.
    RECT placeholder = guidriver::RectInParent(Ctl(IDC_CELLS_PLACEHOLDER));
    RECT at = guidriver::RectInParent(panel);
    EXPECT_TRUE(EqualRect(&placeholder, &at));
    RECT client = guidriver::ClientRect(panel);
    // Two columns and eight rows, after 24 pixels are taken off the height; the divisions drop
    // fractions. For a client area of 800 by 424, w is 400 and h is 50, so cell 5 (column 1, row
    // 2) has its title at left 404, top 102.
    const int w = client.right / 2, h = (client.bottom - 24) / 8;
    for (int i = 0; i < 16; ++i) {
        for (int k = 0; k < 4; ++k) {
            // Each cell owns four consecutive ids, the title edit first. Cell 0 has 10000 to 10003
            // and cell 15 has 10060 to 10063.
            HWND child = guidriver::FindControl(panel, 10000 + 4 * i + k);
            ASSERT_NE(nullptr, child) << i << " " << k;
            EXPECT_EQ(panel, GetParent(child));
        }
        CString title;
        title.Format(L"DEV %d", i + 1);
        HWND titleEdit = page->GetCell(i)->TitleEdit().m_hWnd;
        EXPECT_EQ(10000 + 4 * i, GetDlgCtrlID(titleEdit));
        EXPECT_EQ(title, guidriver::Text(titleEdit));
        RECT r = guidriver::RectInParent(titleEdit);
        EXPECT_EQ((i % 2) * w + 4, r.left) << i;
        EXPECT_EQ((i / 2) * h + 2, r.top) << i;
        // The status line's enabled state stands for the whole cell in these tests; a cell without
        // a device is disabled.
        EXPECT_FALSE(guidriver::Enabled(page->GetCell(i)->StatusLine().m_hWnd));
        EXPECT_EQ(CString(), Status(i));
    }
    // One past the last id of cell 15: there must be no seventeenth cell.
    EXPECT_EQ(nullptr, guidriver::FindControl(panel, 10064));

    // Start is off for want of a package, the address field for want of an SN list. Import and the
    // label button do not depend on either.
    struct State {
        int id;
        bool enabled;
        bool visible;
        const wchar_t* text;   // null: not checked
    } states[] = {
        {IDC_EDIT_PACKAGE_PATH, false, true, L"请选择固件"},
        {IDC_BTN_SELECT_FIRMWARE, true, true, L"选择固件"},
        {IDC_BTN_START_BURN, false, true, L"开始烧录"},
        {IDC_EDIT_SN_PATH, false, true, L""},
        {IDC_EDIT_SN_ADDRESS, false, true, L"0x7ff004"},
        {IDC_BTN_SET_ADDRESS, false, false, nullptr},
        {IDC_BTN_IMPORT_SN, true, true, L"导入SN"},
        {IDC_BTN_SAVE_LABEL, true, true, L"保存标签"},
        {IDC_STATIC_HINT, true, false, nullptr},
    };
    for (const State& s : states) {
        HWND c = Ctl(s.id);
        ASSERT_NE(nullptr, c) << s.id;
        EXPECT_EQ(s.enabled, guidriver::Enabled(c)) << s.id;
        EXPECT_EQ(s.visible, guidriver::Visible(c)) << s.id;
        if (s.text) {
            EXPECT_EQ(CString(s.text), guidriver::Text(c)) << s.id;
        }
    }
    CString count;
    count.Format(L"%d", countAtStart);
    EXPECT_EQ(count, guidriver::Text(Ctl(IDC_EDIT_BURN_COUNT)));
    EXPECT_TRUE(guidriver::SaveScreenshot(host, guidriver::ScreenshotDir() + L"\\usb_page.bmp"));
}

TEST_F(UsbPageTest, ActivationNeedsTheDriverPackageInTheStore)
{
    RemoveDrivers();
    // Must be alive before the activation is tried, since the refusal shows a modal box.
    BoxAnswerer boxes;
    Open(false);
    // Two attempts, to show that a refusal is not remembered: the store is looked at again and the
    // operator is told again, which makes the two boxes counted below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(sheet.SetActivePage(1));
        EXPECT_EQ(0, sheet.GetActiveIndex());
    }
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(CString(L"检测到libusb驱动未安装，请先安装驱动"), seen[0].text);
    EXPECT_EQ(CString(L"提示"), seen[0].caption);
    EXPECT_TRUE(seen[0].exclamation);
    // The window and its cells were made at the first attempt.
    ASSERT_NE(nullptr, page->m_hWnd);
    // 10063 is the last control of the last cell, so finding it shows that all the cells were laid
    // out although the page was refused.
    EXPECT_NE(nullptr, guidriver::FindControl(page->m_hWnd, 10063));
    // Installed meanwhile: the next attempt finds it.
    PlaceDriver(kStoreFile);
    PlaceDriver(kXpStoreFile);
    EXPECT_TRUE(sheet.SetActivePage(1));
    // Still the two boxes from before: an activation that succeeds shows none.
    EXPECT_EQ(2u, boxes.Seen().size());
}

TEST_F(UsbPageTest, ActivationShowsTheStoredSettings)
{
    GlobalStorage* storage = GlobalStorage::Instance();
    CString list = MakeSnList(2);
    // The list and its path are separate settings. The loaded list and the stored path are both
    // set here, as they are after a successful import.
    ASSERT_TRUE(storage->GetSnFile()->load(list));
    storage->SetSnPath(list);
    storage->SetSnAddress(0xABC00);
    Open();
    EXPECT_EQ(list, guidriver::Text(Ctl(IDC_EDIT_SN_PATH)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_EDIT_SN_PATH)));
    EXPECT_EQ(CString(L"0xabc00"), guidriver::Text(Ctl(IDC_EDIT_SN_ADDRESS)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_EDIT_SN_ADDRESS)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_SET_ADDRESS)));
    // No stored address: the field keeps what it holds at the next activation.
    ASSERT_TRUE(sheet.SetActivePage(0));
    // Set while the other page is active, so it is the return to page 1 that has to read it.
    storage->SetSnAddress(0xFFFFFFFFu);
    ASSERT_TRUE(sheet.SetActivePage(1));
    EXPECT_EQ(CString(L"0xabc00"), guidriver::Text(Ctl(IDC_EDIT_SN_ADDRESS)));
}

TEST_F(UsbPageTest, PackageChoiceEnablesStartOrSaysTheFirmwareIsInvalid)
{
    Open();
    BoxAnswerer boxes;
    CString bad = scratch / L"bad.zip";
    // A readable archive without firmware images, so the refusal comes from its contents and not
    // from a damaged file.
    ASSERT_TRUE(zipfixture::WriteZip(bad, {{"readme.txt", "no images"}}));
    ChoosePackage(bad);
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"无效的固件!"), seen[0].text);
    EXPECT_EQ(CString(L"提示"), seen[0].caption);
    EXPECT_FALSE(seen[0].anyIcon);
    EXPECT_FALSE(guidriver::Enabled(Ctl(IDC_BTN_START_BURN)));
    // The path of a refused package is still shown, and its field is enabled; the start button
    // alone tells whether it can be burned.
    EXPECT_EQ(bad, guidriver::Text(Ctl(IDC_EDIT_PACKAGE_PATH)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_EDIT_PACKAGE_PATH)));

    boxes.Clear();
    CString good = MakePackage(L"good.kvp");
    ChoosePackage(good);
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_START_BURN)));
    EXPECT_EQ(good, guidriver::Text(Ctl(IDC_EDIT_PACKAGE_PATH)));
    // The images are unpacked when the package is chosen, not when the burn starts.
    // MissingImageFileReturnsTheSnOnce depends on this.
    EXPECT_TRUE(IsPathExist(scratch / L"temp_image\\master.bin"));

    // A cancelled choice changes nothing.
    {
        // An empty path makes the answerer cancel the dialog.
        FileDialogAnswerer cancel(L"");
        ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_SELECT_FIRMWARE)));
    }
    EXPECT_EQ(good, guidriver::Text(Ctl(IDC_EDIT_PACKAGE_PATH)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_START_BURN)));
}

TEST_F(UsbPageTest, SnImportFailsSucceedsAndIsRefusedWhileBurning)
{
    Open();
    BoxAnswerer boxes;
    CString broken = scratch / L"broken.csv";
    // A semicolon in place of the comma makes the line unreadable as two columns.
    ASSERT_TRUE(WriteBytes(broken, "A1;0\r\n"));
    ImportSns(broken, &boxes);
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"文件解析失败，请检查文件格式：必须是以半角','分隔，\n每行两列且以CRLF结尾的csv文件！"), seen[0].text);
    EXPECT_TRUE(seen[0].exclamation);
    // After a failed import the field shows the chosen path, but the stored path stays empty and
    // the address field stays disabled.
    EXPECT_EQ(broken, guidriver::Text(Ctl(IDC_EDIT_SN_PATH)));
    EXPECT_TRUE(GlobalStorage::Instance()->GetSnPath().IsEmpty());
    EXPECT_FALSE(guidriver::Enabled(Ctl(IDC_EDIT_SN_ADDRESS)));

    boxes.Clear();
    CString list = MakeSnList(3);
    ImportSns(list, &boxes);
    seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"导入成功"), seen[0].text);
    EXPECT_EQ(CString(L"提示"), seen[0].caption);
    EXPECT_EQ(list, GlobalStorage::Instance()->GetSnPath());
    // A successful import writes the settings file at once, without waiting for a burn.
    EXPECT_TRUE(IsPathExist(scratch / L"global_storage"));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_EDIT_SN_ADDRESS)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_SET_ADDRESS)));
    EXPECT_FALSE(guidriver::Visible(Ctl(IDC_BTN_SET_ADDRESS)));

    ChoosePackage(MakePackage(L"p.zip"));
    Start();
    boxes.Clear();
    // The import button stays enabled during a burn, so the refusal has to come from its handler.
    // No FileDialogAnswerer is alive here to close a dialog.
    ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_IMPORT_SN)));   // no file dialog comes
    seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"正在烧录中，不能导入！"), seen[0].text);
    EXPECT_TRUE(seen[0].exclamation);
}

TEST_F(UsbPageTest, AddressFieldDecidesWhetherTheBurnStarts)
{
    Open();
    ChoosePackage(MakePackage(L"p.zip"));
    BoxAnswerer boxes;
    // A known address in memory and in the file, so that a refused text can be shown to change
    // neither.
    GlobalStorage::Instance()->SetSnAddress(0x123456);
    ASSERT_TRUE(GlobalStorage::Instance()->Save());
    std::string stored = ReadBytes(scratch / L"global_storage");
    // Empty, zero, not hexadecimal, and two values beyond 32 bits: 100000000 has 33 bits.
    for (const wchar_t* refused : {L"", L"0", L"0x0", L"xyz", L"100000000", L"0x80000000000"}) {
        boxes.Clear();
        SetAddressText(refused);
        ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_START_BURN)));
        EXPECT_FALSE(page->IsBurning());
        std::vector<Box> seen = boxes.Seen();
        ASSERT_EQ(1u, seen.size()) << CStringA(CString(refused)).GetString();
        EXPECT_EQ(CString(L"地址格式错误，请输入16进制地址！"), seen[0].text);
        EXPECT_EQ(0x123456u, GlobalStorage::Instance()->GetSnAddress());
        EXPECT_EQ(stored, ReadBytes(scratch / L"global_storage"));
        // peekInstance does not create the engine, so null shows that the address was refused
        // before the engine was made.
        EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
        EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_SELECT_FIRMWARE)));
    }
    struct Accepted {
        const wchar_t* text;
        // The last case has the top bit set, so the address must stay unsigned all the way to the
        // file.
        UINT address;
    } accepted[] = {{L"  0X7FF004 kb", 0x7FF004}, {L"7ff004", 0x7FF004}, {L"80000000", 0x80000000u}};
    for (const Accepted& a : accepted) {
        boxes.Clear();
        SetAddressText(a.text);
        Start();
        EXPECT_TRUE(boxes.Seen().empty());
        EXPECT_EQ(a.address, GlobalStorage::Instance()->GetSnAddress());
        // Cleared in memory first, so that the value checked after Load can have come from the
        // file alone.
        GlobalStorage::Instance()->SetSnAddress(0);
        ASSERT_EQ(1, GlobalStorage::Instance()->Load());
        EXPECT_EQ(a.address, GlobalStorage::Instance()->GetSnAddress());   // and in the file
        // Back to idle for the next round; otherwise the click in Start would stop the burn
        // instead of starting one.
        page->ToggleBurn();
    }
}

TEST_F(UsbPageTest, StartAndStopChangeOnlyTheirControls)
{
    Open();
    // No burner.img in this package, which brings in the fallback path checked below.
    ChoosePackage(MakePackage(L"p.zip", 6000, false));
    Start();
    EXPECT_FALSE(guidriver::Enabled(Ctl(IDC_BTN_SELECT_FIRMWARE)));
    EXPECT_FALSE(guidriver::Enabled(Ctl(IDC_EDIT_SN_ADDRESS)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_START_BURN)));
    EXPECT_EQ(CString(L"停止烧录"), guidriver::Text(Ctl(IDC_BTN_START_BURN)));
    EXPECT_TRUE(guidriver::Visible(Ctl(IDC_STATIC_HINT)));
    EXPECT_EQ(CString(L"请连接待烧录的设备！"), guidriver::Text(Ctl(IDC_STATIC_HINT)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_IMPORT_SN)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_SAVE_LABEL)));
    // Without burner.img in the package, the one below the current directory is used.
    ASSERT_NE(nullptr, BurnAdmin::peekInstance());
    CString expected = scratch.path() + L"images\\burner.img";
    // Compared without regard to case, as Windows treats paths.
    EXPECT_EQ(0, BurnAdmin::peekInstance()->getBurnerImageW().CompareNoCase(expected))
        << CStringA(BurnAdmin::peekInstance()->getBurnerImageW()).GetString();
    EXPECT_EQ(100u, BurnAdmin::peekInstance()->getRomReadyDelay());

    // The same button now stops. The click returns when the engine is gone, so the states can be
    // checked at once.
    ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_START_BURN)));
    EXPECT_FALSE(page->IsBurning());
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_SELECT_FIRMWARE)));
    EXPECT_FALSE(guidriver::Enabled(Ctl(IDC_EDIT_SN_ADDRESS)));   // no SN list
    EXPECT_EQ(CString(L"开始烧录"), guidriver::Text(Ctl(IDC_BTN_START_BURN)));
    EXPECT_EQ(CString(L"烧录已停止！"), guidriver::Text(Ctl(IDC_STATIC_HINT)));
    EXPECT_TRUE(guidriver::Visible(Ctl(IDC_STATIC_HINT)));
}

TEST_F(UsbPageTest, LeavingWhileBurningAsksFirst)
{
    Open();
    ChoosePackage(MakePackage(L"p.zip"));
    Start();
    // Cancel first: the sheet must stay on the page and the burn must go on. OK then stops the
    // burn and releases the engine before the other page shows.
    BoxAnswerer boxes(IDCANCEL);
    EXPECT_FALSE(sheet.SetActivePage(0));
    EXPECT_EQ(1, sheet.GetActiveIndex());
    EXPECT_TRUE(page->IsBurning());
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"进入其他页将会停止烧录，确认吗？"), seen[0].text);
    EXPECT_EQ(CString(L"烧录进行中"), seen[0].caption);
    EXPECT_TRUE(seen[0].hasCancel);
    EXPECT_TRUE(seen[0].exclamation);

    boxes.SetAnswer(IDOK);
    EXPECT_TRUE(sheet.SetActivePage(0));
    EXPECT_EQ(0, sheet.GetActiveIndex());
    EXPECT_FALSE(page->IsBurning());
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
    // Idle, the page is left without a question.
    ASSERT_TRUE(sheet.SetActivePage(1));
    boxes.Clear();
    EXPECT_TRUE(sheet.SetActivePage(0));
    EXPECT_TRUE(boxes.Seen().empty());
}


// The labels file as the page writes it.
std::string TagMapBytes(const std::vector<std::pair<CString, CString>>& tags)
{
    UsbTagMap map;
    for (size_t i = 0; i < tags.size(); ++i) {
        UsbTag tag;
        tag.index = static_cast<int>(i);
        tag.instanceId = tags[i].first;
        tag.label = tags[i].second;
        map.SetTag(tags[i].first, tag);
    }
    testutil::TempDir dir;
    EXPECT_TRUE(SaveObjectFile(map, dir / L"t"));
    return ReadBytes(dir / L"t");
}

// The key a port's label is stored under, which is not the full device id: Key(7) is
// \6&1A2B3C4D&0&7.
CString Key(int port)
{
    CString key;
    key.Format(L"\\6&1A2B3C4D&0&%d", port);
    return key;
}

// Adds what the tests with devices need: reading cells by number, plugging with a fixed cell
// order, and the expected flash and CSV contents.
class UsbPageBurnTest : public UsbPageTest {
protected:
    CString Title(int cell) { return guidriver::Text(page->GetCell(cell)->TitleEdit().m_hWnd); }
    CString Label(int cell) { return page->GetCell(cell)->GetLabel(); }
    // Plugs the port and waits until its device holds the cell (a hang guard only).
    void Plug(int port, int cell)
    {
        // Waiting for the title before the next plug fixes the arrival order and with it the cell.
        // A title outlives the removal of its device, so for a port plugged again this wait would
        // end at once; the tests then call kw_plug_port and wait for the status.
        ASSERT_EQ(KW_OK, kw_plug_port(port));
        CString id(PortId(port).c_str());
        ASSERT_TRUE(Wait([&] { return Title(cell) == id; })) << port;
    }
    std::string Flash(int port, uint32_t addr, uint32_t len)
    {
        std::string bytes(len, '\0');
        EXPECT_EQ(KW_OK, kw_flash_read(PortId(port).c_str(), addr, &bytes[0], len));
        return bytes;
    }
    // The list file after some SNs were burned, in the layout of MakeSnList. Csv(20, 16) marks
    // KV1001 to KV1016 with 1 and KV1017 to KV1020 with 0.
    std::string Csv(int count, int used)
    {
        std::string csv;
        for (int i = 1; i <= count; ++i) csv += "KV" + std::to_string(1000 + i) + (i <= used ? ",1\r\n" : ",0\r\n");
        return csv;
    }
};

TEST_F(UsbPageBurnTest, SixteenPortsBurnedInTheirCellsWithLabelsAndSns)
{
    // Written before Open, because the page reads it when it is built. One label belongs to a port
    // that will arrive, the other to a key no device has.
    ASSERT_TRUE(WriteBytes(scratch / L"tag_map", TagMapBytes({{Key(7), L"工位7"}, {L"\\OLD", L"旧"}})));
    Open();
    BoxAnswerer boxes;
    CString list = MakeSnList(20);
    ImportSns(list, &boxes);
    ChoosePackage(MakePackage(L"p.kvp"));
    Start();
    // Arrival order decides the cells: port 16 takes cell 0, port 1 cell 15.
    for (int port = 16; port >= 1; --port) Plug(port, 16 - port);
    EXPECT_TRUE(guidriver::Visible(Ctl(IDC_CELLS_PANEL)));
    EXPECT_FALSE(guidriver::Visible(Ctl(IDC_STATIC_HINT)));
    CString count;
    count.Format(L"%d", countAtStart + 16);
    // The count is shown after the cell's text.
    ASSERT_TRUE(Wait([&] { return AllSay(L"烧录成功！SN=KV10") && guidriver::Text(Ctl(IDC_EDIT_BURN_COUNT)) == count; }))
        << CStringA(Status(0)).GetString();

    std::set<std::string> sns;
    for (int cell = 0; cell < 16; ++cell) {
        int port = 16 - cell;
        EXPECT_EQ(port == 7 ? CString(L"工位7") : CString(), Label(cell)) << cell;
        // Eight characters are skipped: five for the success text and three for "SN=".
        std::string sn = CStringA(Status(cell).Mid(8)).str();   // after "烧录成功！SN="
        sns.insert(sn);
        EXPECT_EQ(zipfixture::Noise(3000, 1), Flash(port, 0x0, 3000)) << port;
        EXPECT_EQ(zipfixture::Noise(6000, 2), Flash(port, 0x10000, 6000)) << port;
        EXPECT_EQ(sn, Flash(port, 0x7FF004, static_cast<uint32_t>(sn.size()))) << port;
        // The bytes behind the SN are still erased, so neither a terminator nor padding was
        // written.
        EXPECT_EQ(1, kw_flash_is_erased(PortId(port).c_str(), 0x7FF004 + static_cast<uint32_t>(sn.size()), 8));
    }
    // Which device gets which SN is not fixed here; what counts is that no two share one.
    EXPECT_EQ(16u, sns.size());
    EXPECT_EQ(Csv(20, 16), ReadBytes(list));

    // Labels saved after arrivals: exactly the ports bound in this run.
    guidriver::Type(page->GetCell(0)->LabelEdit().m_hWnd, L"A1");
    ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_SAVE_LABEL)));
    UsbTagMap saved;
    ASSERT_EQ(ObjectFileLoad::loaded, LoadObjectFile(saved, scratch / L"tag_map"));
    // The entry for \OLD is gone and the sixteen bound ports remain. The index of a saved label is
    // its cell number, so port 16 has 0; asking for an absent key gives index -1.
    EXPECT_EQ(16, saved.GetCount());
    EXPECT_EQ(CString(L"A1"), saved.GetTag(Key(16)).label);
    EXPECT_EQ(0, saved.GetTag(Key(16)).index);
    EXPECT_EQ(CString(L"工位7"), saved.GetTag(Key(7)).label);
    EXPECT_EQ(-1, saved.GetTag(L"\\OLD").index);

    // A 17th port once a slot is free: no cell, and the box waits for this thread without
    // holding up a removal that comes meanwhile.
    ASSERT_EQ(KW_OK, kw_unplug(PortId(1).c_str()));
    ASSERT_TRUE(Wait([&] { return Says(15, L"设备已移除！"); }));
    // The title the system gives a box that has none of its own.
    boxes.Clear();
    // The default title depends on the system's language, so it is read from a real box instead of
    // being written down here.
    MessageBoxW(nullptr, L"probe", nullptr, MB_OK);
    ASSERT_EQ(1u, boxes.Seen().size());
    const CString defaultTitle = boxes.Seen()[0].caption;
    // AfxMessageBox would use the application's name as title. If both titles were equal, the
    // check further down could not tell the two kinds of box apart.
    ASSERT_STRNE(AfxGetAppName(), defaultTitle);
    boxes.Clear();
    ASSERT_EQ(KW_OK, kw_plug_port(17));
    ASSERT_EQ(KW_OK, kw_unplug(PortId(2).c_str()));
    // Counted only when this (the user interface) thread shows it.
    ASSERT_TRUE(Wait([&] { return Says(14, L"设备已移除！") && boxes.Seen().size() == 1; }));
    EXPECT_EQ(CString(L"avatar is empty"), boxes.Seen()[0].text);
    EXPECT_STREQ(defaultTitle, boxes.Seen()[0].caption);
    EXPECT_FALSE(boxes.Seen()[0].anyIcon);
    EXPECT_FALSE(boxes.Seen()[0].hasCancel);
    EXPECT_FALSE(guidriver::Enabled(page->GetCell(14)->StatusLine().m_hWnd));
    EXPECT_EQ(CString(PortId(2).c_str()), Title(14));   // the title keeps the device id
    // A device without a cell gets no burn: its flash is untouched.
    EXPECT_EQ(1, kw_flash_is_erased(PortId(17).c_str(), 0x0, 3000));

    // Back on port 1: the same cell, its label, the next SN.
    ASSERT_EQ(KW_OK, kw_flash_erase(PortId(1).c_str()));
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    ASSERT_TRUE(Wait([&] { return Says(15, L"烧录成功！"); }));
    EXPECT_EQ(CString(L"烧录成功！SN=KV1017"), Status(15));
    EXPECT_EQ(CString(L"KV1017"), CString(Flash(1, 0x7FF004, 6).c_str()));
    EXPECT_EQ(Csv(20, 17), ReadBytes(list));

    // The stop leaves every burned SN used.
    ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_START_BURN)));
    EXPECT_EQ(Csv(20, 17), ReadBytes(list));
    EXPECT_EQ((std::vector<std::string>{"KV1018", "KV1019", "KV1020"}), FreeSns());
    EXPECT_FALSE(guidriver::Visible(Ctl(IDC_CELLS_PANEL)));
    EXPECT_TRUE(guidriver::Visible(Ctl(IDC_STATIC_HINT)));
    EXPECT_TRUE(guidriver::SaveScreenshot(host, guidriver::ScreenshotDir() + L"\\usb_page_stopped.bmp"));
}

TEST_F(UsbPageBurnTest, DownloadErrorShowsTheEnginesCode)
{
    Open();
    ChoosePackage(MakePackage(L"p.zip"));
    ASSERT_EQ(KW_OK, kw_plug_port(4));
    // The fault is added to a device already plugged in but before the start, so it is there when
    // the download begins. The status must carry its 0xF5 as 0xf5.
    KW_FAULT fatal = {KW_FAULT_STATUS, KW_T_ROM(KW_ROM_MEM_BEGIN), 0, KW_FOREVER, 0xF5, 0};
    ASSERT_EQ(KW_OK, kw_fault_add(PortId(4).c_str(), &fatal));
    Start();
    ASSERT_TRUE(Wait([&] { return Says(0, L"error=0x"); }));
    EXPECT_EQ(0, Status(0).Find(L"error=0xf5, des=")) << CStringA(Status(0)).GetString();
    // After a download error the cell stays enabled, unlike after a missing image file, where it
    // is disabled.
    EXPECT_TRUE(guidriver::Enabled(page->GetCell(0)->StatusLine().m_hWnd));
}

TEST_F(UsbPageBurnTest, MissingImageFileReturnsTheSnOnce)
{
    Open();
    BoxAnswerer boxes;
    CString list = MakeSnList(3);
    ImportSns(list, &boxes);
    ChoosePackage(MakePackage(L"p.zip"));
    // The package was unpacked when it was chosen, so deleting one image now is first noticed when
    // a device is about to be burned.
    ASSERT_TRUE(DeleteFileW(scratch / L"temp_image\\master.bin"));
    Start();
    Plug(1, 0);
    HWND line = page->GetCell(0)->StatusLine().m_hWnd;
    // Text and enabled state are two separate updates, so both are awaited.
    ASSERT_TRUE(Wait([&] { return Says(0, L"出错") && !guidriver::Enabled(line); }));
    EXPECT_EQ(CString(L"出错, code=-3, des=Open file failed! path=.\\temp_image\\master.bin"), Status(0));
    // The next device gets the returned SN; the first one's removal must not return it again.
    Plug(2, 1);
    ASSERT_TRUE(Wait([&] { return Says(1, L"出错"); }));
    ASSERT_EQ(KW_OK, kw_unplug(PortId(1).c_str()));
    ASSERT_TRUE(Wait([&] { return Says(0, L"设备已移除！"); }));
    // Three SNs, each once: a second return would show up here as a wrong list.
    EXPECT_EQ((std::vector<std::string>{"KV1001", "KV1002", "KV1003"}), FreeSns());
    EXPECT_EQ(Csv(3, 0), ReadBytes(list));
}

TEST_F(UsbPageBurnTest, UsedUpSnListBurnsNothing)
{
    Open();
    BoxAnswerer boxes;
    ImportSns(MakeSnList(1), &boxes);
    ChoosePackage(MakePackage(L"p.zip"));
    Start();
    Plug(1, 0);
    ASSERT_TRUE(Wait([&] { return Says(0, L"烧录成功！SN=KV1001"); }));
    Plug(2, 1);
    ASSERT_TRUE(Wait([&] { return Says(1, L"SN号已耗尽，请导入新的SN号！"); }));
    // The first image would start at 0x0, so an erased range there shows that the burn did not
    // begin without an SN.
    EXPECT_EQ(1, kw_flash_is_erased(PortId(2).c_str(), 0x0, 3000));
}

TEST_F(UsbPageBurnTest, StopWithSixteenBurningReturnsEveryUnfinishedSn)
{
    // A slow link keeps every device writing when the stop comes: at a quarter of full
    // speed each image takes some 12 s, far longer than a loaded machine needs to bring
    // all sixteen devices up and stop them one after the other (at full speed the last
    // ones stopped could finish first).
    kw_set_link(nullptr, KW_FULL_SPEED_RATE / 4, KW_FULL_SPEED_LATENCY_US);
    Open();
    BoxAnswerer boxes;
    CString list = MakeSnList(16);
    ImportSns(list, &boxes);
    ChoosePackage(MakePackage(L"p.zip", 3 * 1024 * 1024));
    Start();
    for (int port = 1; port <= 16; ++port) ASSERT_EQ(KW_OK, kw_plug_port(port));
    // The stop has to meet all sixteen devices in the middle of writing, each holding one of the
    // sixteen SNs.
    ASSERT_TRUE(Wait([&] { return AllSay(L"正在写入"); }));
    // Stopping waits for every device thread while they keep updating their cells.
    ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_START_BURN)));
    EXPECT_FALSE(page->IsBurning());
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(CString(L"设备已移除！"), Status(i)) << i;
        EXPECT_FALSE(guidriver::Enabled(page->GetCell(i)->StatusLine().m_hWnd));
        EXPECT_EQ(0, static_cast<int>(SendMessageW(page->GetCell(i)->Progress().m_hWnd, PBM_GETPOS, 0, 0)));
        EXPECT_EQ(nullptr, page->GetAvatar(i)->GetAgent());
    }
    // All sixteen can be handed out again, and the file still marks each of them unused.
    EXPECT_EQ(16u, FreeSns().size());
    EXPECT_EQ(Csv(16, 0), ReadBytes(list));
    EXPECT_EQ(CString(L"烧录已停止！"), guidriver::Text(Ctl(IDC_STATIC_HINT)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_EDIT_SN_ADDRESS)));   // an SN list is loaded
}

TEST_F(UsbPageBurnTest, LibraryThatCannotStartLeavesThePageIdle)
{
    Open();
    ChoosePackage(MakePackage(L"p.zip"));
    BoxAnswerer boxes;
    BurnAdmin::overrideLibraryFile(L"no_such_usb_library.dll");
    ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_START_BURN)));
    // The override belongs to the class, not to one engine, so it is taken back before the checks:
    // a failing ASSERT below then cannot carry it into later tests.
    BurnAdmin::overrideLibraryFile(nullptr);
    EXPECT_FALSE(page->IsBurning());
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"USB库启动失败，无法开始烧录！"), seen[0].text);
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_SELECT_FIRMWARE)));
    EXPECT_EQ(CString(L"开始烧录"), guidriver::Text(Ctl(IDC_BTN_START_BURN)));
    Start();   // the next try, with the library there, works
}

TEST_F(UsbPageTest, LabelFileSavedBackUnchangedBeforeAnyArrival)
{
    // With an empty label among them: as long as no device has arrived, saving must write back
    // every loaded entry, not just those with text.
    std::string loaded = TagMapBytes({{Key(3), L"三"}, {Key(9), L""}});
    ASSERT_TRUE(WriteBytes(scratch / L"tag_map", loaded));
    Open();
    EXPECT_EQ(CString(L"三"), page->GetTagMap().GetTag(Key(3)).label);
    ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_SAVE_LABEL)));
    EXPECT_EQ(loaded, ReadBytes(scratch / L"tag_map"));
    EXPECT_FALSE(IsPathExist(scratch / L"tag_map.tmp"));
}

TEST_F(UsbPageTest, LabelFileThatCannotBeReplacedIsKeptAndTheOperatorTold)
{
    std::string loaded = TagMapBytes({{Key(3), L"三"}});
    ASSERT_TRUE(WriteBytes(scratch / L"tag_map", loaded));
    Open();
    BoxAnswerer boxes;
    // Others may still read the file, but without FILE_SHARE_DELETE it cannot be replaced or
    // deleted while this handle is open.
    HANDLE other = CreateFileW(scratch / L"tag_map", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_SAVE_LABEL)));
    CloseHandle(other);
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].exclamation);
    EXPECT_NE(-1, seen[0].text.Find(L"tag_map")) << CStringA(seen[0].text).GetString();
    EXPECT_EQ(loaded, ReadBytes(scratch / L"tag_map"));
    EXPECT_FALSE(IsPathExist(scratch / L"tag_map.tmp"));
}

TEST_F(UsbPageTest, DamagedLabelFileIsDeletedAndALockedOneKept)
{
    std::string whole = TagMapBytes({{Key(1), L"one"}, {Key(2), L"two"}});
    // The cut falls in the second entry, so the first can still be read before the damage is met.
    ASSERT_TRUE(WriteBytes(scratch / L"tag_map", whole.substr(0, whole.size() - 4)));
    {
        // Building the page is enough to load the labels; no window is needed.
        CBurnPage damaged;
        EXPECT_EQ(CString(L"one"), damaged.GetTagMap().GetTag(Key(1)).label);   // read before the damage
        EXPECT_FALSE(IsPathExist(scratch / L"tag_map"));
    }
    ASSERT_TRUE(WriteBytes(scratch / L"tag_map", whole));
    // Share mode 0 keeps every other open out. That is no sign of damage, so the page starts
    // without labels and must leave the file alone.
    HANDLE other = CreateFileW(scratch / L"tag_map", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    {
        CBurnPage locked;
        EXPECT_EQ(0, locked.GetTagMap().GetCount());
    }
    // Closed before the comparison, because ReadBytes has to open the file itself.
    CloseHandle(other);
    EXPECT_EQ(whole, ReadBytes(scratch / L"tag_map"));
}

}  // namespace
