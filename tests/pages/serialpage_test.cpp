// The serial burn page without devices: its template and cells, the control states through
// a package choice, a start and a stop, the address rule, the SN import, the boxes, the
// port broadcasts and the 17th port. Ports are seeded into the listing; nothing answers
// on them, so every serve started here is stopped before it could end by itself.
#include "serialpagefixture.h"

#include "serialportlist.h"

#include "firmwaremanager.h"
#include "logcapture.h"
#include "zipfixture.h"

#include <process.h>

#include <vector>

namespace {

using guidriver::Box;
using guidriver::BoxAnswerer;

// Fixture for the page driven without devices: helpers that build a good and a bad package and ask
// for control states by id. Tests mostly choose a package, start, send port broadcasts, read cells
// and avatars, then stop. A serve started on the way finds nobody on its port, so it must be
// stopped by the stop or by a removal broadcast.
class SerialPage : public SerialPageTest {
protected:
    // A valid package with one image.
    CString Package()
    {
        // Each test chooses this archive anew from its scratch folder. The two image names are
        // what gets it accepted; their contents are a few letters, since no test here gets as far
        // as sending them.
        CString path = scratch / L"pkg.zip";
        std::vector<zipfixture::Entry> e = {{"flashboot.bin", "boot"}, {"master.bin", "master"}};
        // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function
        // returning void. After a failed write the path is still returned, and the choice that
        // follows fails as well.
        EXPECT_TRUE(zipfixture::WriteZip(path, e));
        return path;
    }
    CString BadPackage()
    {
        // The zip itself is well formed. It is refused for what it holds, so this exercises the
        // check of the contents and not the unpacking.
        CString path = scratch / L"bad.zip";
        std::vector<zipfixture::Entry> e = {{"readme.txt", "no images"}};
        EXPECT_TRUE(zipfixture::WriteZip(path, e));
        return path;
    }
    // These members hide the guidriver functions of the same names inside the class, so the calls
    // must stay qualified; an unqualified call with a window handle would find the member taking
    // an int.
    bool Enabled(int id) { return guidriver::Enabled(Ctl(id)); }
    bool Visible(int id) { return guidriver::Visible(Ctl(id)); }
    CString Text(int id) { return guidriver::Text(Ctl(id)); }
    // The panel is not one of the template's controls but is made by the page, and the cells'
    // controls are its children.
    bool PanelShown() { return guidriver::Visible(guidriver::FindControl(page.m_hWnd, 12346)); }
};

// The dialog manager converts a control's position and its size each on their own.
RECT DialogUnits(HWND dlg, int x, int y, int w, int h)
{
    // Width and height travel in the right and bottom fields so that each is rounded alone. With a
    // horizontal base unit of 6, x=59 gives 89 and w=151 gives 227, so the right edge is 316;
    // converting the edge 210 directly would give 315 and the comparison would be off by a pixel.
    RECT at = {x, y, w, h};
    MapDialogRect(dlg, &at);
    RECT r = {at.left, at.top, at.left + at.right, at.top + at.bottom};
    return r;
}

TEST_F(SerialPage, TemplateControlsInTabOrder)
{
    // One row per template control, in sibling order. A null text means the text is not compared
    // here because it depends on the state. The styles are whole window styles: 0x58010000 is a
    // visible, disabled child with a tab stop, and 0x48010000 is the same without the visible bit.
    struct Expect {
        int id;
        const wchar_t* cls;
        const wchar_t* text;
        int x, y, w, h;
        DWORD style;
    } expected[] = {
        {-1, L"Static", L"固件路径：", 9, 17, 44, 8, 0x50020000},
        {1002, L"Edit", nullptr, 59, 14, 151, 14, 0x58810880},
        {1003, L"Button", L"选择固件", 222, 14, 50, 14, 0x50010000},
        {1004, L"Button", L"开始烧录", 222, 36, 50, 14, 0x58010000},   // disabled: no package
        {1011, L"Static", nullptr, 202, 159, 145, 11, 0x40020001},   // hidden by the page
        {1005, L"Static", L"", 7, 59, 536, 265, 0x40020000},
        {-1, L"Static", L"刷机计数：", 444, 39, 44, 8, 0x50020000},
        {1016, L"Edit", nullptr, 489, 36, 48, 14, 0x50810880},
        {-1, L"Static", L"SN路径：", 284, 17, 39, 8, 0x50020000},
        {1008, L"Edit", L"", 319, 14, 157, 14, 0x58810880},
        {1015, L"Button", L"导入SN", 489, 14, 50, 14, 0x50010000},
        {-1, L"Static", L"SN烧录地址：", 9, 38, 55, 8, 0x50020000},
        {1010, L"Edit", nullptr, 59, 36, 151, 14, 0x58810080},       // disabled by the page
        {1012, L"Button", L"设置地址", 222, 36, 50, 14, 0x48010000}, // hidden and disabled
    };
    // The first child is the top of the Z order, which is also the dialog's tab order. Moving a
    // control in the template therefore breaks every row after it, not just its own.
    HWND child = GetWindow(page.m_hWnd, GW_CHILD);
    for (const Expect& e : expected) {
        ASSERT_NE(child, nullptr);
        // The template keeps an id of -1 in 16 bits, so it can come back as 65535. The cast to
        // short turns that into -1 again and leaves ids such as 1002 as they are.
        EXPECT_EQ(e.id, static_cast<short>(GetDlgCtrlID(child))) << e.x << "," << e.y;
        wchar_t cls[32] = {};
        GetClassNameW(child, cls, 32);
        EXPECT_EQ(0, _wcsicmp(cls, e.cls)) << e.id;
        if (e.text) EXPECT_STREQ(e.text, guidriver::Text(child)) << e.id;
        RECT want = DialogUnits(page.m_hWnd, e.x, e.y, e.w, e.h);
        RECT got = guidriver::RectInParent(child);
        EXPECT_TRUE(EqualRect(&want, &got) != FALSE) << e.id;
        // An edit's border becomes the sunken client edge when the dialog is made.
        DWORD style = guidriver::Style(child);
        if (GetWindowLongW(child, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) style |= WS_BORDER;
        // std::hex also applies to the id in the failure message: control 1004 is reported as 3ec.
        EXPECT_EQ(e.style, style) << std::hex << e.id;
        child = GetWindow(child, GW_HWNDNEXT);
    }
    // the cells panel follows the template's controls
    ASSERT_NE(child, nullptr);
    // The loop has left child at the sibling after the last row, so this also proves that nothing
    // stands between the template's controls and the panel.
    EXPECT_EQ(12346, GetDlgCtrlID(child));
    // Masking three bits and expecting only WS_CHILD proves two absences as well: the panel is no
    // popup, and it is still hidden because no burn has started.
    EXPECT_EQ(static_cast<DWORD>(WS_CHILD), guidriver::Style(child) & (WS_CHILD | WS_VISIBLE | WS_POPUP));
    // The hidden static 1005 only marks the place: the panel must cover exactly its rectangle.
    RECT placeholder = guidriver::RectInParent(Ctl(1005));
    RECT panel = guidriver::RectInParent(child);
    EXPECT_TRUE(EqualRect(&placeholder, &panel) != FALSE);
    EXPECT_TRUE(page.IsKindOf(RUNTIME_CLASS(CPropertyPage)));
}

TEST_F(SerialPage, SixteenCellsInTwoColumnsOfEight)
{
    HWND panel = guidriver::FindControl(page.m_hWnd, 12346);
    RECT client = guidriver::ClientRect(panel);
    // The cells share the client area less a strip of 24 pixels at the bottom, and both divisions
    // drop the remainder. For a client of 800 by 424, w is 400 and h is 50; cell 5 is then in
    // column 1, row 2, and its title edit starts at 404, 102.
    const int w = client.right / 2, h = (client.bottom - 24) / 8;
    for (int i = 0; i < SERIAL_CELL_COUNT; ++i) {
        DeviceCell* cell = Cell(i);
        CString title;
        title.Format(L"DEV%d", i + 1);
        EXPECT_EQ(title, Title(i));
        EXPECT_EQ(panel, GetParent(cell->TitleEdit().m_hWnd));
        HWND parts[] = {cell->TitleEdit().m_hWnd, cell->LabelEdit().m_hWnd, cell->Progress().m_hWnd,
                        cell->StatusLine().m_hWnd};
        // Four consecutive ids per cell, in the order title, label, progress, status: cell 0 has
        // 10000 to 10003 and cell 15 has 10060 to 10063. A fifth control in a cell would make the
        // ranges overlap.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(10000 + 4 * i + k, GetDlgCtrlID(parts[k])) << i;
        EXPECT_FALSE(guidriver::Visible(cell->LabelEdit().m_hWnd)) << i;
        EXPECT_TRUE(guidriver::Enabled(cell->TitleEdit().m_hWnd)) << i;
        EXPECT_FALSE(guidriver::Enabled(cell->Progress().m_hWnd)) << i;
        EXPECT_FALSE(guidriver::Enabled(cell->StatusLine().m_hWnd)) << i;
        EXPECT_EQ(0, cell->Progress().GetPos());
        // the title edit starts 4 pixels into the cell, 2 below its top
        RECT t = guidriver::RectInParent(cell->TitleEdit().m_hWnd);
        EXPECT_EQ((i % 2) * w + 4, t.left) << i;
        EXPECT_EQ((i / 2) * h + 2, t.top) << i;
    }
    RECT last = guidriver::RectInParent(Cell(15)->StatusLine().m_hWnd);
    EXPECT_GE(client.bottom - last.bottom, 24);
}

TEST_F(SerialPage, ControlStatesThroughChoiceStartAndStop)
{
    // after the first activation, without a package or an SN list
    EXPECT_FALSE(Enabled(1002));
    EXPECT_EQ(CString(L"请选择固件"), Text(1002));
    EXPECT_TRUE(Enabled(1003));
    EXPECT_FALSE(Enabled(1004));
    EXPECT_EQ(CString(L"开始烧录"), Text(1004));
    EXPECT_FALSE(Enabled(1008));
    EXPECT_FALSE(Enabled(1010));
    EXPECT_EQ(CString(L"0x7ff004"), Text(1010));
    EXPECT_FALSE(Visible(1012));
    EXPECT_FALSE(Enabled(1012));
    EXPECT_FALSE(Visible(1011));
    EXPECT_FALSE(PanelShown());
    EXPECT_TRUE(Enabled(1015));
    EXPECT_TRUE(guidriver::Style(Ctl(1016)) & ES_READONLY);
    EXPECT_EQ(1, page.IsActive());

    CString pkg = Package();
    ASSERT_TRUE(Choose(1003, pkg));
    EXPECT_TRUE(Enabled(1002));
    EXPECT_EQ(pkg, Text(1002));
    EXPECT_TRUE(Enabled(1004));

    // No port is seeded, so the burn runs without a single serve. It is a burn all the same: the
    // page is locked against a new package and waits for ports to arrive.
    ASSERT_TRUE(Start());
    EXPECT_EQ(CString(L"停止烧录"), Text(1004));
    EXPECT_FALSE(Enabled(1003));
    EXPECT_FALSE(Enabled(1010));
    EXPECT_TRUE(Visible(1011)) << "no port: the hint stands where the cells would";
    EXPECT_EQ(CString(L"请连接待烧录的设备！"), Text(1011));
    EXPECT_FALSE(PanelShown());

    ASSERT_TRUE(Stop());
    EXPECT_EQ(CString(L"开始烧录"), Text(1004));
    EXPECT_TRUE(Enabled(1003));
    EXPECT_FALSE(Enabled(1010)) << "no SN list";
    EXPECT_EQ(CString(L"烧录已停止！"), Text(1011));
    EXPECT_TRUE(Visible(1011));
}

TEST_F(SerialPage, ARefusedPackageDisablesTheStartAgain)
{
    ASSERT_TRUE(Choose(1003, Package()));
    EXPECT_TRUE(Enabled(1004));
    ASSERT_TRUE(Choose(1003, BadPackage()));
    EXPECT_FALSE(Enabled(1004));
    // The boxes were not cleared between the two choices, so a count of one also proves that the
    // good package opened none.
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(CString(L"无效的固件!"), seen[0].text);
    EXPECT_EQ(CString(L"提示"), seen[0].caption);
    EXPECT_FALSE(seen[0].anyIcon);
    EXPECT_FALSE(seen[0].hasCancel);

    boxes.Clear();
    ASSERT_TRUE(Choose(1003, L""));   // cancelled: nothing changes
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_FALSE(Enabled(1004));
}

TEST_F(SerialPage, AddressRuleAtStartAndSetAddress)
{
    ASSERT_TRUE(Choose(1003, Package()));
    GlobalStorage* storage = GlobalStorage::Instance();

    // the rule of the USB page: no digits, 0, a minus sign or more than 32 bits
    const wchar_t* refused[] = {L"0", L"", L"xyz", L"0x", L"-7ff004", L"-1", L"100000000", L"7ff0040000"};
    for (const wchar_t* text : refused) {
        storage->SetSnAddress(0x1234);
        boxes.Clear();
        SetAddressText(text);
        EXPECT_FALSE(Start()) << CStringA(CString(text)).GetString();
        std::vector<Box> seen = boxes.Seen();
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(CString(L"地址格式错误，请输入16进制地址！"), seen[0].text);
        EXPECT_EQ(CString(L"提示"), seen[0].caption);
        EXPECT_TRUE(seen[0].exclamation);
        // a refused start changes nothing
        EXPECT_EQ(0x1234u, storage->GetSnAddress());
        EXPECT_EQ(CString(L"开始烧录"), Text(1004));
        EXPECT_TRUE(Enabled(1003));
    }

    struct Accepted {
        const wchar_t* text;
        UINT address;
    } accepted[] = {
        {L"0x7ff004", 0x7FF004}, {L"7FF004", 0x7FF004}, {L" 7ff004", 0x7FF004}, {L"+7ff004zz", 0x7FF004},
        {L"0x80000000", 0x80000000}, {L"00000000abcdef01", 0xABCDEF01},
    };
    for (const Accepted& a : accepted) {
        storage->SetSnAddress(0x1234);
        boxes.Clear();
        SetAddressText(a.text);
        ASSERT_TRUE(Start()) << CStringA(CString(a.text)).GetString();
        EXPECT_TRUE(boxes.Seen().empty());
        EXPECT_EQ(a.address, storage->GetSnAddress());
        // and saved: a fresh store reads it back
        GlobalStorage reread;
        ASSERT_EQ(1, reread.Load());
        EXPECT_EQ(a.address, reread.GetSnAddress());
        ASSERT_TRUE(Stop());
    }

    // the set-address button: refused while burning, checked by the same rule otherwise
    ASSERT_TRUE(Start());
    boxes.Clear();
    ClickSetAddress();
    ASSERT_EQ(1u, boxes.Seen().size());
    EXPECT_EQ(CString(L"正在烧录中，不能设置！"), boxes.Seen()[0].text);
    EXPECT_TRUE(boxes.Seen()[0].exclamation);
    ASSERT_TRUE(Stop());

    boxes.Clear();
    SetAddressText(L"zz");
    ClickSetAddress();
    ASSERT_EQ(1u, boxes.Seen().size());
    EXPECT_EQ(CString(L"地址格式错误，请输入16进制地址！"), boxes.Seen()[0].text);
    boxes.Clear();
    SetAddressText(L"0x100");
    ClickSetAddress();
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(0x100u, storage->GetSnAddress());
}

TEST_F(SerialPage, SnImport)
{
    CString bad = scratch / L"bad.csv";
    ASSERT_TRUE(testutil::WriteBytes(bad, "SN1,0\nSN2,0\n"));   // bare LF line ends
    ASSERT_TRUE(Choose(1015, bad));
    ASSERT_EQ(1u, boxes.Seen().size());
    EXPECT_EQ(CString(L"文件解析失败，请检查文件格式：必须是以半角','分隔，\n每行两列且以CRLF结尾的csv文件！"),
              boxes.Seen()[0].text);
    EXPECT_TRUE(boxes.Seen()[0].exclamation);
    EXPECT_EQ(bad, Text(1008));
    EXPECT_TRUE(Enabled(1008));
    EXPECT_FALSE(Enabled(1010));
    // Shown and stored path differ here: the edit keeps the refused path so the user sees which
    // file failed, while the storage takes a path only once its file has parsed.
    EXPECT_EQ(CString(L""), GlobalStorage::Instance()->GetSnPath());

    boxes.Clear();
    ASSERT_TRUE(Choose(1015, scratch / L"missing.csv"));
    EXPECT_TRUE(boxes.Seen().empty()) << "a path that does not exist ends the import silently";

    boxes.Clear();
    CString good = WriteSnList(3);
    ASSERT_TRUE(Choose(1015, good));
    ASSERT_EQ(1u, boxes.Seen().size());
    EXPECT_EQ(CString(L"导入成功"), boxes.Seen()[0].text);
    EXPECT_EQ(CString(L"提示"), boxes.Seen()[0].caption);
    EXPECT_TRUE(boxes.Seen()[0].exclamation);
    EXPECT_TRUE(Enabled(1010));
    // The set-address button is enabled together with the address edit but stays hidden, so the
    // two states are checked apart.
    EXPECT_TRUE(Enabled(1012));
    EXPECT_FALSE(Visible(1012));
    EXPECT_EQ(good, GlobalStorage::Instance()->GetSnPath());
    EXPECT_TRUE(GlobalStorage::Instance()->GetSnFile()->isLoaded());

    ASSERT_TRUE(Choose(1003, Package()));
    ASSERT_TRUE(Start());
    boxes.Clear();
    ASSERT_TRUE(guidriver::ClickId(page.m_hWnd, 1015));   // refused before any dialog
    ASSERT_EQ(1u, boxes.Seen().size());
    EXPECT_EQ(CString(L"正在烧录中，不能导入！"), boxes.Seen()[0].text);
    EXPECT_TRUE(boxes.Seen()[0].exclamation);
    ASSERT_TRUE(Stop());
    EXPECT_TRUE(Enabled(1010)) << "the SN list is loaded";
}

TEST_F(SerialPage, ActivationShowsTheStoredSettings)
{
    CString list = WriteSnList(2);
    ASSERT_TRUE(LoadSnList(list));
    GlobalStorage::Instance()->SetSnAddress(0xABC);
    // The address was changed in the storage behind the page's back. The page reads it again when
    // it is activated, hence the way to page 0 and back; 0xABC is then shown in lower case with
    // the prefix.
    ASSERT_TRUE(sheet.SetActivePage(0));
    ASSERT_TRUE(sheet.SetActivePage(1));
    EXPECT_EQ(list, Text(1008));
    EXPECT_TRUE(Enabled(1008));
    EXPECT_EQ(CString(L"0xabc"), Text(1010));
    EXPECT_TRUE(Enabled(1010));
    EXPECT_TRUE(Enabled(1012));
    EXPECT_EQ(1, page.IsActive());
}

TEST_F(SerialPage, LeavingDuringABurnAsksFirst)
{
    ASSERT_TRUE(Choose(1003, Package()));
    ASSERT_TRUE(Start());
    {
        boxes.Clear();
        boxes.SetAnswer(IDCANCEL);
        // Cancel makes the page refuse to be left, so the sheet's call fails and index, burn and
        // active state all stay as they were.
        EXPECT_FALSE(sheet.SetActivePage(0));
        ASSERT_EQ(1u, boxes.Seen().size());
        EXPECT_EQ(CString(L"进入其他页将会停止烧录，确认吗？"), boxes.Seen()[0].text);
        EXPECT_EQ(CString(L"烧录进行中"), boxes.Seen()[0].caption);
        EXPECT_TRUE(boxes.Seen()[0].hasCancel);
        EXPECT_TRUE(boxes.Seen()[0].exclamation);
        EXPECT_TRUE(page.IsBurning());
        EXPECT_EQ(1, sheet.GetActiveIndex());
        EXPECT_EQ(1, page.IsActive());
    }
    {
        boxes.Clear();
        boxes.SetAnswer(IDOK);
        EXPECT_TRUE(sheet.SetActivePage(0));
        EXPECT_EQ(1u, boxes.Seen().size());
        EXPECT_FALSE(page.IsBurning());
        // Leaving by way of the confirmed stop clears the active state, unlike the leave without a
        // burn at the end of this test, which keeps it at 1.
        EXPECT_EQ(0, page.IsActive());
        EXPECT_EQ(0, sheet.GetActiveIndex());
    }
    // not burning: leaving asks nothing and the page stays active for broadcasts
    ASSERT_TRUE(sheet.SetActivePage(1));
    boxes.Clear();
    EXPECT_TRUE(sheet.SetActivePage(0));
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(1, page.IsActive());
}

TEST_F(SerialPage, PortsFromTheListingAndTheSeventeenthPort)
{
    // A name without a port in parentheses is skipped, not bound to a cell as an empty name.
    ASSERT_TRUE(SeedFriendlyName(L"Odd " + RunTag() + L" Port (A)"));
    // COM201 to COM216 fill the sixteen cells and COM217 is left over. The odd name was seeded
    // first, so if it took a cell the titles checked below would no longer match.
    for (int n = 0; n < 17; ++n) {
        CString com;
        com.Format(L"COM%d", 201 + n);
        ASSERT_TRUE(SeedPort(com));
    }
    ASSERT_TRUE(Choose(1003, Package()));
    boxes.Clear();
    ASSERT_TRUE(Start());
    std::vector<Box> seen = boxes.Seen();
    ASSERT_EQ(1u, seen.size()) << "one box for the one port left over";
    EXPECT_EQ(CString(L"超出支持的设备数量16"), seen[0].text);
    EXPECT_EQ(CString(L"提示"), seen[0].caption);
    EXPECT_FALSE(seen[0].anyIcon);
    for (int i = 0; i < SERIAL_CELL_COUNT; ++i) {
        CString com;
        com.Format(L"COM%d", 201 + i);
        EXPECT_EQ(com, Title(i)) << "listing order";
        EXPECT_EQ(com, page.GetAvatar(i)->GetPort());
        EXPECT_TRUE(page.GetAvatar(i)->IsRunning());
    }
    EXPECT_EQ(-1, CellOf(L"COM217"));
    EXPECT_TRUE(PanelShown());
    EXPECT_FALSE(Visible(1011));

    ASSERT_TRUE(Stop());
    // Checked straight after the stop, with no pumping in between: every serve must have ended by
    // the time the stop returns.
    for (int i = 0; i < SERIAL_CELL_COUNT; ++i) EXPECT_FALSE(page.GetAvatar(i)->IsRunning());
    EXPECT_FALSE(PanelShown());
    EXPECT_TRUE(Visible(1011));
    EXPECT_EQ(CString(L"COM201"), Title(0)) << "a port keeps its cell after the stop";
}

TEST_F(SerialPage, PortBroadcasts)
{
    ASSERT_TRUE(Choose(1003, Package()));
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM230"));
    EXPECT_EQ(-1, CellOf(L"COM230")) << "not burning: nothing happens";

    ASSERT_TRUE(Start());
    // broadcasts that cannot be read safely, or are not about ports
    EXPECT_TRUE(page.OnDeviceChange(DBT_DEVICEARRIVAL, 0));
    // The size covers the header alone, so no character of a name belongs to the block and none
    // may be read.
    DEV_BROADCAST_HDR shortHeader = {sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_PORT, 0};
    EXPECT_TRUE(page.OnDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<DWORD_PTR>(&shortHeader)));
    // The size admits four characters, C O M 9, and no terminator among them. The memory behind
    // does go on to a full COM99, so a reader that ignored the size would bind that port and the
    // check below would catch it.
    struct {
        DEV_BROADCAST_HDR hdr;
        wchar_t name[6];
    } unterminated = {{sizeof(DEV_BROADCAST_HDR) + 4 * sizeof(wchar_t), DBT_DEVTYP_PORT, 0}, {'C', 'O', 'M', '9', '9', 0}};
    EXPECT_TRUE(page.OnDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<DWORD_PTR>(&unterminated)));
    // Here the name is complete and terminated; the volume type alone must keep it from being
    // taken for a port.
    struct {
        DEV_BROADCAST_HDR hdr;
        wchar_t name[8];
    } volume = {{sizeof(volume), DBT_DEVTYP_VOLUME, 0}, {'C', 'O', 'M', '9', '8', 0}};
    EXPECT_TRUE(page.OnDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<DWORD_PTR>(&volume)));
    EXPECT_TRUE(Broadcast(DBT_DEVICEQUERYREMOVE, L"COM97"));
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L""));
    for (int i = 0; i < SERIAL_CELL_COUNT; ++i) EXPECT_FALSE(page.GetAvatar(i)->IsRunning()) << i;
    EXPECT_FALSE(PanelShown());

    // A proper arrival is served, which proves that the burn was live and that the broadcasts
    // above were ignored for their own faults.
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM230"));
    ASSERT_EQ(0, CellOf(L"COM230"));
    EXPECT_TRUE(page.GetAvatar(0)->IsRunning());
    EXPECT_TRUE(PanelShown());
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM230")) << "running: nothing changes";
    EXPECT_EQ(-1, CellOf(L"DEV1"));
    // The second arrival of the same port must not take another cell, so cell 1 still has its
    // initial title.
    EXPECT_EQ(CString(L"DEV2"), Title(1));

    EXPECT_TRUE(Broadcast(DBT_DEVICEREMOVECOMPLETE, L"COM231"));   // a port no cell holds
    EXPECT_TRUE(page.GetAvatar(0)->IsRunning());

    EXPECT_TRUE(Broadcast(DBT_DEVICEREMOVECOMPLETE, L"COM230"));
    EXPECT_FALSE(page.GetAvatar(0)->IsRunning());
    EXPECT_EQ(CString(L"设备已移除！"), Status(0));
    EXPECT_FALSE(guidriver::Enabled(Cell(0)->StatusLine().m_hWnd));
    EXPECT_EQ(0, Cell(0)->Progress().GetPos());
    EXPECT_FALSE(PanelShown()) << "no serve left";

    // the same port again gets its own cell back
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM231"));
    // COM231 came first yet goes to cell 1: cell 0 still belongs to the removed COM230, and a new
    // port prefers a cell that never held one. COM230 therefore finds its cell free.
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM230"));
    EXPECT_EQ(0, CellOf(L"COM230"));
    EXPECT_EQ(1, CellOf(L"COM231"));
    EXPECT_TRUE(page.GetAvatar(0)->IsRunning());

    ASSERT_TRUE(Stop());
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM232"));
    EXPECT_EQ(-1, CellOf(L"COM232")) << "after the stop: nothing happens";
}

