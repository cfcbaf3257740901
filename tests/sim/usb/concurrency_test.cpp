// Many devices at once, as the burn engine drives them: arrivals reported by the monitor
// start a thread per device that downloads the burner and burns an image; removals come
// while others still burn. The world must keep every device apart and leak nothing.
#include "usbk_host.h"

using namespace usbsimtest;

namespace {

// One device's work, passed by pointer from OnArrival to Worker. OnArrival fills id and image
// before it starts the thread, and the worker only reads them. TearDown owns the deletion and
// waits for the threads first, because a worker writes result through this pointer near its end.
struct Job {
    std::string id;
    std::vector<uint8_t> image;
    // Starts at -1 so that a job whose worker has not reported is told apart from one that failed
    // with 0.
    volatile LONG result = -1;  // 1 burned, 0 failed
};

// Set by each test before HotK_Init and then read by the workers without a lock, so it must not
// change while a worker may still run.
std::vector<uint8_t> g_burner;
// Guards g_threads and g_jobs, which OnArrival extends while the test's own thread may be copying
// them.
CRITICAL_SECTION g_lock;
std::vector<HANDLE> g_threads;
std::vector<Job*> g_jobs;

// Burns in three steps: announce the CRC of the whole image, open the write with address and size,
// then send the blocks. The first unexpected answer ends it with false. The 64-bit CRC travels as
// two 32-bit arguments, low half first.
bool BurnImage(Host& h, uint32_t addr, const std::vector<uint8_t>& data)
{
    uint64_t crc = Crc64(data);
    if (CommandExchange(h, Command(KW_CMD_SET_CRC64, FLAG_CRC64, (uint32_t)crc, (uint32_t)(crc >> 32)))
            .code != KW_RESP_SUCCESS)
        return false;
    if (CommandExchange(h, Command(KW_CMD_FLASH_WRITE, FLAG_CRC64, addr, (uint32_t)data.size())).code !=
        KW_RESP_READY)
        return false;
    // A job's image of 12365 bytes goes out as three blocks of 4096 and a last one of 77. Each
    // block must be answered READY before the next is sent.
    for (size_t off = 0; off < data.size(); off += 4096) {
        std::vector<uint8_t> b(data.begin() + off, data.begin() + std::min(data.size(), off + 4096));
        UINT moved = 0;
        // A write can succeed and still move fewer bytes than asked, so the count is compared too.
        if (!h.Write(KW_EP_DATA_OUT, b, 200, &moved) || moved != b.size()) return false;
        if (ReadResponse(h, KW_EP_DATA_IN).code != KW_RESP_READY) return false;
    }
    return CommandExchange(h, Command(KW_CMD_GET_RESULT)).code == KW_RESP_SUCCESS;
}

DWORD WINAPI Worker(void* arg)
{
    Job* job = static_cast<Job*>(arg);
    bool ok;
    {
        // The inner scope destroys this Host before the burn step opens its own, so the two do not
        // overlap on one device.
        Host rom(job->id);
        ok = rom.ok() && Download(rom, g_burner);
    }
    if (ok) {
        Host burn(job->id);  // opened anew, as the burn agent does
        ok = burn.ok() && BurnImage(burn, 0x20000, job->image);
    }
    // Comes after both Hosts have been destroyed, so a reported result means that this worker no
    // longer uses the device.
    InterlockedExchange(&job->result, ok ? 1 : 0);
    return 0;
}

// Starts one worker for each reported arrival. Removals are ignored here: the worker of a removed
// device finds out from its own failing transfer.
void KUSB_API OnArrival(KHOT_HANDLE, KLST_DEVINFO_HANDLE info, INT kind)
{
    if (kind != KLST_SYNC_FLAG_ADDED) return;
    Job* job = new Job();
    job->id = info->DeviceID;
    // The device address goes into the seed, so devices with ids of equal length but different
    // addresses get different seeds, and data that reached the wrong device can show in the
    // read-back.
    job->image = Pattern(3 * 4096 + 77, (uint32_t)job->id.size() + info->DeviceAddress);
    EnterCriticalSection(&g_lock);
    g_jobs.push_back(job);
    g_threads.push_back(CreateThread(nullptr, 0, Worker, job, 0, nullptr));
    LeaveCriticalSection(&g_lock);
}

class Concurrency : public WorldTest {
protected:
    static void SetUpTestSuite() { InitializeCriticalSection(&g_lock); }
    void TearDown() override
    {
        // The waits must come before the deletes below, and the base tear-down comes last, when
        // the workers have let go of their devices.
        for (HANDLE t : g_threads) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
            CloseHandle(t);
        }
        for (Job* j : g_jobs) delete j;
        g_threads.clear();
        g_jobs.clear();
        WorldTest::TearDown();
    }
};

}  // namespace

