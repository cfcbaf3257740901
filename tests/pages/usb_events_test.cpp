// The USB page's device events against the USB engine and the simulated USB world, with
// recording cells in place of the windows: binding, burning with SNs, errors and stops.
#include "usbdeviceevents.h"

#include "testutil.h"
#include "usb_fakes.h"
#include "usbworld.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using usbfakes::FakeCell;
using usbfakes::FakeOwner;
using usbfakes::FakeView;

// The simulated world's id for a port. The tests use it to add faults, read flash and unplug, and
// expect it as the title of the port's cell.
std::string PortId(int port)
{
    char id[256];
    kw_port_device_id(port, id, sizeof id);
    return id;
}

std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // Since 131 * 256 is a multiple of 256, the first term alone would repeat every 256 bytes and
    // hide a block written at the wrong offset. The i >> 8 term shifts each block: with seed 1,
    // byte 0 is 17 and byte 256 is 18.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return s;
}

// Has the signature CreateThread needs, so that a test can put a time limit on the release.
DWORD WINAPI ReleaseEngine(void*)
{
    BurnAdmin::releaseInstance();
    return 0;
}

// The page's listener, without windows.
class Listener : public UsbListener {
public:
    // Keeps a plain pointer, so the events object must outlive the listener and the engine that
    // calls it.
    explicit Listener(UsbDeviceEvents* e) : events(e) {}
    void onPlug(BURN_SESSION* s) override { events->onPlug(s); }
    void onBurnerReady(BURN_SESSION* s) override { events->onBurnerReady(s); }
    void onRemove(BURN_SESSION* s) override { events->onRemove(s); }
    void onError(BURN_SESSION* s, int code, const std::string& text) override { events->onError(s, code, text); }

private:
    UsbDeviceEvents* events;
};

class UsbEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulated world and its link speed outlast a test. Resetting both here keeps plugged
        // devices, faults and the slow link of the stop test out of the next one.
        kw_reset();
        kw_set_link(nullptr, 0, 0);
        std::vector<BurnAvatar*> list;
        for (int i = 0; i < USB_CELL_COUNT; ++i) {
            // All sixteen avatars share one storage and one SN list, so the burn count and the SNs
            // are totals over every cell.
            BurnAvatar* a = new BurnAvatar(&storage, &sns);
            a->SetCell(&cells[i]);
            a->SetOwner(&owner);
            list.push_back(a);
        }
        // The list was filled in cell order, so table->At(i) belongs to cells[i].
        table.reset(new AvatarTable(list));
        events.reset(new UsbDeviceEvents(table.get(), &view));
        listener.reset(new Listener(events.get()));
        burner = dir / L"burner.img";
        ASSERT_TRUE(WriteBytes(burner, Pattern(5000, 99)));
    }
    void TearDown() override
    {
        // The engine goes first, while the listener, the cells and the SN list it reaches are
        // still there; the fixture's members are destroyed only after this.
        BurnAdmin::releaseInstance();
        kw_wait_idle(5000);
    }

    void AddImage(const wchar_t* name, long addr, size_t size)
    {
        CString path = dir / name;
        // The seed is the image's number, starting at 1, so two images differ and a swap shows up
        // in the flash. The same index then finds the address in view.images and the bytes in
        // images.
        std::string bytes = Pattern(size, static_cast<unsigned>(images.size() + 1));
        ASSERT_TRUE(WriteBytes(path, bytes));
        view.images.emplace_back(path, addr);
        images.push_back(bytes);
    }

    void LoadSns(int count)
    {
        std::string csv;
        // One row is "KV1001,0" with CRLF; the second column is 0 for a free SN and 1 for a used
        // one.
        for (int i = 1; i <= count; ++i) csv += "KV" + std::to_string(1000 + i) + ",0\r\n";
        snPath = dir / L"sn.csv";
        ASSERT_TRUE(WriteBytes(snPath, csv));
        ASSERT_TRUE(sns.load(snPath));
    }

    void Start()
    {
        BurnAdmin* admin = BurnAdmin::getInstance();
        // Delay and burner image are set before monitoring begins, because a device that is
        // already plugged in can start at once.
        admin->setRomReadyDelay(0);
        admin->setBurnerImage(burner);
        ASSERT_TRUE(admin->startMonitor(listener.get()));
    }

    // Hang guard only: the cells' texts are awaited, never timed.
    bool WaitFor(const std::function<bool()>& done, DWORD ms = 60000)
    {
        // Counts 10 ms per sleep, so the default allows 6000 checks. The last check after the loop
        // catches a change during the final sleep.
        for (DWORD waited = 0; waited < ms; waited += 10) {
            if (done()) return true;
            Sleep(10);
        }
        return done();
    }
    // Compares only the beginning, because an SN or an error description may follow the fixed
    // text.
    bool CellSays(int i, const wchar_t* text) { return cells[i].Status().Find(text) == 0; }

    // Reserves every free SN for a moment, so call it only when no device is about to ask for one.
    std::vector<std::string> FreeSns() { return usbfakes::FreeSns(&sns); }

    // Members are destroyed from the bottom up: the listener before the events, these before the
    // table, and the folder with the files last.
    TempDir dir;
    CString burner, snPath;
    GlobalStorage storage;
    SerialNumFile sns;
    FakeCell cells[USB_CELL_COUNT];
    FakeOwner owner;
    FakeView view;
    std::vector<std::string> images;
    std::unique_ptr<AvatarTable> table;
    std::unique_ptr<UsbDeviceEvents> events;
    std::unique_ptr<Listener> listener;
};

