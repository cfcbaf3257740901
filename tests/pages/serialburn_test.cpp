// The serial page end to end: simulated serial devices on COM ports, seeded into the port
// listing, burned through the real page, its serve threads and the serial engine.
#include "serialpagefixture.h"

#include "celltexts.h"
#include "firmwaremanager.h"
#include "logcapture.h"
#include "serialsim.h"
#include "zipfixture.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace {

using guidriver::BoxAnswerer;
using guidriver::PumpUntil;
using namespace serialsim;

typedef std::vector<uint8_t> Bytes;

struct Image {
    const char* name;
    long addr;
    size_t size;
};
// Every image inside the flash: each is written.
const Image kFlashImages[] = {
    {"flashboot.bin", 0x0, 5000},
    {"master.bin", 0x10000, 9000},
    {"extra/app.bin", 0x200000, 4097},
};

const DWORD kServeGuardMs = 90000;   // hang guard of a whole burn, never a speed check

class SerialBurn : public SerialPageTest {
protected:
    static void SetUpTestSuite()
    {
        sim = new SerialSim;
        if (!sim->start()) startError = sim->lastError();
    }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(startError.empty()) << startError;
        SerialPageTest::SetUp();
        if (HasFatalFailure()) return;
        std::string ram = zipfixture::Noise(3000, 7);
        ramImage.assign(ram.begin(), ram.end());
        ASSERT_TRUE(testutil::MakeDirs(scratch / L"ramloader"));
        ASSERT_TRUE(testutil::WriteBytes(scratch / L"ramloader\\flash_proxy.img", ram));
    }
    void TearDown() override
    {
        SerialPageTest::TearDown();   // stops the serves before their devices go
        for (int d : devices) sim->removeDevice(d);
    }

    // The package with these images, chosen on the page.
    void ChoosePackage(const std::vector<Image>& images)
    {
        std::vector<zipfixture::Entry> entries;
        std::string cfg = "{\"burn_items\": [";
        for (size_t i = 0; i < images.size(); ++i) {
            std::string data = zipfixture::Noise(images[i].size, static_cast<unsigned>(i + 11));
            data[0] = '\xC0';   // bytes the framing escapes
            data[1] = '\xDB';
            content[images[i].name] = Bytes(data.begin(), data.end());
            entries.emplace_back(images[i].name, data);
            char item[128];
            snprintf(item, sizeof item, "%s{\"name\":\"%s\",\"addr\":\"0x%lx\"}", i ? "," : "", images[i].name,
                     images[i].addr);
            cfg += item;
        }
        cfg += "]}";
        entries.emplace_back("burn.cfg", cfg);
        CString pkg = scratch / L"pkg.zip";
        ASSERT_TRUE(zipfixture::WriteZip(pkg, entries));
        ASSERT_TRUE(Choose(IDC_BTN_SELECT_FIRMWARE, pkg));
        ASSERT_TRUE(guidriver::Enabled(Ctl(IDC_BTN_START_BURN)));
    }
    void ChooseFlashPackage() { ChoosePackage(std::vector<Image>(std::begin(kFlashImages), std::end(kFlashImages))); }

    // A simulated device on a COM port of its own; listed when seed is set.
    int AddDevice(std::string* com, bool seed = true)
    {
        int d = sim->createDeviceAuto(40, com);
        EXPECT_GE(d, 0) << sim->lastError();
        if (d < 0) return d;
        devices.push_back(d);
        EXPECT_TRUE(sim->setRamLoaderImage(d, ramImage));
        if (seed) SeedPort(CString(com->c_str()));
        return d;
    }
    void AddFault(int d, FaultKind kind, uint8_t command, int32_t count, uint32_t skip = 0, uint32_t p1 = 0,
                  uint32_t p2 = 0)
    {
        Fault f;
        f.kind = kind;
        f.command = command;
        f.count = count;
        f.skip = skip;
        f.p1 = p1;
        f.p2 = p2;
        ASSERT_TRUE(sim->addFault(d, f)) << sim->lastError();
    }

    bool AllEnded()
    {
        for (int i = 0; i < SERIAL_CELL_COUNT; ++i)
            if (page.GetAvatar(i)->IsRunning()) return false;
        return true;
    }
    bool WaitAllEnded() { return PumpUntil([this] { return AllEnded(); }, kServeGuardMs); }
    int CellOfCom(const std::string& com) { return CellOf(CString(com.c_str())); }

    // The flash holds every image at its address and, when sn is given, the SN at the SN
    // address; erased elsewhere around them.
    void ExpectFlash(int d, const std::vector<Image>& images, const std::string& sn)
    {
        for (const Image& im : images) {
            Bytes got;
            ASSERT_TRUE(sim->readFlash(d, static_cast<uint32_t>(im.addr), static_cast<uint32_t>(im.size), &got));
            EXPECT_TRUE(got == content[im.name]) << im.name;
        }
        Bytes snBytes;
        ASSERT_TRUE(sim->readFlash(d, 0x7FF004, 16, &snBytes));
        Bytes want(16, 0xFF);
        std::copy(sn.begin(), sn.end(), want.begin());
        EXPECT_TRUE(snBytes == want) << sn;
    }
    // The states of the SN file's lines.
    std::string SnStates(const CString& path)
    {
        std::string text = SnFileText(path), states;
        for (size_t at = text.find(','); at != std::string::npos; at = text.find(',', at + 1)) states += text[at + 1];
        return states;
    }
    // The first free SN the list hands out now (given back at once).
    std::string FirstFreeSn()
    {
        SerialNumFile* sns = GlobalStorage::Instance()->GetSnFile();
        SerialNumFile::SnRecord* r = sns->reserve();
        if (!r) return std::string();
        std::string sn = r->sn;
        sns->release(r);
        return sn;
    }

    static SerialSim* sim;
    static std::string startError;
    Bytes ramImage;
    std::map<std::string, Bytes> content;
    std::vector<int> devices;
};
SerialSim* SerialBurn::sim = nullptr;
std::string SerialBurn::startError;