// A thread starter reports failure by returning null and setting the error code.
// ERROR_NOT_ENOUGH_MEMORY is 8, the number the cell's status ends with.
HANDLE FailingStart(LPVOID, DWORD* error)
{
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
}

TEST_F(SerialPage, AServeThatCannotStartGivesItsSnBackAndCanBeServedLater)
{
    // Two SNs, so that one not given back would show: the next reservation would then hand out
    // SN0002.
    CString list = WriteSnList(2);
    ASSERT_TRUE(LoadSnList(list));
    ASSERT_TRUE(Choose(1003, Package()));
    ASSERT_TRUE(Start());
    // The starter is static and so holds for every avatar. It is replaced after the start, which
    // had no ports to serve, so the broadcast below is the first to use it.
    SerialAvatar::SetThreadStarter(&FailingStart);
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM240"));
    SerialAvatar* avatar = page.GetAvatar(0);
    EXPECT_FALSE(avatar->IsRunning());
    EXPECT_EQ(nullptr, avatar->GetSn());
    EXPECT_EQ(CString(L"出错, code=-1, des=CREATE SERVE THREAD FAILED, ERROR=8"), Status(0));
    EXPECT_FALSE(guidriver::Enabled(Cell(0)->StatusLine().m_hWnd));
    // the SN went back: it is the first one handed out again
    SerialNumFile* sns = GlobalStorage::Instance()->GetSnFile();
    SerialNumFile::SnRecord* r = sns->reserve();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ("SN0001", r->sn);
    // Without this release the test itself would hold SN0001, and the later serve would get
    // SN0002.
    sns->release(r);

    // Null brings back the ordinary starter.
    SerialAvatar::SetThreadStarter(nullptr);
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM240"));
    EXPECT_TRUE(avatar->IsRunning()) << "the port is served in its cell";
    ASSERT_NE(nullptr, avatar->GetSn());
    EXPECT_EQ("SN0001", avatar->GetSn()->sn);
    ASSERT_TRUE(Stop());
    EXPECT_EQ(nullptr, avatar->GetSn()) << "the stop gives back the SN it did not write";
}