TEST_F(UsbEventsTest, SixteenDevicesAreBurnedWithTheirSnsInTheirPortsCells)
{
    // The two images and the SN address are far apart: the second image ends 9000 bytes after
    // 0x10000, well below 0x7FF004.
    AddImage(L"flashboot.bin", 0x0, 3000);
    AddImage(L"master.bin", 0x10000, 9000);
    LoadSns(20);
    storage.SetSnAddress(0x7FF004);
    view.labels.push_back({L"\\6&1A2B3C4D&0&7", L"工位7"});
    Start();
    // Arrival order decides the cells: ports 16 down to 1.
    for (int port = 16; port >= 1; --port) {
        // Waiting after each plug keeps the arrivals in order; the cell numbers checked below
        // depend on it.
        ASSERT_EQ(KW_OK, kw_plug_port(port));
        ASSERT_TRUE(kw_wait_idle(5000));
    }
    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < 16; ++i)
            if (!CellSays(i, L"烧录成功！")) return false;
        return owner.updates == 16;   // told after the cell's text
    })) << CStringA(cells[0].Status()).GetString();
    std::string csv;
    for (int i = 0; i < 16; ++i) {
        // Cell 0 holds port 16 and cell 9 holds port 7, the one with a label.
        int port = 16 - i;
        EXPECT_EQ(CString(PortId(port).c_str()), cells[i].Title());
        EXPECT_EQ(i == 9 ? CString(L"工位7") : CString(), cells[i].Label()) << i;
        // The status "烧录成功！SN=KV1001" loses its first five characters here and "SN=" below,
        // leaving "KV1001". The devices burn side by side, so which of them got which SN is not
        // fixed; the flash must hold the one its cell shows.
        std::string sn = CStringA(cells[i].Status().Mid(5)).str();   // after "烧录成功！"
        ASSERT_EQ(0u, sn.find("SN=KV10")) << sn;
        sn = sn.substr(3);
        std::string id = PortId(port);
        std::vector<char> got(9000);
        for (size_t k = 0; k < images.size(); ++k) {
            ASSERT_EQ(KW_OK, kw_flash_read(id.c_str(), static_cast<uint32_t>(view.images[k].addr), got.data(),
                                           static_cast<uint32_t>(images[k].size())));
            EXPECT_EQ(images[k], std::string(got.data(), images[k].size())) << id;
        }
        ASSERT_EQ(KW_OK, kw_flash_read(id.c_str(), 0x7FF004, got.data(), static_cast<uint32_t>(sn.size())));
        EXPECT_EQ(sn, std::string(got.data(), sn.size()));
        // The 16 bytes after the SN are still erased, so it was written without a closing zero or
        // padding.
        EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0x7FF004 + static_cast<uint32_t>(sn.size()), 16));
    }
    // SNs are handed out in file order, so the first sixteen rows are marked used and the last
    // four stay free.
    for (int i = 1; i <= 20; ++i) csv += "KV" + std::to_string(1000 + i) + (i <= 16 ? ",1\r\n" : ",0\r\n");
    EXPECT_EQ(csv, ReadBytes(snPath));
    EXPECT_EQ(16, storage.GetBurnCount());
    EXPECT_EQ(16L, owner.updates);
    EXPECT_EQ(1L, view.panel);

    // A stop after success leaves every SN used and every cell removed.
    BurnAdmin::releaseInstance();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(CString(L"设备已移除！"), cells[i].Status());
        EXPECT_FALSE(cells[i].Enabled());
        EXPECT_EQ(0, cells[i].Progress());
    }
    EXPECT_EQ(csv, ReadBytes(snPath));
    EXPECT_EQ((std::vector<std::string>{"KV1017", "KV1018", "KV1019", "KV1020"}), FreeSns());
    EXPECT_EQ(0L, view.panel);
}