TEST_F(SerialBurn, SixteenPortsBurnedWithEveryImageAndTheirSns)
{
    std::vector<std::string> coms(16);
    std::vector<int> ds(16);
    for (int i = 0; i < 16; ++i) ASSERT_GE(ds[i] = AddDevice(&coms[i]), 0);
    CString list = WriteSnList(20);
    ASSERT_TRUE(Choose(IDC_BTN_IMPORT_SN, list));
    ASSERT_EQ(1u, boxes.Seen().size());
    EXPECT_EQ(CString(L"导入成功"), boxes.Seen()[0].text);
    boxes.Clear();
    ChooseFlashPackage();
    int countBefore = GlobalStorage::Instance()->GetBurnCount();

    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitAllEnded());

    std::set<std::string> sns;
    for (int i = 0; i < 16; ++i) {
        int cell = CellOfCom(coms[i]);
        ASSERT_EQ(i, cell) << "listing order";
        CString status = Status(cell);
        ASSERT_EQ(0, status.Find(L"烧录成功！SN=SN00")) << CStringA(status).GetString();
        std::string sn = CStringA(status.Mid(status.Find(L"SN=") + 3)).GetString();
        sns.insert(sn);
        EXPECT_EQ(100, Cell(cell)->Progress().GetPos());
        EXPECT_TRUE(guidriver::Enabled(Cell(cell)->StatusLine().m_hWnd));
        ExpectFlash(ds[i], std::vector<Image>(std::begin(kFlashImages), std::end(kFlashImages)), sn);
        Counters c;
        ASSERT_TRUE(sim->counters(ds[i], &c));
        EXPECT_EQ(1, c.ramImageOk);
        EXPECT_EQ(3000000u, c.speed);
        EXPECT_EQ(2u, c.lastEndFlag);
        EXPECT_EQ(4u, c.flashEnds) << "three images and the SN";
    }
    EXPECT_EQ(16u, sns.size()) << "every device its own SN";
    EXPECT_EQ("SN0001", *sns.begin());
    EXPECT_EQ("SN0016", *sns.rbegin());
    EXPECT_EQ("11111111111111110000", SnStates(list));
    EXPECT_EQ(countBefore + 16, GlobalStorage::Instance()->GetBurnCount());
    CString count;
    count.Format(L"%d", countBefore + 16);
    EXPECT_EQ(count, guidriver::Text(Ctl(IDC_EDIT_BURN_COUNT)));
    EXPECT_TRUE(boxes.Seen().empty());
    // serves that end by themselves leave the cells shown until the next port event
    EXPECT_TRUE(guidriver::Visible(guidriver::FindControl(page.m_hWnd, 12346)));
    EXPECT_FALSE(guidriver::Visible(Ctl(IDC_STATIC_HINT)));

    ASSERT_TRUE(Stop());
    EXPECT_EQ("11111111111111110000", SnStates(list)) << "the stop keeps what was written";
    EXPECT_EQ("SN0017", FirstFreeSn());
}