TEST_F(SerialPage, NoSnLeftStartsNoServe)
{
    CString list = WriteSnList(1);
    ASSERT_TRUE(LoadSnList(list));
    SerialNumFile* sns = GlobalStorage::Instance()->GetSnFile();
    // Holding the only SN makes a list that is loaded but exhausted. That is not the same as
    // having no list, in which case a serve starts without an SN.
    SerialNumFile::SnRecord* held = sns->reserve();
    ASSERT_NE(nullptr, held);
    ASSERT_TRUE(Choose(1003, Package()));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM241"));
    EXPECT_EQ(0, CellOf(L"COM241")) << "the port is bound to its cell";
    EXPECT_FALSE(page.GetAvatar(0)->IsRunning());
    EXPECT_EQ(CString(L"SN号已耗尽，请导入新的SN号！"), Status(0));
    sns->release(held);
    ASSERT_TRUE(Stop());
}

}  // namespace

namespace {

// With every cell holding a port, a new port takes the first cell whose serve has ended,
// and its title; a known port finds its own cell.
TEST_F(SerialPage, ACellWhoseServeEndedTakesANewPort)
{
    ASSERT_TRUE(Choose(1003, Package()));
    ASSERT_TRUE(Start());
    // A cell keeps its port when its serve fails to start. After sixteen arrivals, COM250 to
    // COM265, every cell is taken and none is running, which is the state this test needs.
    SerialAvatar::SetThreadStarter(&FailingStart);   // every serve ends at once
    for (int n = 0; n < SERIAL_CELL_COUNT; ++n) {
        CString com;
        com.Format(L"COM%d", 250 + n);
        EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, com));
        EXPECT_EQ(n, CellOf(com));
    }
    SerialAvatar::SetThreadStarter(nullptr);
    boxes.Clear();
    // All serves have ended, so COM280 takes cell 0 from COM250. COM255 then returns to its own
    // cell 5, and COM281 gets cell 1, the first one not running.
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM280"));
    EXPECT_EQ(0, CellOf(L"COM280"));
    EXPECT_EQ(-1, CellOf(L"COM250"));
    EXPECT_TRUE(page.GetAvatar(0)->IsRunning());
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM255"));
    EXPECT_EQ(5, CellOf(L"COM255")) << "its own cell, not the next ended one";
    EXPECT_TRUE(page.GetAvatar(5)->IsRunning());
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM281"));
    EXPECT_EQ(1, CellOf(L"COM281"));
    // Ended serves made room each time, so the box about too many devices must not appear.
    EXPECT_TRUE(boxes.Seen().empty());
    ASSERT_TRUE(Stop());
}

}  // namespace