TEST_F(Concurrency, SixteenDevicesDownloadAndBurnAtOnce)
{
    g_burner = Pattern(5000, 77);
    kw_set_burner_image(g_burner.data(), (uint32_t)g_burner.size());
    // Eight devices are present before the monitor starts and eight arrive afterwards, so
    // OnArrival is reached both through the plug-all flag and through live arrivals.
    for (int port = 1; port <= 8; ++port) ASSERT_EQ(KW_OK, kw_plug_port(port));
    KHOT_PARAMS p;
    memset(&p, 0, sizeof p);
    p.Flags = KHOT_FLAG_PLUG_ALL_ON_INIT;
    strcpy(p.PatternMatch.DeviceID, "USB\\VID_1234&PID_5678\\*");
    p.OnHotPlug = OnArrival;
    KHOT_HANDLE mon;
    ASSERT_TRUE(Lib().HotK_Init(&mon, &p));
    for (int port = 9; port <= 16; ++port) ASSERT_EQ(KW_OK, kw_plug_port(port));
    // Without this wait the copy below could be taken before the last arrivals had added their
    // threads.
    ASSERT_TRUE(kw_wait_idle(10000));
    EnterCriticalSection(&g_lock);
    // Working on a copy lets the long waits run without holding g_lock, which OnArrival needs.
    std::vector<HANDLE> threads = g_threads;
    LeaveCriticalSection(&g_lock);
    ASSERT_EQ(16u, threads.size());
    for (HANDLE t : threads) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    for (Job* j : g_jobs) {
        EXPECT_EQ(1, j->result) << j->id;
        std::vector<uint8_t> back(j->image.size());
        kw_flash_read(j->id.c_str(), 0x20000, back.data(), (uint32_t)back.size());
        EXPECT_EQ(j->image, back) << j->id;
        // The burn starts at 0x20000, so the flash below that address must still be erased.
        EXPECT_EQ(1, kw_flash_is_erased(j->id.c_str(), 0, 0x20000)) << j->id;
        EXPECT_EQ(KW_STATE_BURNER, kw_device_state(j->id.c_str()));
    }
    EXPECT_TRUE(Lib().HotK_Free(mon));
}

TEST_F(Concurrency, RemovalsWhileOthersBurnOnALink)
{
    g_burner = Pattern(3000, 78);
    kw_set_link(nullptr, KW_HIGH_SPEED_RATE, KW_HIGH_SPEED_LATENCY_US);
    for (int port = 1; port <= 6; ++port) ASSERT_EQ(KW_OK, kw_plug_port(port));
    // ports 2 and 5 leave in the middle: one in its download, one in its burn
    KW_FAULT in_download = {KW_FAULT_REMOVE, KW_T_ROM(KW_ROM_MEM_DATA), 1, 1, 0, 0};
    // Skips two data transfers and strikes the third. An image of 12365 bytes has four blocks, so
    // port 5 leaves with its burn half done.
    KW_FAULT in_burn = {KW_FAULT_REMOVE, KW_T_DATA, 2, 1, 0, 0};
    kw_fault_add(PortId(2).c_str(), &in_download);
    kw_fault_add(PortId(5).c_str(), &in_burn);
    KHOT_PARAMS p;
    memset(&p, 0, sizeof p);
    p.Flags = KHOT_FLAG_PLUG_ALL_ON_INIT;
    strcpy(p.PatternMatch.DeviceID, "*");
    p.OnHotPlug = OnArrival;
    KHOT_HANDLE mon;
    ASSERT_TRUE(Lib().HotK_Init(&mon, &p));
    ASSERT_TRUE(kw_wait_idle(10000));
    EnterCriticalSection(&g_lock);
    std::vector<HANDLE> threads = g_threads;
    LeaveCriticalSection(&g_lock);
    ASSERT_EQ(6u, threads.size());
    for (HANDLE t : threads) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    for (Job* j : g_jobs) {
        bool removed = j->id == PortId(2) || j->id == PortId(5);
        EXPECT_EQ(removed ? 0 : 1, j->result) << j->id;
        EXPECT_EQ(removed ? KW_STATE_ABSENT : KW_STATE_BURNER, kw_device_state(j->id.c_str()));
    }
    // Port 2 left during its download, before any burn could begin, so its whole flash is still
    // erased. The flash can be examined although the device is absent.
    EXPECT_EQ(1, kw_flash_is_erased(PortId(2).c_str(), 0, KW_FLASH_SIZE));
    EXPECT_TRUE(Lib().HotK_Free(mon));
}

TEST_F(Concurrency, OpenAndCloseFromManyThreads)
{
    for (int port = 1; port <= 8; ++port) ASSERT_EQ(KW_OK, kw_plug_port(port));
    struct Loop {
        static DWORD WINAPI Run(void* arg)
        {
            // The port number itself travels in the thread's pointer argument, so no shared
            // variable has to outlive the loop that creates the threads.
            int port = (int)(intptr_t)arg;
            for (int i = 0; i < 125; ++i) {
                Host h(PortId(port));
                if (!h.ok()) return 1;
            }
            return 0;
        }
    };
    HANDLE t[8];
    for (int i = 0; i < 8; ++i) t[i] = CreateThread(nullptr, 0, Loop::Run, (void*)(intptr_t)(i + 1), 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(8, t, TRUE, 60000));
    for (HANDLE h : t) {
        // Preset to failure, so a GetExitCodeThread that does not deliver a code fails the check
        // as well.
        DWORD code = 1;
        GetExitCodeThread(h, &code);
        EXPECT_EQ(0u, code);
        CloseHandle(h);
    }
    // leaks are checked by the fixture's tear-down
}