TEST_F(SerialBurn, PortsArriveAndLeaveDuringTheBurn)
{
    std::string comA, comB, comC;
    int a = AddDevice(&comA), b = AddDevice(&comB);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // B writes slowly, so it is still in its first image when it is pulled out
    AddFault(b, FAULT_LATE, CMD_FLASH_DATA, -1, 0, 400);
    CString list = WriteSnList(5);
    ASSERT_TRUE(LoadSnList(list));
    ChooseFlashPackage();
    ASSERT_TRUE(Start());

    int c = AddDevice(&comC, false);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(Broadcast(DBT_DEVICEARRIVAL, CString(comC.c_str())));
    ASSERT_EQ(2, CellOfCom(comC));
    EXPECT_TRUE(page.GetAvatar(2)->IsRunning());

    int cellB = CellOfCom(comB);
    ASSERT_EQ(1, cellB);
    std::string snB = page.GetAvatar(cellB)->GetSn()->sn;
    ASSERT_TRUE(PumpUntil([&] { return Status(cellB).Find(L"正在写入 ") == 0 && Status(cellB).Find(L"flashboot.bin") > 0; },
                          kServeGuardMs));
    ASSERT_TRUE(sim->unplug(b));
    EXPECT_TRUE(Broadcast(DBT_DEVICEREMOVECOMPLETE, CString(comB.c_str())));
    EXPECT_FALSE(page.GetAvatar(cellB)->IsRunning()) << "the removal waits for the serve to end";
    EXPECT_EQ(CString(L"设备已移除！"), Status(cellB));
    EXPECT_EQ(nullptr, page.GetAvatar(cellB)->GetSn());
    EXPECT_TRUE(page.GetAvatar(0)->IsRunning() || Status(0).Find(L"烧录成功") == 0) << "only B's serve stopped";

    ASSERT_TRUE(WaitAllEnded());
    EXPECT_EQ(0, Status(0).Find(L"烧录成功！SN="));
    EXPECT_EQ(0, Status(2).Find(L"烧录成功！SN="));
    EXPECT_EQ(CString(L"设备已移除！"), Status(cellB)) << "no later text of B's serve";
    // B's SN is free again and is the first handed out
    EXPECT_EQ(snB, FirstFreeSn());
    std::string states = SnStates(list);
    EXPECT_EQ(2, std::count(states.begin(), states.end(), '1'));
    ASSERT_TRUE(Stop());
}

TEST_F(SerialBurn, FailuresShowTheirCodeAndGiveTheSnBack)
{
    std::string com[4];
    int d[4];
    for (int i = 0; i < 4; ++i) ASSERT_GE(d[i] = AddDevice(&com[i]), 0);
    // 0: the ROM refuses every sync, so no RAM-loader try succeeds
    AddFault(d[0], FAULT_REFUSE, CMD_SYNC, -1, 0, REFUSE_DATA0);
    // 1: a RAM loader other than the one it expects never runs: no handshake
    ASSERT_TRUE(sim->setRamLoaderImage(d[1], Bytes(3000, 0x5A)));
    // 2: the RAM loader refuses the new speed
    AddFault(d[2], FAULT_REFUSE, CMD_CHANGE_BAUDRATE, -1, 0, REFUSE_DATA0);
    // 3: the device's digest of the last image is wrong
    AddFault(d[3], FAULT_WRONG_MD5, CMD_FLASH_MD5, 1, 2, 15);
    CString list = WriteSnList(4);
    ASSERT_TRUE(LoadSnList(list));
    ChooseFlashPackage();
    testutil::LogCapture log;
    int countBefore = GlobalStorage::Instance()->GetBurnCount();
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitAllEnded());

    const wchar_t* want[4] = {
        L"出错, code=-1, des=CONNECT WITH ROM TRIGGER ERROR",
        L"出错, code=-1, des=HANDSHAKE FAILED",
        L"出错, code=-2, des=CHANGE BAUDRATE, RET=-2",
        L"出错, code=-5, des=MD5 CHECK ERROR",
    };
    for (int i = 0; i < 4; ++i) {
        int cell = CellOfCom(com[i]);
        ASSERT_GE(cell, 0);
        EXPECT_EQ(CString(want[i]), Status(cell)) << i;
        EXPECT_FALSE(guidriver::Enabled(Cell(cell)->StatusLine().m_hWnd)) << i;
        EXPECT_EQ(nullptr, page.GetAvatar(cell)->GetSn()) << i;
    }
    EXPECT_EQ("0000", SnStates(list));
    EXPECT_EQ(countBefore, GlobalStorage::Instance()->GetBurnCount());
    EXPECT_TRUE(log.Has("CONNECT WITH ROM TRIGGER ERROR"));
    EXPECT_TRUE(log.Has("HANDSHAKE FAILED"));
    EXPECT_TRUE(log.Has("CHANGE BAUDRATE, RET=-2"));
    // 10 tries on the first device, each after "准备中..."
    Counters c0;
    ASSERT_TRUE(sim->counters(d[0], &c0));
    EXPECT_EQ(70u, c0.syncs) << "7 refused syncs in each of 10 tries";
    // the failed image's device got every image but no SN
    Bytes sn;
    ASSERT_TRUE(sim->readFlash(d[3], 0x7FF004, 4, &sn));
    EXPECT_TRUE(sn == Bytes(4, 0xFF));
    ASSERT_TRUE(Stop());
}

