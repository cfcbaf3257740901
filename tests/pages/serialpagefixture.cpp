/*
 * Builds the window, page and port listing that each serial page test runs against, and takes the
 * window and hooks down afterwards. SetUp resets the shared GlobalStorage and points the page's
 * lister at OurPorts before the sheet is created. Seeded ports carry RunTag, by which the listing
 * filter and the leftover clean-up tell this run's ports from others. The click and broadcast
 * helpers act on the live page, so they need a completed SetUp.
 */
#include "serialpagefixture.h"

#include "serialportlist.h"

#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <vector>

namespace {

const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// An instance id this fixture made in another run: ROOT\PORTS\KVT<pid>R<tick>_<n>.
bool IsFixturePort(const CString& id)
{
    const CString prefix = L"ROOT\\PORTS\\KVT";
    if (id.Left(prefix.GetLength()).CompareNoCase(prefix) != 0) return false;
    int i = prefix.GetLength();
    while (i < id.GetLength() && iswdigit(id[i])) ++i;
    // At least one digit and then R must follow the prefix: ROOT\PORTS\KVT12R345_0001 passes,
    // KVTR345 and KVT12_1 do not.
    return i > prefix.GetLength() && i < id.GetLength() && id[i] == L'R';
}

// Ports of earlier runs that ended before removing them (a test program stopped by its
// time-out) would stay in the prefix's listing for good.
void RemoveLeftoverPorts()
{
    // Without DIGCF_PRESENT the set also holds devices that are not currently present.
    HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return;
    std::vector<SP_DEVINFO_DATA> stale;
    SP_DEVINFO_DATA dev;
    for (DWORD i = 0;; ++i) {
        ZeroMemory(&dev, sizeof(dev));
        dev.cbSize = sizeof(dev);
        if (!SetupDiEnumDeviceInfo(set, i, &dev)) break;
        wchar_t id[256] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &dev, id, 256, nullptr)) continue;
        CString text(id);
        // Matches are only collected here and removed after the loop, so that removal cannot
        // disturb the enumeration by index.
        if (IsFixturePort(text) && text.Find(RunTag()) < 0) stale.push_back(dev);
    }
    for (SP_DEVINFO_DATA& d : stale) SetupDiRemoveDevice(set, &d);
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

const CString& RunTag()
{
    // The tick count is read once. Ids, friendly names and the filter must all see the same tag
    // for the whole run.
    static const CString tag = [] {
        CString t;
        t.Format(L"%sR%lu", testutil::PortSeeder::ProcessTag().GetString(), GetTickCount());
        return t;
    }();
    return tag;
}

CString OurPorts(CArray<SSerInfo, SSerInfo&>& ports)
{
    CArray<SSerInfo, SSerInfo&> all;
    CString error = ListSerialPorts(all);
    // Emptied even when the listing failed, so entries of a previous call never remain beside the
    // error.
    ports.RemoveAll();
    const CString& tag = RunTag();
    for (INT_PTR i = 0; i < all.GetSize(); ++i)
        if (all[i].strFriendlyName.Find(tag) >= 0) ports.Add(all[i]);
    return error;
}

SerialPageTest::SerialPageTest() : cwd(scratch.path()) {}

void SerialPageTest::SetUp()
{
    static bool cleaned = false;
    if (!cleaned) {
        RemoveLeftoverPorts();
        cleaned = true;
    }
    GlobalStorage* storage = GlobalStorage::Instance();
    storage->GetSnFile()->load(L"");   // no list
    storage->SetSnPath(L"");
    storage->SetSnAddress(GlobalStorage::DEFAULT_SN_ADDRESS);
    CSerialBurnPage::SetPortLister(&OurPorts);

    host = guidriver::CreateHostWindow(L"serial page", 1000, 640);
    ASSERT_NE(host, nullptr);
    sheet.AddPage(&standIn);
    sheet.AddPage(&page);
    // A property page gets its window when it is first activated, so the burn page, index 1, is
    // made active before Create.
    sheet.SetActivePage(1);
    ASSERT_TRUE(sheet.Create(CWnd::FromHandle(host), WS_CHILD, WS_EX_CONTROLPARENT));
    sheet.ShowWindow(SW_SHOW);
    guidriver::Pump(20);
    ASSERT_NE(page.m_hWnd, nullptr);
}