namespace {

// A port lister reports failure through a non-empty text and leaves the list empty.
CString FailingListing(CArray<SSerInfo, SSerInfo&>& ports)
{
    ports.RemoveAll();
    return L"SetupDiGetClassDevs failed. (err=5)";
}

TEST_F(SerialPage, AFailedListingStillBurnsArrivingPorts)
{
    // The ordinary listing would find this port. Its absence from the cells shows that the failing
    // lister was the one asked.
    ASSERT_TRUE(SeedPort(L"COM260"));
    CSerialBurnPage::SetPortLister(&FailingListing);
    ASSERT_TRUE(Choose(1003, Package()));
    boxes.Clear();
    ASSERT_TRUE(Start());
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(-1, CellOf(L"COM260"));
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM261"));
    EXPECT_EQ(0, CellOf(L"COM261"));
    EXPECT_TRUE(page.GetAvatar(0)->IsRunning());
    ASSERT_TRUE(Stop());
}

}  // namespace

namespace {

// A serve thread that takes a while before it gets to its session.
unsigned __stdcall LateServe(void* avatar)
{
    // The delay keeps the thread from its session long enough for the removal to come first. After
    // it the ordinary serve runs on the same avatar, and its result is the thread's exit code.
    Sleep(300);
    return SerialServeThread(avatar);
}

HANDLE LateStart(LPVOID avatar, DWORD* error)
{
    // _beginthreadex leaves the handle open when the thread ends, so whoever receives it can wait
    // on it and has to close it. It returns 0 on failure, which becomes the null handle the
    // starter contract asks for.
    uintptr_t h = _beginthreadex(nullptr, 0, &LateServe, avatar, 0, nullptr);
    if (!h) *error = GetLastError();
    return reinterpret_cast<HANDLE>(h);
}

// A port removed before its serve thread made its session: the stop still ends that serve
// before its first try, instead of waiting through all of its RAM-loader tries.
TEST_F(SerialPage, AStopBeforeTheServeHasItsSessionEndsIt)
{
    ASSERT_TRUE(Choose(1003, Package()));
    ASSERT_TRUE(Start());
    testutil::LogCapture log;
    SerialAvatar::SetThreadStarter(&LateStart);
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM270"));
    // Sent right after the arrival, while the thread is still in its 300 ms sleep. The stop
    // request must outlast that time and be seen once the serve begins.
    EXPECT_TRUE(Broadcast(DBT_DEVICEREMOVECOMPLETE, L"COM270"));
    EXPECT_FALSE(page.GetAvatar(0)->IsRunning());
    EXPECT_EQ(CString(L"设备已移除！"), Status(0));
    // The closing line shows that the thread ran to its regular end and was not merely abandoned.
    EXPECT_TRUE(log.Has("serve thread stopped, port=COM270"));
    EXPECT_FALSE(log.Has("CONNECT WITH ROM TRIGGER ERROR")) << "the serve went through its tries";
    ASSERT_TRUE(Stop());
}

}  // namespace

