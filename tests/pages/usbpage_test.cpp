// The USB burn page as a window on a sheet, driven like an operator would, with the USB
// engine serving devices of the simulated USB world.
#include "burnpage.h"

#include "fileutil.h"
#include "globalstorage.h"
#include "guidriver.h"
#include "resource.h"
#include "testutil.h"
#include "usbworld.h"
#include "zipfixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using guidriver::Box;
using guidriver::BoxAnswerer;
using guidriver::FileDialogAnswerer;
using testutil::ReadBytes;
using testutil::WriteBytes;

const wchar_t kStoreFile[] = L"C:\\Windows\\System32\\DriverStore\\FileRepository\\korvel_libusb0_pagetest\\amd64\\libusb0.sys";
const wchar_t kXpStoreFile[] = L"C:\\Windows\\System32\\DRVSTORE\\korvel_lib_pagetest\\x86\\libusb0.sys";

void PlaceDriver(const CString& file)
{
    CString dir = file.Left(file.ReverseFind(L'\\'));
    ASSERT_TRUE(testutil::MakeDirs(dir));
    ASSERT_TRUE(WriteBytes(file, "sys"));
}

void RemoveDrivers()
{
    for (const wchar_t* f : {kStoreFile, kXpStoreFile}) {
        CString file(f);
        CString package = file.Left(file.ReverseFind(L'\\'));
        testutil::RemoveTree(package.Left(package.ReverseFind(L'\\')));
    }
}

std::string PortId(int port)
{
    char id[256];
    kw_port_device_id(port, id, sizeof id);
    return id;
}

class StandInPage : public CPropertyPage {
public:
    StandInPage() : CPropertyPage(IDD_MAIN_PAGE) {}
};

class UsbPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kw_reset();
        kw_set_link(nullptr, 0, 0);
        PlaceDriver(kStoreFile);
        PlaceDriver(kXpStoreFile);
        cwd.reset(new testutil::ScopedCurrentDir(scratch.path()));
        // The process's settings: no SN list, no stored path, the default address.
        GlobalStorage* storage = GlobalStorage::Instance();
        storage->GetSnFile()->load(scratch / L"no_such_list.csv");
        storage->SetSnPath(CString());
        storage->SetSnAddress(GlobalStorage::DEFAULT_SN_ADDRESS);
        countAtStart = storage->GetBurnCount();
    }
    void TearDown() override
    {
        if (page && page->IsBurning()) page->ToggleBurn();
        BurnAdmin::releaseInstance();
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
        if (activate) {
            ASSERT_TRUE(sheet.SetActivePage(1));
        }
        guidriver::Pump(20);
    }

    HWND Ctl(int id) { return guidriver::FindControl(page->m_hWnd, id); }
    CString Status(int cell) { return guidriver::Text(page->GetCell(cell)->StatusLine().m_hWnd); }
    bool Says(int cell, const wchar_t* text) { return Status(cell).Find(text) == 0; }
    bool AllSay(const wchar_t* text, int count = 16)
    {
        for (int i = 0; i < count; ++i)
            if (!Says(i, text)) return false;
        return true;
    }
    bool Wait(const std::function<bool()>& done, DWORD ms = 60000) { return guidriver::PumpUntil(done, ms); }

    // A package with flashboot.bin, master.bin and, when asked, burner.img.
    CString MakePackage(const wchar_t* name, size_t masterSize = 6000, bool burner = true)
    {
        std::vector<zipfixture::Entry> entries = {{"flashboot.bin", zipfixture::Noise(3000, 1)},
                                                  {"master.bin", zipfixture::Noise(masterSize, 2)}};
        if (burner) entries.push_back({"burner.img", zipfixture::Noise(4000, 3)});
        CString path = scratch / name;
        EXPECT_TRUE(zipfixture::WriteZip(path, entries));
        return path;
    }
    void ChoosePackage(const CString& path)
    {
        FileDialogAnswerer answer(path);
        ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_SELECT_FIRMWARE)));
        ASSERT_EQ(1, answer.Answered());
    }
    CString MakeSnList(int count, const char* prefix = "KV")
    {
        std::string csv;
        for (int i = 1; i <= count; ++i) csv += prefix + std::to_string(1000 + i) + ",0\r\n";
        CString path;
        path.Format(L"%ssn_%S_%d.csv", scratch.path().GetString(), prefix, count);
        EXPECT_TRUE(WriteBytes(path, csv));
        return path;
    }
    void ImportSns(const CString& path, BoxAnswerer* boxes)
    {
        FileDialogAnswerer answer(path);
        ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_IMPORT_SN)));
        ASSERT_EQ(1, answer.Answered());
        (void)boxes;
    }
    void SetAddressText(const wchar_t* text) { SetWindowTextW(Ctl(IDC_EDIT_SN_ADDRESS), text); }
    void Start() { ASSERT_TRUE(guidriver::Click(Ctl(IDC_BTN_START_BURN))); ASSERT_TRUE(page->IsBurning()); }

    std::vector<std::string> FreeSns()
    {
        SerialNumFile* sns = GlobalStorage::Instance()->GetSnFile();
        std::vector<std::string> out;
        std::vector<SerialNumFile::SnRecord*> taken;
        while (SerialNumFile::SnRecord* r = sns->reserve()) {
            out.push_back(r->sn);
            taken.push_back(r);
        }
        for (auto* r : taken) sns->release(r);
        return out;
    }

    testutil::TempDir scratch;
    std::unique_ptr<testutil::ScopedCurrentDir> cwd;
    HWND host = nullptr;
    StandInPage first;
    CPropertySheet sheet;
    std::unique_ptr<CBurnPage> page;
    int countAtStart = 0;
};