void SerialPageTest::TearDown()
{
    if (host) DestroyWindow(host);   // a burning page stops its serves first
    // Both hooks are static and would otherwise carry over into the next test.
    CSerialBurnPage::SetPortLister(nullptr);
    SerialAvatar::SetThreadStarter(nullptr);
}

int SerialPageTest::CellOf(const CString& port)
{
    for (int i = 0; i < SERIAL_CELL_COUNT; ++i)
        if (Title(i) == port) return i;
    return -1;
}

bool SerialPageTest::Choose(int button, const CString& path)
{
    // Must exist before the click, which opens the dialog.
    guidriver::FileDialogAnswerer answer(path);
    bool clicked = guidriver::ClickId(page.m_hWnd, button);
    EXPECT_EQ(1, answer.Answered()) << "the page asks through the system's open-file dialog";
    return clicked;
}

void SerialPageTest::ClickSetAddress()
{
    SendMessageW(page.m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_BTN_SET_ADDRESS, BN_CLICKED),
                 reinterpret_cast<LPARAM>(Ctl(IDC_BTN_SET_ADDRESS)));
}

bool SerialPageTest::SeedFriendlyName(const CString& friendlyName)
{
    CString id;
    // The counter belongs to the fixture object, so each test numbers its ports from _0001 again.
    id.Format(L"ROOT\\PORTS\\%s_%04d", RunTag().GetString(), ++seeded);
    testutil::SeedPort p = {id, friendlyName, L"Korvel test port", L""};
    bool ok = seeder.Add(p);
    EXPECT_TRUE(ok) << CStringA(seeder.lastError()).GetString();
    return ok;
}

bool SerialPageTest::SeedPort(const CString& com, const wchar_t* adapter)
{
    return SeedFriendlyName(CString(adapter) + L" " + RunTag() + L" (" + com + L")");
}

BOOL SerialPageTest::Broadcast(UINT event, const CString& port)
{
    std::vector<unsigned char> buf(sizeof(DEV_BROADCAST_PORT_W) + (port.GetLength() + 1) * sizeof(wchar_t), 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_PORT_W*>(buf.data());
    // Counts the header, the name and its terminator, not the larger buffer: COM5 gives 12 + 5 * 2
    // = 22 bytes.
    b->dbcp_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + (port.GetLength() + 1) * sizeof(wchar_t));
    b->dbcp_devicetype = DBT_DEVTYP_PORT;
    memcpy(b->dbcp_name, port.GetString(), (port.GetLength() + 1) * sizeof(wchar_t));
    return page.OnDeviceChange(event, reinterpret_cast<DWORD_PTR>(buf.data()));
}

CString SerialPageTest::WriteSnList(int count, const char* prefix)
{
    std::string text;
    for (int i = 1; i <= count; ++i) {
        char line[64];
        // The first line is "SN0001,0", where 0 marks the SN as free.
        snprintf(line, sizeof line, "%s%04d,0\r\n", prefix, i);
        text += line;
    }
    CString path = scratch / L"sn.csv";
    EXPECT_TRUE(testutil::WriteBytes(path, text));
    return path;
}

bool SerialPageTest::LoadSnList(const CString& path)
{
    GlobalStorage* storage = GlobalStorage::Instance();
    if (!storage->GetSnFile()->load(path)) return false;
    // Stored only after a successful load; a failed one leaves the earlier path.
    storage->SetSnPath(path);
    return true;
}

bool SerialPageTest::Start()
{
    if (!guidriver::ClickId(page.m_hWnd, IDC_BTN_START_BURN)) return false;
    return page.IsBurning();
}

bool SerialPageTest::Stop()
{
    // Start and Stop click the same button, so this one needs a running burn.
    if (!guidriver::ClickId(page.m_hWnd, IDC_BTN_START_BURN)) return false;
    return !page.IsBurning();
}