TEST_F(SerialBurn, AStopWithSixteenServesRunningGivesEveryUnwrittenSnBack)
{
    std::vector<std::string> coms(16);
    std::vector<int> ds(16);
    for (int i = 0; i < 16; ++i) {
        ASSERT_GE(ds[i] = AddDevice(&coms[i]), 0);
        AddFault(ds[i], FAULT_LATE, CMD_FLASH_DATA, -1, 0, 300);   // long burns
    }
    CString list = WriteSnList(16);
    ASSERT_TRUE(LoadSnList(list));
    // one image of 20 slow blocks: every serve is still writing it when the stop comes
    ChoosePackage({{"flashboot.bin", 0x0, 20 * 4096}, {"master.bin", 0x10000, 100}});
    ASSERT_TRUE(Start());
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (int i = 0; i < 16; ++i)
                if (Status(i).Find(L"正在写入 ") != 0 || Status(i).Find(L"ramloader") >= 0) return false;
            return true;
        },
        kServeGuardMs));

    std::vector<uint32_t> before(16);
    for (int i = 0; i < 16; ++i) {
        Counters c;
        ASSERT_TRUE(sim->counters(ds[i], &c));
        before[i] = c.requests;
    }
    ASSERT_TRUE(Stop());
    for (int i = 0; i < 16; ++i) {
        // every serve ended at its next abort test: after the exchange under way (and
        // those that fit between the counters read above and the click, each taking
        // the device's late answer), not after the rest of its 20 blocks
        Counters c;
        ASSERT_TRUE(sim->counters(ds[i], &c));
        EXPECT_LE(c.requests - before[i], 3u) << i;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_FALSE(page.GetAvatar(i)->IsRunning()) << i;
        EXPECT_EQ(nullptr, page.GetAvatar(i)->GetSn()) << i;
        EXPECT_EQ(0, Status(i).Find(L"正在写入 ")) << "the cells keep their last texts";
    }
    EXPECT_EQ(std::string(16, '0'), SnStates(list));
    EXPECT_EQ("SN0001", FirstFreeSn());
    // every serve has ended: the devices hear nothing more
    std::vector<uint32_t> requests(16);
    for (int i = 0; i < 16; ++i) {
        Counters c;
        ASSERT_TRUE(sim->counters(ds[i], &c));
        requests[i] = c.requests;
    }
    guidriver::Pump(500);
    for (int i = 0; i < 16; ++i) {
        Counters c;
        ASSERT_TRUE(sim->counters(ds[i], &c));
        EXPECT_EQ(requests[i], c.requests) << i;
    }
}