namespace {

// Serve threads that wait for the test's word before they serve, so that a stop's wait on
// one lasts until the test has sent what it sends meanwhile; a hang guard, never a speed
// check, ends the hold should that word never come.
const DWORD kHoldGuardMs = 20000;
HANDLE g_release = nullptr;              // manual-reset: once set, every serve goes on
volatile LONG g_heldPastGuard = 0;

unsigned __stdcall HeldServe(void* avatar)
{
    if (WaitForSingleObject(g_release, kHoldGuardMs) != WAIT_OBJECT_0) InterlockedExchange(&g_heldPastGuard, 1);
    return SerialServeThread(avatar);
}

HANDLE HeldStart(LPVOID avatar, DWORD* error)
{
    uintptr_t h = _beginthreadex(nullptr, 0, &HeldServe, avatar, 0, nullptr);
    if (!h) *error = GetLastError();
    return reinterpret_cast<HANDLE>(h);
}

// A window of the page's thread that hands WM_DEVICECHANGE to the page as the main
// dialog does.
LRESULT CALLBACK ForwardBroadcasts(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE) {
        auto* page = reinterpret_cast<CSerialBurnPage*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
        if (page) return page->OnDeviceChange(static_cast<UINT>(wParam), static_cast<DWORD_PTR>(lParam));
    }
    return DefWindowProcW(wnd, message, wParam, lParam);
}