TEST_F(UsbPageTest, CellsInTwoColumnsAndControlStatesAfterFirstDisplay)
{
    Open();
    ASSERT_EQ(1, sheet.GetActiveIndex());
    HWND panel = Ctl(IDC_CELLS_PANEL);
    ASSERT_NE(nullptr, panel);
    EXPECT_FALSE(guidriver::Visible(panel));
    RECT placeholder = guidriver::RectInParent(Ctl(IDC_CELLS_PLACEHOLDER));
    RECT at = guidriver::RectInParent(panel);
    EXPECT_TRUE(EqualRect(&placeholder, &at));
    RECT client = guidriver::ClientRect(panel);
    const int w = client.right / 2, h = (client.bottom - 24) / 8;
    for (int i = 0; i < 16; ++i) {
        for (int k = 0; k < 4; ++k) {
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
        EXPECT_FALSE(guidriver::Enabled(page->GetCell(i)->StatusLine().m_hWnd));
        EXPECT_EQ(CString(), Status(i));
    }
    EXPECT_EQ(nullptr, guidriver::FindControl(panel, 10064));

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
    BoxAnswerer boxes;
    Open(false);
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
    EXPECT_NE(nullptr, guidriver::FindControl(page->m_hWnd, 10063));
    // Installed meanwhile: the next attempt finds it.
    PlaceDriver(kStoreFile);
    PlaceDriver(kXpStoreFile);
    EXPECT_TRUE(sheet.SetActivePage(1));
    EXPECT_EQ(2u, boxes.Seen().size());
}

TEST_F(UsbPageTest, PackageChoiceEnablesStartOrSaysTheFirmwareIsInvalid)
{
    Open();
    BoxAnswerer boxes;
    CString bad = scratch / L"bad.zip";
    ASSERT_TRUE(zipfixture::WriteZip(bad, {{"readme.txt", "no images"}}));
    ChoosePackage(bad);
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"无效的固件!"), seen[0].text);
    EXPECT_EQ(CString(L"提示"), seen[0].caption);
    EXPECT_FALSE(seen[0].anyIcon);
    EXPECT_FALSE(guidriver::Enabled(Ctl(IDC_BTN_START_BURN)));
    EXPECT_EQ(bad, guidriver::Text(Ctl(IDC_EDIT_PACKAGE_PATH)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_EDIT_PACKAGE_PATH)));

    boxes.Clear();
    CString good = MakePackage(L"good.kvp");
    ChoosePackage(good);
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_START_BURN)));
    EXPECT_EQ(good, guidriver::Text(Ctl(IDC_EDIT_PACKAGE_PATH)));
    EXPECT_TRUE(IsPathExist(scratch / L"temp_image\\master.bin"));

    // A cancelled choice changes nothing.
    {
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
    ASSERT_TRUE(WriteBytes(broken, "A1;0\r\n"));
    ImportSns(broken, &boxes);
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"文件解析失败，请检查文件格式：必须是以半角','分隔，\n每行两列且以CRLF结尾的csv文件！"), seen[0].text);
    EXPECT_TRUE(seen[0].exclamation);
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
    EXPECT_TRUE(IsPathExist(scratch / L"global_storage"));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_EDIT_SN_ADDRESS)));
    EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_SET_ADDRESS)));
    EXPECT_FALSE(guidriver::Visible(Ctl(IDC_BTN_SET_ADDRESS)));

    ChoosePackage(MakePackage(L"p.zip"));
    Start();
    boxes.Clear();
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
    GlobalStorage::Instance()->SetSnAddress(0x123456);
    ASSERT_TRUE(GlobalStorage::Instance()->Save());
    std::string stored = ReadBytes(scratch / L"global_storage");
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
        EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
        EXPECT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_SELECT_FIRMWARE)));
    }
    struct Accepted {
        const wchar_t* text;
        UINT address;
    } accepted[] = {{L"  0X7FF004 kb", 0x7FF004}, {L"7ff004", 0x7FF004}, {L"80000000", 0x80000000u}};
    for (const Accepted& a : accepted) {
        boxes.Clear();
        SetAddressText(a.text);
        Start();
        EXPECT_TRUE(boxes.Seen().empty());
        EXPECT_EQ(a.address, GlobalStorage::Instance()->GetSnAddress());
        GlobalStorage::Instance()->SetSnAddress(0);
        ASSERT_EQ(1, GlobalStorage::Instance()->Load());
        EXPECT_EQ(a.address, GlobalStorage::Instance()->GetSnAddress());   // and in the file
        page->ToggleBurn();
    }
}

TEST_F(UsbPageTest, StartAndStopChangeOnlyTheirControls)
{
    Open();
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
    EXPECT_EQ(0, BurnAdmin::peekInstance()->getBurnerImageW().CompareNoCase(expected))
        << CStringA(BurnAdmin::peekInstance()->getBurnerImageW()).GetString();
    EXPECT_EQ(100u, BurnAdmin::peekInstance()->getRomReadyDelay());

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

}  // namespace
