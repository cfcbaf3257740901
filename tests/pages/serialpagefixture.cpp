#include "serialpagefixture.h"

#include "serialportlist.h"

#include <cstdio>
#include <cstring>

CString SerialPageTest::s_choice;

namespace {

CString AnswerChoice(CWnd*, const wchar_t*) { return SerialPageTest::s_choice; }

}  // namespace

CString OurPorts(CArray<SSerInfo, SSerInfo&>& ports)
{
    CArray<SSerInfo, SSerInfo&> all;
    CString error = ListSerialPorts(all);
    ports.RemoveAll();
    CString tag = testutil::PortSeeder::ProcessTag();
    for (INT_PTR i = 0; i < all.GetSize(); ++i)
        if (all[i].strFriendlyName.Find(tag) >= 0) ports.Add(all[i]);
    return error;
}

SerialPageTest::SerialPageTest() : cwd(scratch.path()) {}

void SerialPageTest::SetUp()
{
    GlobalStorage* storage = GlobalStorage::Instance();
    storage->GetSnFile()->load(L"");   // no list
    storage->SetSnPath(L"");
    storage->SetSnAddress(GlobalStorage::DEFAULT_SN_ADDRESS);
    s_choice.Empty();
    CSerialBurnPage::SetFileChooser(&AnswerChoice);
    CSerialBurnPage::SetPortLister(&OurPorts);

    host = guidriver::CreateHostWindow(L"serial page", 1000, 640);
    ASSERT_NE(host, nullptr);
    sheet.AddPage(&standIn);
    sheet.AddPage(&page);
    sheet.SetActivePage(1);
    ASSERT_TRUE(sheet.Create(CWnd::FromHandle(host), WS_CHILD, WS_EX_CONTROLPARENT));
    sheet.ShowWindow(SW_SHOW);
    guidriver::Pump(20);
    ASSERT_NE(page.m_hWnd, nullptr);
}

void SerialPageTest::TearDown()
{
    if (host) DestroyWindow(host);   // a burning page stops its serves first
    CSerialBurnPage::SetFileChooser(nullptr);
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
    s_choice = path;
    bool clicked = guidriver::ClickId(page.m_hWnd, button);
    s_choice.Empty();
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
    id.Format(L"ROOT\\PORTS\\%s_%04d", testutil::PortSeeder::ProcessTag().GetString(), ++seeded);
    testutil::SeedPort p = {id, friendlyName, L"Korvel test port", L""};
    bool ok = seeder.Add(p);
    EXPECT_TRUE(ok) << CStringA(seeder.lastError()).GetString();
    return ok;
}

bool SerialPageTest::SeedPort(const CString& com, const wchar_t* adapter)
{
    return SeedFriendlyName(CString(adapter) + L" " + testutil::PortSeeder::ProcessTag() + L" (" + com + L")");
}

BOOL SerialPageTest::Broadcast(UINT event, const CString& port)
{
    std::vector<unsigned char> buf(sizeof(DEV_BROADCAST_PORT_W) + (port.GetLength() + 1) * sizeof(wchar_t), 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_PORT_W*>(buf.data());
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
    if (!guidriver::ClickId(page.m_hWnd, IDC_BTN_START_BURN)) return false;
    return !page.IsBurning();
}
