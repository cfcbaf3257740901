// The serial burn page in a property sheet of the test's own (beside a stand-in page to
// leave to), with the system's file dialog answered by the test, the port listing narrowed to the
// ports this test program seeded, and a scratch folder as the current directory.
#pragma once

#include "customstatic.h"
#include "globalstorage.h"
#include "guidriver.h"
#include "portseed.h"
#include "resource.h"
#include "serialburnpage.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <dbt.h>

#include <string>
#include <vector>

class StandInPage : public CPropertyPage {
public:
    StandInPage() : CPropertyPage(IDD_MAIN_PAGE) {}
};

class SerialPageTest : public ::testing::Test {
protected:
    SerialPageTest();
    void SetUp() override;
    void TearDown() override;

    HWND Ctl(int id) const { return guidriver::FindControl(page.m_hWnd, id); }
    DeviceCell* Cell(int i) { return page.GetAvatar(i)->GetCell(); }
    CString Status(int i) { return guidriver::Text(Cell(i)->StatusLine().m_hWnd); }
    CString Title(int i) { return guidriver::Text(Cell(i)->TitleEdit().m_hWnd); }
    // The cell whose title is the port name, or -1.
    int CellOf(const CString& port);

    // A click on a button that opens the file dialog, answered with the path (empty:
    // cancelled).
    bool Choose(int button, const CString& path);
    void SetAddressText(const wchar_t* text) { SetWindowTextW(Ctl(IDC_EDIT_SN_ADDRESS), text); }
    // A click on the set-address button, which the page never shows.
    void ClickSetAddress();

    // A port in the listing: "<adapter> <tag> (COMn)".
    bool SeedPort(const CString& com, const wchar_t* adapter = L"USB-SERIAL CH340");
    bool SeedFriendlyName(const CString& friendlyName);
    // Delivers a port broadcast as the main dialog does.
    BOOL Broadcast(UINT event, const CString& port);

    // An SN list of count free SNs "SN0001"... written and loaded as the import would.
    CString WriteSnList(int count, const char* prefix = "SN");
    bool LoadSnList(const CString& path);
    std::string SnFileText(const CString& path) { return testutil::ReadBytes(path); }

    bool Start();   // a click on start while not burning; true when the burn runs
    bool Stop();

    // Answers every message box of the test, so that an unexpected one cannot hang it;
    // tests read what it saw.
    guidriver::BoxAnswerer boxes;
    testutil::TempDir scratch;
    testutil::ScopedCurrentDir cwd;
    testutil::PortSeeder seeder;
    int seeded = 0;
    HWND host = nullptr;
    StandInPage standIn;
    CSerialBurnPage page;
    CPropertySheet sheet;
};

// A tag of this run of this program, in the names of the ports it seeds: ports left over
// by an earlier program that had the same process id (and was stopped before it could
// remove them) do not carry it.
const CString& RunTag();
// Every record whose friendly name carries the run's tag.
CString OurPorts(CArray<SSerInfo, SSerInfo&>& ports);
