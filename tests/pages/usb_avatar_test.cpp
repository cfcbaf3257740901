// The USB page's cell objects without windows: binding by port, SN hand-out, mark and
// return, and the texts each burn event puts into the cell.
#include "burnavatar.h"

#include "logcapture.h"
#include "testutil.h"
#include "usb_fakes.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

using usbfakes::FakeCell;
using usbfakes::FakeOwner;

CString PortId(int port)
{
    CString id;
    id.Format(L"USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&%d", port);
    return id;
}

// A cell table over the test's own store and SN list, each avatar with a fake cell.
class AvatarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<BurnAvatar*> list;
        for (int i = 0; i < USB_CELL_COUNT; ++i) {
            BurnAvatar* a = new BurnAvatar(&storage, &sns);
            a->SetCell(&cells[i]);
            a->SetOwner(&owner);
            list.push_back(a);
        }
        table.reset(new AvatarTable(list));
    }

    // Each list in a file of its own: a loaded list keeps its file open against writers.
    void LoadList(const std::string& bytes)
    {
        csv.Format(L"%ssn%d.csv", dir.path().GetString(), ++lists);
        ASSERT_TRUE(WriteBytes(csv, bytes));
        ASSERT_TRUE(sns.load(csv));
    }

    std::vector<std::string> FreeSns() { return usbfakes::FreeSns(&sns); }

    TempDir dir;
    CString csv;
    int lists = 0;
    GlobalStorage storage;
    SerialNumFile sns;
    FakeCell cells[USB_CELL_COUNT];
    FakeOwner owner;
    std::unique_ptr<AvatarTable> table;
};

TEST(UsbPortKey, IsTheIdFromItsLastBackslash)
{
    EXPECT_EQ(CString(L"\\6&1A2B3C4D&0&3"), UsbPortKey(L"USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&3"));
    EXPECT_EQ(CString(L"\\"), UsbPortKey(L"USB\\VID_1234&PID_5678\\"));
    EXPECT_EQ(CString(L"PORT7"), UsbPortKey(L"PORT7"));
    EXPECT_EQ(CString(L""), UsbPortKey(L""));
}