TEST_F(UsbEventsTest, PortKeepsItsCellThroughUnplugAndTheSeventeenthPortGetsNone)
{
    AddImage(L"master.bin", 0x1000, 2000);
    Start();
    for (int port = 1; port <= 16; ++port) ASSERT_EQ(KW_OK, kw_plug_port(port));
    ASSERT_TRUE(kw_wait_idle(5000));
    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < 16; ++i)
            if (!CellSays(i, L"烧录成功！")) return false;
        return true;
    }));
    // Port 3 was the third to arrive and so holds cell 2.
    ASSERT_EQ(KW_OK, kw_unplug(PortId(3).c_str()));
    ASSERT_TRUE(kw_wait_idle(5000));
    EXPECT_EQ(CString(L"设备已移除！"), cells[2].Status());
    // The engine holds 15 sessions now, so it takes a device on a new port, which gets no cell.
    ASSERT_EQ(KW_OK, kw_plug_port(17));
    ASSERT_TRUE(kw_wait_idle(5000));
    EXPECT_EQ(1L, view.noCell);
    // Port 17 has to leave first: with it the engine is back at sixteen sessions and would have no
    // room for port 3.
    ASSERT_EQ(KW_OK, kw_unplug(PortId(17).c_str()));
    ASSERT_EQ(KW_OK, kw_plug_port(3));
    ASSERT_TRUE(kw_wait_idle(5000));
    ASSERT_TRUE(WaitFor([&] { return CellSays(2, L"烧录成功！"); }));
    EXPECT_EQ(CString(PortId(3).c_str()), cells[2].Title());
    // Sixteen first burns and the second one on port 3; the device without a cell adds nothing.
    EXPECT_EQ(17, storage.GetBurnCount());
}

TEST_F(UsbEventsTest, DownloadErrorShowsItsCodeAndKeepsTheCellEnabled)
{
    AddImage(L"master.bin", 0x1000, 2000);
    LoadSns(2);
    std::string id = PortId(5);
    // Plugged before the start, so the fault is there before the download begins.
    ASSERT_EQ(KW_OK, kw_plug_port(5));
    // The status 0xF3 is what the cell must show as "error=0xf3". KW_FOREVER keeps the fault in
    // place, so a repeated command fails as well.
    KW_FAULT fatal = {KW_FAULT_STATUS, KW_T_ROM(KW_ROM_MEM_BEGIN), 0, KW_FOREVER, 0xF3, 0};
    ASSERT_EQ(KW_OK, kw_fault_add(id.c_str(), &fatal));
    Start();
    ASSERT_TRUE(WaitFor([&] { return CellSays(0, L"error=0x"); }));
    EXPECT_EQ(0, cells[0].Status().Find(L"error=0xf3, des="));
    EXPECT_TRUE(cells[0].Enabled());
    // The SN reserved for the failed download is free again although the device is still plugged
    // in.
    EXPECT_EQ((std::vector<std::string>{"KV1001", "KV1002"}), FreeSns());
}

TEST_F(UsbEventsTest, MissingImageReturnsTheSnOnce)
{
    AddImage(L"master.bin", 0x1000, 2000);
    // Added to the view only, with no file behind it, so opening it fails during the burn.
    view.images.emplace_back(dir / L"gone.bin", 0x20000);
    LoadSns(3);
    Start();
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    ASSERT_TRUE(WaitFor([&] { return CellSays(0, L"出错"); }));
    // The path is sent through a narrow string and back, so that it matches a description that
    // arrives as narrow text.
    CString expected = CString(L"出错, code=-3, des=Open file failed! path=") + CString(CStringA(dir / L"gone.bin").GetString());
    EXPECT_EQ(expected, cells[0].Status());
    EXPECT_FALSE(cells[0].Enabled());
    // The SN went back at once; the removal must not give it back again.
    ASSERT_EQ(KW_OK, kw_plug_port(2));
    ASSERT_TRUE(WaitFor([&] { return CellSays(1, L"出错"); }));
    ASSERT_EQ(KW_OK, kw_unplug(PortId(1).c_str()));
    ASSERT_TRUE(kw_wait_idle(5000));
    EXPECT_EQ((std::vector<std::string>{"KV1001", "KV1002", "KV1003"}), FreeSns());
    EXPECT_EQ("KV1001,0\r\nKV1002,0\r\nKV1003,0\r\n", ReadBytes(snPath));
}