// The serve's lines in the run log for one port, in order; the log holds no other lines
// of the serve.
TEST_F(SerialBurn, TheRunLogFollowsOneServe)
{
    std::string com;
    ASSERT_GE(AddDevice(&com), 0);
    CString list = WriteSnList(1);
    ASSERT_TRUE(LoadSnList(list));
    ChooseFlashPackage();
    testutil::LogCapture log;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitAllEnded());
    ASSERT_EQ(0, Status(0).Find(L"烧录成功！SN=SN0001"));

    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) {
        if (l.second.find("SerialAvatar") == std::string::npos) continue;
        size_t colon = l.second.find(" :");
        lines.push_back(l.second.substr(colon == std::string::npos ? 0 : colon + 2));
        while (!lines.back().empty() && (lines.back().back() == '\n' || lines.back().back() == '\r')) lines.back().pop_back();
        while (!lines.back().empty() && lines.back().front() == ' ') lines.back().erase(0, 1);
        EXPECT_EQ(0, l.first) << l.second;
    }
    CString dir = page.GetAvatar(0)->GetPort();
    std::vector<std::string> want = {"start serve thread, port=" + com, "SYNC WITH RAM LOADER", "CHANGE BAUDRATE"};
    for (const Image& im : kFlashImages) {
        std::string path = CStringA(CString(L".\\uart_temp_image\\") + CString(im.name)).GetString();
        char line[300];
        snprintf(line, sizeof line, "START TO BURN %s, ADDR=0x%lx", path.c_str(), 0x80000000ul + im.addr);
        want.push_back(line);
        want.push_back("DOWNLOAD TO FLASH WITH MD5 CHECK");
    }
    want.push_back("DOWNLOAD TO FLASH WITH MD5 CHECK");
    want.push_back("serve thread stopped, port=" + com);
    EXPECT_EQ(want, lines);
    ASSERT_TRUE(Stop());
}

// Images outside the flash are not written, and the serve does not end on a progress
// text. A device with an image not written gets no SN: it goes back to the list. (A package
// names no address below zero, so none reaches the window addresses from 0x80000000 up:
// the routes of those are the window's own tests.)
TEST_F(SerialBurn, ImagesAndSnOutsideTheFlash)
{
    std::string com;
    int d = AddDevice(&com);
    ASSERT_GE(d, 0);
    std::vector<Image> images = {
        {"flashboot.bin", 0x0, 100},
        {"outside.bin", 0x900000, 100},       // the loader refuses it
        {"master.bin", 0x10000, 100},
        {"held.bin", 0x300000, 100},         // held open without sharing: cannot be read
    };
    CString list = WriteSnList(2);
    ASSERT_TRUE(LoadSnList(list));
    ChoosePackage(images);
    HANDLE held = CreateFileW(L".\\uart_temp_image\\held.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    testutil::LogCapture log;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitAllEnded());

    // the last failure without a report is what the cell shows at the end, not the progress
    // of the image after it
    CString status = Status(0);
    EXPECT_EQ(0, status.Find(L"出错, code=-1, des=IMAGE ")) << CStringA(status).GetString();
    EXPECT_GT(status.Find(L"held.bin NOT WRITTEN: FILE CANNOT BE READ"), 0) << CStringA(status).GetString();
    EXPECT_FALSE(guidriver::Enabled(Cell(0)->StatusLine().m_hWnd));
    EXPECT_TRUE(log.Has("outside.bin NOT WRITTEN: ADDR 0x900000 IS OUTSIDE THE 8MB FLASH"));
    // the images in the flash are still written, but neither the SN nor a success follows
    ExpectFlash(d, {images[0], images[2]}, "");
    Counters c;
    ASSERT_TRUE(sim->counters(d, &c));
    EXPECT_EQ(2u, c.flashBegins) << "the two images in the flash, no SN";
    EXPECT_EQ(nullptr, page.GetAvatar(0)->GetSn());
    EXPECT_EQ("SN0001", FirstFreeSn());
    EXPECT_EQ("00", SnStates(list));
    ASSERT_TRUE(Stop());
    CloseHandle(held);

    // An SN address beyond the flash: the images are written, the SN goes back.
    ChooseFlashPackage();
    SetAddressText(L"0x800000");
    ASSERT_TRUE(sim->eraseFlash(d));
    ASSERT_TRUE(sim->reset(d));
    int countBefore = GlobalStorage::Instance()->GetBurnCount();
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitAllEnded());
    EXPECT_EQ(CString(L"出错, code=-1, des=SN SN0001 NOT WRITTEN: ADDR 0x800000 IS OUTSIDE THE 8MB FLASH"), Status(0));
    EXPECT_EQ(nullptr, page.GetAvatar(0)->GetSn());
    EXPECT_EQ("SN0001", FirstFreeSn());
    EXPECT_EQ("00", SnStates(list));
    EXPECT_EQ(countBefore, GlobalStorage::Instance()->GetBurnCount());
    ExpectFlash(d, std::vector<Image>(std::begin(kFlashImages), std::end(kFlashImages)), "");
    ASSERT_TRUE(Stop());
}

}  // namespace