TEST_F(AvatarTest, PortsTakeTheLowestFreeCellInArrivalOrderAndKeepIt)
{
    const int order[] = {5, 2, 9, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(table->At(i), table->Attach(PortId(order[i])));
    // Leaving and coming back on the same port, also under another full id, is the same cell.
    EXPECT_EQ(1u, table->Detach(PortId(2)).size());
    EXPECT_FALSE(table->At(1)->IsPresent());
    CString otherId = L"USB\\VID_1234&PID_5678&MI_00\\6&1A2B3C4D&0&2";
    EXPECT_EQ(table->At(1), table->Attach(otherId));
    EXPECT_TRUE(table->At(1)->IsPresent());
    EXPECT_EQ(PortId(2), table->At(1)->GetDeviceId());   // bound with the first id seen
    EXPECT_EQ(otherId, table->At(1)->GetAttachedId());   // the agent opens the one attached now
    // The worker's look-up finds the bound cell without changing presence.
    EXPECT_EQ(table->At(2), table->Find(PortId(9)));
    for (int port = 20; port < 32; ++port) EXPECT_NE(nullptr, table->Attach(PortId(port)));
    // 16 ports bound: a 17th has no cell, also once every device has left.
    EXPECT_EQ(nullptr, table->Attach(PortId(40)));
    for (int port : {5, 2, 9, 1}) table->Detach(PortId(port));
    EXPECT_EQ(nullptr, table->Find(PortId(40)));
    EXPECT_EQ(table->At(0), table->Attach(PortId(5)));
}

TEST_F(AvatarTest, AnIdWithoutBackslashIsItsOwnPort)
{
    EXPECT_EQ(table->At(0), table->Attach(L"PORTA"));
    EXPECT_EQ(table->At(1), table->Attach(L"PORTB"));
    EXPECT_EQ(table->At(0), table->Attach(L"PORTA"));
    EXPECT_EQ(CString(L"PORTB"), table->At(1)->GetInstanceId());
}

TEST_F(AvatarTest, DetachFindsTheDeviceByPortAndReturnsItsSn)
{
    LoadList("A1,0\r\nA2,0\r\n");
    BurnAvatar* a = table->Attach(PortId(3));
    ASSERT_NE(nullptr, a->PrepareAgent());
    EXPECT_EQ("A1", a->GetAgent()->getSN());
    // The removal reports an id that differs from the bound one only before the port key.
    std::vector<BurnAvatar*> gone = table->Detach(L"USB\\VID_1234&PID_5678&X\\6&1A2B3C4D&0&3");
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(a, gone[0]);
    EXPECT_FALSE(a->IsPresent());
    EXPECT_EQ(nullptr, a->GetAgent());
    EXPECT_EQ((std::vector<std::string>{"A1", "A2"}), FreeSns());
    // A second removal, or one of a port that is not present, detaches nothing.
    EXPECT_TRUE(table->Detach(PortId(3)).empty());
    EXPECT_TRUE(table->Detach(PortId(4)).empty());
}

TEST_F(AvatarTest, AgentGetsTheNextSnAndTheStoredAddress)
{
    LoadList("S1,1\r\nS2,0\r\nS3,0\r\n");
    storage.SetSnAddress(0x123000);
    BurnAvatar* a = table->Attach(PortId(1));
    BurnAgent* agent = a->PrepareAgent();
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ("S2", agent->getSN());
    EXPECT_EQ(nullptr, a->PrepareAgent());   // one agent per attached device
    EXPECT_EQ(agent, a->GetAgent());
    EXPECT_EQ((std::vector<std::string>{"S3"}), FreeSns());
}

TEST_F(AvatarTest, WithoutAnSnListTheAgentGetsNoSn)
{
    BurnAvatar* a = table->Attach(PortId(1));
    BurnAgent* agent = a->PrepareAgent();
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ("", agent->getSN());
    a->onBurnSuccess(agent);
    EXPECT_EQ(CString(L"烧录成功！"), cells[0].status);
    EXPECT_EQ(1, storage.GetBurnCount());
    EXPECT_EQ(1L, owner.updates);
}

TEST_F(AvatarTest, UsedUpListBurnsNothingAndSaysSo)
{
    LoadList("U1,1\r\n");
    BurnAvatar* a = table->Attach(PortId(1));
    cells[0].progress = 50;
    EXPECT_EQ(nullptr, a->PrepareAgent());
    EXPECT_EQ(nullptr, a->GetAgent());
    EXPECT_EQ(CString(SN_USED_UP_TEXT), cells[0].status);
    EXPECT_EQ(0, cells[0].progress);
    a->StartBurn({});   // the worker's whole call: still nothing
    EXPECT_EQ(nullptr, a->GetAgent());
}

TEST_F(AvatarTest, SuccessMarksTheSnsLineUsedAndCountsTheBurn)
{
    LoadList("B1,0\r\nB2,0\r\n");
    BurnAvatar* a = table->Attach(PortId(1));
    BurnAgent* agent = a->PrepareAgent();
    ASSERT_NE(nullptr, agent);
    a->onBurnSuccess(agent);
    EXPECT_EQ(CString(L"烧录成功！SN=B1"), cells[0].status);
    EXPECT_EQ("B1,1\r\nB2,0\r\n", ReadBytes(csv));
    EXPECT_EQ(1, storage.GetBurnCount());
    EXPECT_EQ(1L, owner.updates);
    EXPECT_EQ((std::vector<std::string>{"B2"}), FreeSns());
}

TEST_F(AvatarTest, EveryErrorCodeReturnsTheSnOnce)
{
    for (int code : {-1, -2, -3, -4, -5}) {
        SCOPED_TRACE(code);
        LoadList("E1,0\r\nE2,0\r\nE3,0\r\n");
        BurnAvatar* first = table->At(0);
        if (!first->IsPresent()) table->Attach(PortId(1));
        BurnAgent* agent = first->PrepareAgent();
        ASSERT_NE(nullptr, agent);
        cells[0].enabled = true;
        first->onBurnError(agent, code, "Open file failed! path=.\\temp_image\\gone.bin");
        CString expected;
        expected.Format(L"出错, code=%d, des=Open file failed! path=.\\temp_image\\gone.bin", code);
        EXPECT_EQ(expected, cells[0].status);
        EXPECT_FALSE(cells[0].enabled);
        // The returned SN goes to the next device; the failed one's removal must not hand it
        // out a second time.
        BurnAvatar* second = table->Attach(PortId(2));
        ASSERT_NE(nullptr, second->PrepareAgent());
        EXPECT_EQ("E1", second->GetAgent()->getSN());
        table->Detach(PortId(1));
        EXPECT_EQ((std::vector<std::string>{"E2", "E3"}), FreeSns());
        table->Detach(PortId(2));
        EXPECT_EQ((std::vector<std::string>{"E1", "E2", "E3"}), FreeSns());
        table->Attach(PortId(1));
    }
}

TEST_F(AvatarTest, StopReturnsTheSnsOfUnfinishedBurns)
{
    LoadList("R1,0\r\nR2,0\r\n");
    table->Attach(PortId(1))->PrepareAgent();
    table->Attach(PortId(2))->PrepareAgent();
    EXPECT_TRUE(FreeSns().empty());
    table->ReleaseUnfinished();
    EXPECT_EQ((std::vector<std::string>{"R1", "R2"}), FreeSns());
    table->ReleaseUnfinished();   // nothing twice
    EXPECT_EQ((std::vector<std::string>{"R1", "R2"}), FreeSns());
}

TEST_F(AvatarTest, ProgressAndStartTexts)
{
    BurnAvatar* a = table->Attach(PortId(4));
    BurnAgent* agent = a->PrepareAgent();
    a->onBurnStart(agent);
    EXPECT_EQ(PortId(4), cells[0].title);
    EXPECT_TRUE(cells[0].enabled);
    FirmwareManager::BurnItem item(L".\\temp_image\\master.bin", 0x1000);
    cells[0].calls.Empty();
    a->onItemProgress(agent, item, 40);
    EXPECT_EQ(CString(L"正在写入 .\\temp_image\\master.bin, 进度 40%"), cells[0].status);
    EXPECT_EQ(40, cells[0].progress);
    EXPECT_EQ(CString(L"progress;status;"), cells[0].calls);
    a->onBurnProgress(agent, "SN=K0001", 100);
    EXPECT_EQ(CString(L"正在写入 SN=K0001, 进度 100%"), cells[0].status);
    EXPECT_EQ(100, cells[0].progress);
}

// The SN list's file fails every write once loaded, so marking a line used fails.
struct WriteFaults {
    bool failWrites = false;
} g_writeFaults;

class FailingWrites : public CFile {
public:
    void Write(const void* buffer, UINT count) override
    {
        if (g_writeFaults.failWrites) throw CFileException(CFileException::diskFull, ERROR_DISK_FULL);
        CFile::Write(buffer, count);
    }
};

std::unique_ptr<CFile> OpenFailingWrites(const CString& path, LONG* osError)
{
    std::unique_ptr<CFile> file(new FailingWrites);
    CFileException error;
    if (!file->Open(path, CFile::modeReadWrite | CFile::shareDenyWrite, &error)) {
        *osError = error.m_lOsError;
        return nullptr;
    }
    return file;
}

TEST(AvatarMarkFailure, SuccessWhoseSnStaysFreeInTheFileSaysSo)
{
    testutil::LogCapture log;
    TempDir dir;
    CString csv = dir / L"sn.csv";
    ASSERT_TRUE(WriteBytes(csv, "M1,0\r\nM2,0\r\n"));
    SerialNumFile sns(&OpenFailingWrites);
    ASSERT_TRUE(sns.load(csv));
    GlobalStorage storage;
    FakeCell cell;
    BurnAvatar a(&storage, &sns);
    a.SetCell(&cell);
    a.Bind(PortId(1));
    BurnAgent* agent = a.PrepareAgent();
    ASSERT_NE(nullptr, agent);
    g_writeFaults.failWrites = true;
    a.onBurnSuccess(agent);
    g_writeFaults.failWrites = false;
    EXPECT_EQ(CString(L"烧录成功！SN=M1") + SN_NOT_MARKED_TEXT, cell.status);
    EXPECT_EQ(1, storage.GetBurnCount());
    EXPECT_TRUE(log.Has("M1 burned into"));
    // The SN is in a device: this run never hands it out again.
    SerialNumFile::SnRecord* next = sns.reserve();
    ASSERT_NE(nullptr, next);
    EXPECT_EQ("M2", next->sn);
    EXPECT_EQ(nullptr, sns.reserve());
    // Its reservation is over all the same: the cell holds nothing, and once M2 is back a
    // new import keeps no earlier list for it.
    EXPECT_EQ(nullptr, a.GetSnRecord());
    sns.release(next, next->ticket);
    ASSERT_TRUE(sns.load(csv));
    EXPECT_EQ(0u, sns.earlierListsKept());
}

}  // namespace