// A burn succeeds on port 1; after a stop a new list is imported and port 2's cell holds
// its first SN. The next device on port 1 fails its burner download (no agent) and is
// unplugged: what port 1's cell held from the earlier list must not free port 2's SN.
TEST_F(UsbEventsTest, SnOfAnEarlierListNeverFreesAnotherCellsSn)
{
    AddImage(L"master.bin", 0x1000, 2000);
    LoadSns(1);
    Start();
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    ASSERT_TRUE(WaitFor([&] { return CellSays(0, L"烧录成功！SN=KV1001"); }));
    EXPECT_EQ(nullptr, table->At(0)->GetSnRecord());   // marked: no longer the cell's
    BurnAdmin::releaseInstance();
    ASSERT_EQ(KW_OK, kw_unplug(PortId(1).c_str()));

    // A new list, whose records may lie where the earlier one's were.
    const CString second = dir / L"sn2.csv";
    ASSERT_TRUE(WriteBytes(second, "KW1001,0\r\n"));
    ASSERT_TRUE(sns.load(second));
    Start();
    BurnAvatar* other = table->Attach(CString(PortId(2).c_str()));
    ASSERT_NE(nullptr, other->PrepareAgent());
    ASSERT_EQ("KW1001", other->GetAgent()->getSN());

    std::string id = PortId(1);
    KW_FAULT fatal = {KW_FAULT_STATUS, KW_T_ROM(KW_ROM_MEM_BEGIN), 0, KW_FOREVER, 0xF3, 0};
    ASSERT_EQ(KW_OK, kw_fault_add(id.c_str(), &fatal));
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    ASSERT_TRUE(WaitFor([&] { return CellSays(0, L"error=0xf3"); }));
    ASSERT_EQ(KW_OK, kw_unplug(id.c_str()));
    ASSERT_TRUE(kw_wait_idle(5000));
    ASSERT_TRUE(WaitFor([&] { return CellSays(0, L"设备已移除！"); }));

    // KW1001 is port 2's until it is burned or returned.
    EXPECT_TRUE(FreeSns().empty());
    EXPECT_EQ("KW1001,0\r\n", ReadBytes(second));
}

TEST_F(UsbEventsTest, SnListUsedUpBurnsNothing)
{
    AddImage(L"master.bin", 0x1000, 2000);
    // A single SN: the first device uses it up and the second finds none.
    LoadSns(1);
    Start();
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    ASSERT_TRUE(WaitFor([&] { return CellSays(0, L"烧录成功！"); }));
    ASSERT_EQ(KW_OK, kw_plug_port(2));
    ASSERT_TRUE(WaitFor([&] { return CellSays(1, SN_USED_UP_TEXT); }));
    // The image range is still erased, so the lack of an SN stopped the burn before any image was
    // written.
    EXPECT_EQ(1, kw_flash_is_erased(PortId(2).c_str(), 0x1000, 2000));
    EXPECT_EQ(1, storage.GetBurnCount());
}

TEST_F(UsbEventsTest, StopWithSixteenBurningReturnsEveryUnfinishedSn)
{
    // A slow link and big images keep every device burning when the stop comes: at a
    // quarter of full speed each image takes some 16 s, far longer than a loaded machine
    // needs to bring all sixteen devices up and stop them one after the other.
    kw_set_link(nullptr, KW_FULL_SPEED_RATE / 4, KW_FULL_SPEED_LATENCY_US);
    AddImage(L"master.bin", 0x0, 4 * 1024 * 1024);
    LoadSns(16);
    Start();
    for (int port = 1; port <= 16; ++port) ASSERT_EQ(KW_OK, kw_plug_port(port));
    ASSERT_TRUE(WaitFor([&] {
        // Once every cell shows writing, all sixteen SNs are reserved and no burn has finished,
        // which is the state the stop has to undo.
        for (int i = 0; i < 16; ++i)
            if (!CellSays(i, L"正在写入")) return false;
        return true;
    }));
    // The release runs on a thread of its own so that a hang fails the test instead.
    HANDLE t = CreateThread(nullptr, 0, &ReleaseEngine, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 60000)) << "the stop hung";
    CloseHandle(t);
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(CString(L"设备已移除！"), cells[i].Status()) << i;
        // The avatar must let go of its session, which is gone once the engine is released.
        EXPECT_EQ(nullptr, table->At(i)->GetAgent());
    }
    EXPECT_EQ(16u, FreeSns().size());
    EXPECT_EQ(0, storage.GetBurnCount());
}

}  // namespace