namespace {

// Without an SN list the serve writes no SN and says so; a record with an empty SN is
// held but not written, and goes back to the list at the stop.
TEST_F(SerialBurn, SuccessWithoutAnSn)
{
    std::string com;
    int d = AddDevice(&com);
    ASSERT_GE(d, 0);
    ChooseFlashPackage();
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitAllEnded());
    EXPECT_EQ(CString(L"烧录成功！"), Status(0));
    ExpectFlash(d, std::vector<Image>(std::begin(kFlashImages), std::end(kFlashImages)), "");
    ASSERT_TRUE(Stop());

    CString list = scratch / L"empty_sn.csv";
    ASSERT_TRUE(testutil::WriteBytes(list, ",0\r\nSN9,0\r\n"));
    ASSERT_TRUE(LoadSnList(list));
    ASSERT_TRUE(sim->reset(d));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitAllEnded());
    EXPECT_EQ(CString(L"烧录成功！"), Status(0));
    ASSERT_NE(nullptr, page.GetAvatar(0)->GetSn());
    EXPECT_EQ("", page.GetAvatar(0)->GetSn()->sn);
    ASSERT_TRUE(Stop());
    EXPECT_EQ(nullptr, page.GetAvatar(0)->GetSn());
    EXPECT_EQ("00", SnStates(list));
    SerialNumFile* sns = GlobalStorage::Instance()->GetSnFile();
    SerialNumFile::SnRecord* first = sns->reserve();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("", first->sn) << "the empty SN is free again, first in the list";
    sns->release(first);
}

}  // namespace

namespace {

// A written SN whose line in the list cannot be rewritten: the cell says so after the
// success, the run log says why, and the line still reads free. The list is replaced
// while the serve runs, which closes the file of the serve's line; the replaced list is
// kept for another SN still handed out, or let go with the serve's own SN.
TEST_F(SerialBurn, AnSnThatCannotBeMarkedUsedIsShownAsSuch)
{
    std::string com;
    int d = AddDevice(&com);
    ASSERT_GE(d, 0);
    ChooseFlashPackage();
    SerialNumFile* sns = GlobalStorage::Instance()->GetSnFile();
    for (bool anotherHeld : {true, false}) {
        SCOPED_TRACE(anotherHeld ? "another SN of the list held" : "no other SN held");
        ASSERT_TRUE(sim->reset(d));
        CString list = WriteSnList(2);
        ASSERT_TRUE(LoadSnList(list));
        testutil::LogCapture log;
        int countBefore = GlobalStorage::Instance()->GetBurnCount();
        ASSERT_TRUE(Start());
        ASSERT_NE(nullptr, page.GetAvatar(0)->GetSn());
        SerialNumFile::SnRecord* held = anotherHeld ? sns->reserve() : nullptr;
        CString other = scratch / L"other.csv";
        ASSERT_TRUE(testutil::WriteBytes(other, "OTHER1,0\r\n"));
        ASSERT_TRUE(sns->load(other));
        ASSERT_TRUE(WaitAllEnded());

        EXPECT_EQ(CString(L"烧录成功！SN=SN0001") + SN_NOT_MARKED_TEXT, Status(0));
        ExpectFlash(d, std::vector<Image>(std::begin(kFlashImages), std::end(kFlashImages)), "SN0001");
        EXPECT_EQ("00", SnStates(list));
        EXPECT_TRUE(log.Has("SN SN0001 burned into the device on " + com + " but not marked used"));
        EXPECT_TRUE(log.Has("not marked used: the record belongs to an earlier list"));
        EXPECT_EQ(countBefore + 1, GlobalStorage::Instance()->GetBurnCount());
        ASSERT_TRUE(Stop());
        if (held) sns->release(held);
        EXPECT_EQ(0u, sns->earlierListsKept());
    }
}

}  // namespace