HWND CreateForwarder(CSerialBurnPage* page)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &ForwardBroadcasts;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvtBroadcastForwarder";
    RegisterClassW(&wc);   // already registered by an earlier test: fine
    HWND wnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (wnd) SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(page));
    return wnd;
}

// What another thread sends to the page's thread, in order; each send returns only when
// the page's thread has handled it.
enum SendKind { SEND_ARRIVAL, SEND_REMOVAL, SEND_STOP_CLICK };
struct Send {
    SendKind kind;
    const wchar_t* port;
};
struct Sender {
    HWND forwarder;
    HWND page;
    std::vector<Send> sends;
};

unsigned __stdcall SendThenRelease(void* p)
{
    const Sender* s = static_cast<const Sender*>(p);
    for (const Send& send : s->sends) {
        if (send.kind == SEND_STOP_CLICK) {
            HWND button = GetDlgItem(s->page, IDC_BTN_START_BURN);
            SendMessageW(s->page, WM_COMMAND, MAKEWPARAM(IDC_BTN_START_BURN, BN_CLICKED), reinterpret_cast<LPARAM>(button));
            continue;
        }
        CString port(send.port);
        std::vector<unsigned char> buf(sizeof(DEV_BROADCAST_PORT_W) + (port.GetLength() + 1) * sizeof(wchar_t), 0);
        auto* b = reinterpret_cast<DEV_BROADCAST_PORT_W*>(buf.data());
        b->dbcp_size = static_cast<DWORD>(buf.size());
        b->dbcp_devicetype = DBT_DEVTYP_PORT;
        memcpy(b->dbcp_name, port.GetString(), (port.GetLength() + 1) * sizeof(wchar_t));
        SendMessageW(s->forwarder, WM_DEVICECHANGE, send.kind == SEND_ARRIVAL ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                     reinterpret_cast<LPARAM>(buf.data()));
    }
    SetEvent(g_release);
    return 0;
}

