// Whole serves on real COM ports: a real package and SNs into one device and into 16 at
// once, a device unplugged mid-burn, and a stop that ends a serve within one exchange.
#include "simfixture.h"

#include "firmwaremanager.h"
#include "testutil.h"
#include "uartserve.h"
#include "zipfixture.h"

#include <process.h>

#include <memory>
#include <vector>

using namespace serialsim;

namespace {

typedef std::vector<uint8_t> Bytes;

// One entry of the test package: its file name in the zip, its flash offset and its length in
// bytes.
struct Image {
    const char* name;
    uint32_t addr;
    size_t size;
};
// The ranges must not overlap, or ExpectFlash would see one image partly replaced by another. The
// second ends at 0x10000 + 20000 = 0x14E20, well below 0x200000, and the last ends at 0x7FE064,
// below the SN at 0x7FF004.
const Image kImages[] = {
    {"flashboot.bin", 0x0, 9000},
    {"master.bin", 0x10000, 20000},
    {"korvel.bin", 0x200000, 4096},
    {"config.bin", 0x7FE000, 100},
};

// One simulator is shared by the suite, while each test builds its own directory, package and
// devices. SetUp must load the package before Options can hand out its images.
class Serve : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new SerialSim;
        // The failure is kept as text, so that SetUp can fail each test with the reason.
        if (!sim->start()) startError = sim->lastError();
    }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
    }

    // work is declared before cwd, so its path exists when cwd is built; destruction runs the
    // other way round.
    Serve() : cwd(work.path()) {}

    void SetUp() override
    {
        ASSERT_TRUE(startError.empty()) << startError;
        std::vector<zipfixture::Entry> entries;
        std::string cfg = "{\"burn_items\": [";
        for (const Image& im : kImages) {
            // The seed follows the address, so each image has different bytes and one written at
            // another's offset would show.
            std::string data = zipfixture::Noise(im.size, im.addr + 1);
            // the bytes that SLIP escapes and that flow control would swallow
            data[0] = '\xC0';
            data[1] = '\xDB';
            data[2] = '\x11';
            data[3] = '\x13';
            content[im.name] = Bytes(data.begin(), data.end());
            entries.emplace_back(im.name, data);
            char item[96];
            // The comma goes before each item but the first, which is recognised by its address.
            // The second item reads ,{"name":"master.bin","addr":"0x10000"}.
            sprintf(item, "%s{\"name\":\"%s\",\"addr\":\"0x%x\"}", &im == kImages ? "" : ",", im.name, im.addr);
            cfg += item;
        }
        cfg += "]}";
        entries.emplace_back("burn.cfg", cfg);
        ASSERT_TRUE(zipfixture::WriteZip(work / L"pkg.zip", entries));
        // A relative name: it finds the zip written under work only while work is the current
        // directory.
        fm.setPackagePath(L"pkg.zip");
        ASSERT_TRUE(fm.loadPackage(UART_TEMP_IMAGE_DIR));
        ASSERT_EQ(4u, fm.getBurnImages().size());

        std::string ram = zipfixture::Noise(3000, 99);
        ramImage.assign(ram.begin(), ram.end());
        ASSERT_TRUE(testutil::MakeDirs(work / L"ramloader"));
        // The same bytes go to each simulated device in AddDevice, so the device can compare what
        // it receives with this file.
        ASSERT_TRUE(testutil::WriteBytes(work / L"ramloader\\flash_proxy.img", ram));
    }
    void TearDown() override
    {
        for (int d : devices) sim->removeDevice(d);
    }

    // Returns a negative number on failure. gtest's ASSERT macros cannot be used in a function
    // that returns a value, so callers must check the result themselves.
    int AddDevice(std::string* com, uint32_t handshake)
    {
        int d = sim->createDeviceAuto(40, com);
        EXPECT_GE(d, 0) << sim->lastError();
        if (d < 0) return d;
        // Recorded before the remaining setup, so TearDown removes the device even if a later call
        // fails.
        devices.push_back(d);
        EXPECT_TRUE(sim->setRamLoaderImage(d, ramImage));
        EXPECT_TRUE(sim->setHandshakeSpeed(d, handshake));
        return d;
    }

    UartServeOptions Options(const std::string& com, const std::string& sn)
    {
        UartServeOptions o;
        o.port = CString(com.c_str());
        o.images = fm.getBurnImages();
        o.sn = sn;
        o.pauseAfterRamMs = 50;
        o.ramRetryPauseMs = 100;
        return o;
    }

    // The whole 8 MiB: every image at its offset, the SN at its address, erased elsewhere.
    void ExpectFlash(int d, const std::string& sn)
    {
        Bytes want(8u << 20, 0xFF);
        for (const Image& im : kImages) std::copy(content[im.name].begin(), content[im.name].end(), want.begin() + im.addr);
        // Only the characters are copied, with no terminator, so the byte after the SN must still
        // read 0xFF.
        std::copy(sn.begin(), sn.end(), want.begin() + 0x7FF004);
        Bytes flash;
        ASSERT_TRUE(sim->readFlash(d, 0, 8u << 20, &flash)) << sim->lastError();
        ASSERT_EQ(want.size(), flash.size());
        // Finds the first difference by hand, so a failure reports one offset instead of printing
        // two 8 MiB vectors. Equal contents leave first at want.size().
        size_t first = 0;
        while (first < want.size() && want[first] == flash[first]) ++first;
        EXPECT_EQ(want.size(), first) << "flash differs first at offset 0x" << std::hex << first;
    }

    static SerialSim* sim;
    static std::string startError;
    testutil::TempDir work;
    testutil::ScopedCurrentDir cwd;
    FirmwareManager fm;
    std::map<std::string, Bytes> content;
    Bytes ramImage;
    std::vector<int> devices;
};
SerialSim* Serve::sim = nullptr;
std::string Serve::startError;