// A port is removed, and while the removal waits for the port's serve to end, the page's
// thread is sent more: broadcasts are kept and handled in order after the wait, and
// nothing waits on the serve a second time (the serve is held until every send has been
// handled, so a second wait on it would hold the sends up until the guard).
TEST_F(SerialPage, WhatArrivesWhileARemovalWaitsForItsServe)
{
    struct Case {
        const char* name;
        std::vector<Send> sends;
        bool burning;       // afterwards
        bool servedAgain;   // the port's cell runs a new serve
        bool otherServed;   // COM291 is served in the next cell
    } cases[] = {
        {"the port comes back", {{SEND_ARRIVAL, L"COM290"}}, true, true, false},
        {"the port is removed twice", {{SEND_REMOVAL, L"COM290"}}, true, false, false},
        {"removed again and back", {{SEND_REMOVAL, L"COM290"}, {SEND_ARRIVAL, L"COM290"}}, true, true, false},
        {"another port arrives", {{SEND_ARRIVAL, L"COM291"}}, true, false, true},
        {"the burn is stopped", {{SEND_STOP_CLICK, nullptr}}, false, false, false},
    };
    CString list = WriteSnList(3);
    ASSERT_TRUE(LoadSnList(list));
    ASSERT_TRUE(Choose(1003, Package()));
    HWND forwarder = CreateForwarder(&page);
    ASSERT_NE(nullptr, forwarder);
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SerialAvatar::SetThreadStarter(&HeldStart);
    SerialAvatar* avatar = page.GetAvatar(0);
    SerialNumFile* sns = GlobalStorage::Instance()->GetSnFile();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!page.IsBurning()) {
            ASSERT_TRUE(Start());
        }
        ResetEvent(g_release);
        InterlockedExchange(&g_heldPastGuard, 0);
        EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, L"COM290"));
        ASSERT_EQ(0, CellOf(L"COM290"));
        ASSERT_TRUE(avatar->IsRunning());

        Sender sender = {forwarder, page.m_hWnd, c.sends};
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &SendThenRelease, &sender, 0, nullptr));
        ASSERT_NE(nullptr, thread);
        EXPECT_TRUE(Broadcast(DBT_DEVICEREMOVECOMPLETE, L"COM290"));
        // every send has been handled, so the sender only has to end
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kHoldGuardMs));
        CloseHandle(thread);
        EXPECT_EQ(0, g_heldPastGuard) << "a send waited on the serve inside the removal's wait";

        EXPECT_EQ(c.burning, page.IsBurning());
        EXPECT_EQ(0, CellOf(L"COM290")) << "the port keeps its cell";
        EXPECT_EQ(c.servedAgain, avatar->IsRunning() != 0);
        if (c.servedAgain) {
            EXPECT_TRUE(avatar->GetSn() && avatar->GetSn()->sn == "SN0001") << "the SN the removal gave back";
        } else {
            EXPECT_EQ(CString(L"设备已移除！"), Status(0));
            EXPECT_EQ(nullptr, avatar->GetSn());
        }
        if (c.otherServed) {
            EXPECT_EQ(1, CellOf(L"COM291"));
            EXPECT_TRUE(page.GetAvatar(1)->IsRunning());
        }
        if (page.IsBurning()) {
            ASSERT_TRUE(Stop());
        }
        EXPECT_FALSE(avatar->IsRunning());
        for (int i = 0; i < SERIAL_CELL_COUNT; ++i) EXPECT_FALSE(page.GetAvatar(i)->IsRunning()) << i;
        // every SN is back in the list
        SerialNumFile::SnRecord* first = sns->reserve();
        ASSERT_NE(nullptr, first);
        EXPECT_EQ("SN0001", first->sn);
        sns->release(first);
    }
    SetEvent(g_release);
    SerialAvatar::SetThreadStarter(nullptr);
    DestroyWindow(forwarder);
    CloseHandle(g_release);
    g_release = nullptr;
}

}  // namespace