TEST_F(Serve, OneDevice)
{
    std::string com;
    int d = AddDevice(&com, 1536000);
    ASSERT_GE(d, 0);
    UartServe serve(Options(com, "SN000123"));
    UartServeResult r = serve.Run();
    EXPECT_TRUE(r.success);
    // The message is evaluated only when the check fails, so errors[0] is not read from an empty
    // vector.
    EXPECT_TRUE(r.errors.empty()) << r.errors[0].first;
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), r.imageResults);
    EXPECT_EQ(0, r.snResult);
    EXPECT_EQ(std::make_pair(std::wstring(L"SN=SN000123"), 100), r.progress.back());
    ExpectFlash(d, "SN000123");
    serialsim::Counters c;
    ASSERT_TRUE(sim->counters(d, &c));
    EXPECT_EQ(1, c.ramImageOk);
    // The handshake was set to 1536000, so this value shows that the serve changed the speed
    // afterwards.
    EXPECT_EQ(3000000u, c.speed);
    EXPECT_EQ(2u, c.lastEndFlag);
    EXPECT_EQ(0u, c.checksumErrors + c.sequenceErrors + c.markerErrors);
}

// One serve on its own thread. The thread writes result, so read it only after waiting for that
// thread to end.
struct Job {
    UartServe* serve;
    UartServeResult result;
    static unsigned __stdcall Run(void* p)
    {
        Job* j = static_cast<Job*>(p);
        j->result = j->serve->Run();
        return 0;
    }
};

// Starts every thread before waiting for the first, so the serves overlap. The threads hold
// pointers into jobs, which must not be resized until all have ended.
void RunAll(std::vector<Job>& jobs)
{
    std::vector<HANDLE> threads;
    for (Job& j : jobs)
        threads.push_back(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Job::Run, &j, 0, nullptr)));
    for (HANDLE h : threads) {
        // a hang guard only
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 120000));
        CloseHandle(h);
    }
}

TEST_F(Serve, SixteenDevicesAtOnceOneUnpluggedMidBurn)
{
    const uint32_t speeds[] = {115200, 1024000, 1536000, 3000000};
    std::vector<std::string> coms(16);
    std::vector<int> ds(16);
    for (int i = 0; i < 16; ++i) {
        ds[i] = AddDevice(&coms[i], speeds[i % 4]);
        ASSERT_GE(ds[i], 0);
    }
    // device 5 goes away at its 4th block of the second image
    serialsim::Fault unplug;
    unplug.kind = FAULT_UNPLUG;
    unplug.command = CMD_FLASH_DATA;
    // The first image takes three blocks (4096 + 4096 + 808 = 9000). Skipping those and three of
    // the second image makes the seventh data command trigger the fault.
    unplug.skip = 3 + 3;
    ASSERT_TRUE(sim->addFault(ds[5], unplug));

    std::vector<std::unique_ptr<UartServe>> serves;
    std::vector<Job> jobs(16);
    for (int i = 0; i < 16; ++i) {
        char sn[16];
        // Each device gets its own SN, SN001005 for device 5, so data sent to the wrong port would
        // fail ExpectFlash.
        sprintf(sn, "SN%06d", 1000 + i);
        serves.emplace_back(new UartServe(Options(coms[i], sn)));
        jobs[i].serve = serves.back().get();
    }
    RunAll(jobs);
    for (int i = 0; i < 16; ++i) {
        char sn[16];
        sprintf(sn, "SN%06d", 1000 + i);
        const UartServeResult& r = jobs[i].result;
        if (i == 5) {
            EXPECT_FALSE(r.success);
            ASSERT_GE(r.imageResults.size(), 2u);
            EXPECT_EQ(0, r.imageResults[0]);
            EXPECT_NE(0, r.imageResults[1]);
            EXPECT_FALSE(r.errors.empty());
            continue;
        }
        EXPECT_TRUE(r.success) << "device " << i;
        ExpectFlash(ds[i], sn);
    }
}

TEST_F(Serve, StopEndsTheServeWithinOneExchange)
{
    std::string com;
    int d = AddDevice(&com, 115200);
    ASSERT_GE(d, 0);
    // a slow line for the flash writes: the second image's blocks take a while each
    UartServeOptions o = Options(com, "SN1");
    // At ten bits a byte, a 4096-byte block takes about 0.36 s at this speed, long enough for the
    // 10 ms polling below to catch the burn midway.
    o.targetBaud = 115200;
    UartServe serve(o);
    std::vector<Job> jobs(1);
    jobs[0].serve = &serve;
    HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Job::Run, &jobs[0], 0, nullptr));
    serialsim::Counters c;
    for (int i = 0; i < 2000; ++i) {  // hang guard: at most 20 s
        ASSERT_TRUE(sim->counters(d, &c));
        // The first image has three blocks, so a fourth means that the second image has begun.
        if (c.flashDatas >= 4) break;
        Sleep(10);
    }
    serve.Stop();
    // This count was read before Stop, so one more block may have started in between. That block
    // and the one in flight give the allowance of 2 below.
    uint32_t atStop = c.flashDatas;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    CloseHandle(t);
    ASSERT_TRUE(sim->counters(d, &c));
    EXPECT_LE(c.flashDatas, atStop + 2) << "at most the exchange in flight when the stop came";
    EXPECT_FALSE(jobs[0].result.success);
    EXPECT_TRUE(jobs[0].result.errors.empty()) << "a stop is no error";
    EXPECT_EQ(1, jobs[0].result.snResult) << "no SN after a stop";
}

}  // namespace
