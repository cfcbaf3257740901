// The hot-plug monitor and its sessions end to end on the simulated world: a real package
// burned into 16 devices, the order of every listener call, the limit of 16, removals during
// the download and the burn, and releases while devices are attached or burning.
#include "burnadmin.h"
#include "burnagent.h"
#include "firmwaremanager.h"
#include "fw_download.h"
#include "worldfixture.h"

#include "testutil.h"
#include "zipfixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

using namespace worldfixture;

namespace {

// Waits for cond, handling the messages other threads send to this thread meanwhile.
bool WaitUntil(const std::function<bool()>& cond, DWORD ms = 60000)
{
    // Unsigned subtraction keeps the elapsed time right even when the tick counter wraps to 0
    // during the wait. The condition is tested before the time, so a wait that is already
    // satisfied returns true at once, and one last test comes after the final sleep.
    const DWORD start = GetTickCount();
    while (!cond()) {
        if (GetTickCount() - start > ms) return false;
        MSG msg;
        // PeekMessageW delivers pending sent messages as a side effect. PM_NOREMOVE leaves posted
        // ones in the queue. Without this call a worker inside SendMessageW to a window of this
        // thread would stay blocked, and the condition it should fulfil would never come true.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        Sleep(5);
    }
    return true;
}

class Page;

// What the USB page's cell object does: one agent per device, burned on the worker thread.
struct Cell : BurnListener {
    // Not owned: the page owns the cell through its cells map, so the pointer is valid for the
    // cell's whole life.
    Page* page;
    std::string id;
    // Null from onPlug until onBurnerReady creates it. It is destroyed together with the cell in
    // onRemove.
    std::unique_ptr<BurnAgent> agent;
    // Each write's progress starts at 0 and never goes back.
    std::string progressOf;
    // Belongs to the write named in progressOf. The next write replaces both in checkProgress.
    int lastPercent = 0;
    void checkProgress(const std::string& what, int percent);
    Cell(Page* p, std::string i) : page(p), id(std::move(i)) {}
    void onBurnStart(BurnAgent*) override;
    void onBurnProgress(BurnAgent*, const std::string& text, int percent) override;
    void onItemProgress(BurnAgent*, const FirmwareManager::BurnItem& item, int percent) override;
    void onBurnSuccess(BurnAgent*) override;
    void onBurnError(BurnAgent*, int code, const std::string& text) override;
};

class Page : public UsbListener {
public:
    Page() { InitializeCriticalSection(&cs); }
    ~Page() { DeleteCriticalSection(&cs); }

    // Called from the monitor's callbacks and from the burn workers, hence the lock. Each event is
    // stored twice: per device for exact sequences, and as "id what" in one common list for the
    // counts.
    void record(const std::string& id, const std::string& what)
    {
        EnterCriticalSection(&cs);
        events[id].push_back(what);
        order.push_back(id + " " + what);
        LeaveCriticalSection(&cs);
    }
    // Returns a copy, so a test can go through it while workers still record. An id without events
    // gives an empty vector.
    std::vector<std::string> of(const std::string& id)
    {
        EnterCriticalSection(&cs);
        std::vector<std::string> copy = events[id];
        LeaveCriticalSection(&cs);
        return copy;
    }
    // Matches the end of "id what". The leading space callers pass in " success" or " remove"
    // makes it match the whole event word and not the tail of a longer one.
    size_t count(const std::string& what)
    {
        EnterCriticalSection(&cs);
        size_t n = 0;
        for (const std::string& e : order)
            if (e.size() >= what.size() && e.compare(e.size() - what.size(), what.size(), what) == 0) ++n;
        LeaveCriticalSection(&cs);
        return n;
    }
    // For events followed by variable text, which a match at the end would miss. " error" with its
    // space finds burn errors such as "error -5 ..." but not "rom-error ...", where a hyphen
    // stands before the word. Tests that expect download failures search for "error" or
    // "rom-error".
    size_t countContaining(const std::string& what)
    {
        EnterCriticalSection(&cs);
        size_t n = 0;
        for (const std::string& e : order)
            if (e.find(what) != std::string::npos) ++n;
        LeaveCriticalSection(&cs);
        return n;
    }

    void onPlug(BURN_SESSION* s) override
    {
        record(s->deviceId, "plug");
        EnterCriticalSection(&cs);
        // The cell has to exist before onBurnerReady, which looks it up and uses the pointer
        // without a null check.
        cells[s->deviceId].reset(new Cell(this, s->deviceId));
        plugOrder.push_back(s->deviceId);
        LeaveCriticalSection(&cs);
    }
    void onBurnerReady(BURN_SESSION* s) override
    {
        record(s->deviceId, "ready");
        // The lock covers just the map lookup. Creating the agent and starting the burn happen
        // outside it, so callbacks from the worker can record at once. The raw pointer stays valid
        // only while onRemove for the same device does not run alongside.
        EnterCriticalSection(&cs);
        Cell* cell = cells[s->deviceId].get();
        LeaveCriticalSection(&cs);
        cell->agent.reset(new BurnAgent(s->deviceId));
        // The serial number is set before startBurn. With no snFor the burn consists of the images
        // alone, and with an empty image list as well it still reports start and success.
        if (snFor) cell->agent->setSN(snFor(s->deviceId), snAddr);
        cell->agent->startBurn(images, cell, 1);
    }
    void onRemove(BURN_SESSION* s) override
    {
        record(s->deviceId, "remove");
        EnterCriticalSection(&cs);
        // Lets the tests tell a removal reported from another thread from one made by
        // releaseInstance, which has to run on its caller's thread.
        removeThreads.push_back(GetCurrentThreadId());
        removeOrder.push_back(s->deviceId);
        cells.erase(s->deviceId);  // deletes the agent: the worker has ended
        LeaveCriticalSection(&cs);
    }
    void onError(BURN_SESSION* s, int code, const std::string& text) override
    {
        char line[400];
        // The code is printed as unsigned hexadecimal, so 0x20000002 appears in the form the
        // expected texts use. Longer messages are cut to fit the buffer.
        snprintf(line, sizeof line, "rom-error 0x%x %s", static_cast<unsigned>(code), text.c_str());
        record(s->deviceId, line);
    }

    // Set this, snFor and window before Start: the callbacks read them without the lock.
    std::vector<FirmwareManager::BurnItem> images;
    std::function<std::string(const std::string&)> snFor;
    uint32_t snAddr = 0x7FF004;
    HWND window = nullptr;  // burn errors are shown there, by a call that waits for its thread

    CRITICAL_SECTION cs;
    // events answers what happened to one device and in which order. The vectors below keep the
    // order across devices, which for removals shows the slot order.
    std::map<std::string, std::vector<std::string>> events;
    std::vector<std::string> order, plugOrder, removeOrder;
    std::vector<DWORD> removeThreads;
    std::map<std::string, std::unique_ptr<Cell>> cells;
};

// Violations are recorded as events instead of being asserted here, so they break the exact event
// lists the tests compare. A new text has to start at 0: 0, 40, 100 passes, while 40 first, or 30
// after 40, is reported. Reaching 100 adds one event each time, so a repeated 100 shows up too.
void Cell::checkProgress(const std::string& what, int percent)
{
    const bool fresh = what != progressOf;
    if ((fresh && percent != 0) || (!fresh && percent < lastPercent) || percent > 100)
        page->record(id, "progress out of order: " + what + " " + std::to_string(percent));
    progressOf = what;
    lastPercent = percent;
    if (percent == 100) page->record(id, what + " 100");
}
void Cell::onBurnStart(BurnAgent*) { page->record(id, "start"); }
void Cell::onBurnProgress(BurnAgent*, const std::string& text, int percent) { checkProgress(text, percent); }
void Cell::onItemProgress(BurnAgent*, const FirmwareManager::BurnItem& item, int percent)
{
    checkProgress("item " + CStringA(item.name).str(), percent);
}
void Cell::onBurnSuccess(BurnAgent*) { page->record(id, "success"); }
void Cell::onBurnError(BurnAgent*, int code, const std::string& text)
{
    // SendMessageW returns only after the window's thread has handled the message, so the error
    // below is recorded after that thread has responded. If that thread waited for the worker
    // without handling sent messages, both would hang.
    if (page->window) SendMessageW(page->window, WM_APP, 0, 0);
    page->record(id, "error " + std::to_string(code) + " " + text);
}

// Takes what follows the last '&', so an id ending in "&3" gives "SN-3" and each device gets its
// own number. An id without '&' is used whole.
std::string SnOf(const std::string& id) { return "SN-" + id.substr(id.rfind('&') + 1); }

class Sessions : public WorldTest {
protected:
    Sessions() : cwd(work.path()) {}
    void TearDown() override
    {
        // The release comes first because it still calls the page, a member of this fixture, and
        // because the base class then checks that nothing is left open. Tests that already
        // released the instance pass through here again.
        BurnAdmin::releaseInstance();
        WorldTest::TearDown();
    }
    // The engine as the page starts it.
    BurnAdmin* Start(const CString& burner, UsbListener* listener)
    {
        BurnAdmin* admin = BurnAdmin::getInstance();
        // Both settings come before startMonitor, since devices that are already plugged are
        // reported once the monitor starts and their download needs the image.
        admin->setRomReadyDelay(100);
        admin->setBurnerImage(burner);
        EXPECT_TRUE(admin->startMonitor(listener));
        return admin;
    }
    // Gives the same bytes to the file the engine reads and to the simulated ROM, which refuses an
    // image that differs from the one it was told to expect.
    CString Burner(const std::string& bytes)
    {
        EXPECT_TRUE(testutil::WriteBytes(work / L"burner.img", bytes));
        kw_set_burner_image(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return work / L"burner.img";
    }
    // Builds an arrival or removal record by hand for direct calls of OnHotPlug. The id goes into
    // both text fields, and the rest is zero apart from the vendor and product numbers.
    static KLST_DEVINFO InfoOf(const std::string& id)
    {
        KLST_DEVINFO info;
        memset(&info, 0, sizeof info);
        info.Common.Vid = 0x1234;
        info.Common.Pid = 0x5678;
        strcpy(info.DeviceID, id.c_str());
        strcpy(info.Common.InstanceID, id.c_str());
        return info;
    }

    testutil::TempDir work;
    testutil::ScopedCurrentDir cwd;
    Page page;
};

TEST_F(Sessions, SixteenDevicesGetTheBurnerThenThePackageAndTheirSn)
{
    using zipfixture::Entry;
    // The sizes sit on and just beside block limits: master is 3 * 4096 + 1 = 12289 bytes, script
    // is exactly 4096, and the burner's 2049 bytes leave a single byte for its second block of
    // 2048.
    const std::string flashboot = Noise(5000, 11), master = Noise(3 * 4096 + 1, 12),
                      script = Noise(4096, 13), extra = Noise(2 * 4096, 14), burner = Noise(2049, 15);
    // Only sub/extra.bin gets its address from here. The other three images are expected at 0x0,
    // 0x10000 and 0xF0000 without an entry.
    const std::string cfg = "{\"burn_items\": [{\"name\": \"sub/extra.bin\", \"addr\": \"0x400000\"}]}";
    ASSERT_TRUE(zipfixture::WriteZip(work / L"pkg.zip", {Entry("flashboot.bin", flashboot), Entry("master.bin", master),
                                                         Entry("script.bin", script), Entry("sub/extra.bin", extra),
                                                         Entry("burner.img", burner), Entry("burn.cfg", cfg)}));
    FirmwareManager fm;
    fm.setPackagePath(L"pkg.zip");
    ASSERT_TRUE(fm.loadPackage(USB_TEMP_IMAGE_DIR));
    page.images = fm.getBurnImages();
    // Six entries went into the package, but burner.img and burn.cfg are not images to burn.
    ASSERT_EQ(4u, page.images.size());
    page.snFor = SnOf;
    kw_set_burner_image(burner.data(), static_cast<uint32_t>(burner.size()));

    std::vector<std::string> ids;
    for (int port = 1; port <= 10; ++port) ids.push_back(Plug(port));  // reported by flag 1
    Start(fm.getBurnerImagePath(), &page);
    for (int port = 11; port <= 16; ++port) ids.push_back(Plug(port));
    // Counting errors as well ends the wait as soon as each burn has an outcome. A failed burn
    // then shows in the next check instead of running into the timeout.
    ASSERT_TRUE(WaitUntil([&] { return page.count(" success") + page.countContaining(" error") == 16; }));
    EXPECT_EQ(16u, page.count(" success"));

    const struct { uint32_t addr; const std::string* bytes; } layout[] = {
        {0x0, &flashboot}, {0x10000, &master}, {0xF0000, &script}, {0x400000, &extra}};
    for (const std::string& id : ids) {
        std::vector<std::string> expected = {"plug", "ready", "start"};
        for (const auto& item : page.images) expected.push_back("item " + CStringA(item.name).str() + " 100");
        expected.push_back("SN=" + SnOf(id) + " 100");
        expected.push_back("success");
        // The comparison is exact, so an extra event, a missing 100 or a progress violation on one
        // device fails it, even though the 16 burns overlap.
        EXPECT_EQ(expected, page.of(id)) << id;
        std::string image;
        uint32_t rom = 0;
        image.resize(4096);
        ASSERT_EQ(KW_OK, kw_rom_image(id.c_str(), &image[0], 4096, &rom));
        // rom receives the length the device took, so this checks the size of the downloaded
        // burner as well as its bytes.
        EXPECT_EQ(burner, image.substr(0, rom)) << id;

        // Walks the flash upwards and checks that the gap before each image is still erased.
        // Flashboot ends at 5000 (0x1388), so 0x1388 up to 0x10000 must be untouched. The layout
        // has to stay sorted by address, or the unsigned gap length would wrap.
        uint32_t at = 0;
        for (const auto& l : layout) {
            EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), at, l.addr - at)) << id << " before " << l.addr;
            EXPECT_TRUE(FlashHolds(id, l.addr, *l.bytes)) << id;
            at = l.addr + static_cast<uint32_t>(l.bytes->size());
        }
        const std::string sn = SnOf(id);
        EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), at, 0x7FF004 - at)) << id;
        EXPECT_TRUE(FlashHolds(id, 0x7FF004, sn)) << id;
        // Together with the gaps above this covers the flash to its end: nothing was written
        // behind the serial number.
        const uint32_t end = 0x7FF004 + static_cast<uint32_t>(sn.size());
        EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), end, KW_FLASH_SIZE - end)) << id;
    }

    for (const std::string& id : ids) kw_unplug(id.c_str());
    ASSERT_TRUE(WaitUntil([&] { return page.count(" remove") == 16; }));
    EXPECT_EQ(0u, BurnAdmin::peekInstance()->getSessionCount());
    for (const std::string& id : ids) EXPECT_EQ("remove", page.of(id).back());
}

TEST_F(Sessions, SeventeenthDeviceIsIgnoredUntilASlotIsFree)
{
    Start(Burner(Noise(3000, 21)), &page);
    std::vector<std::string> ids;
    for (int port = 1; port <= 16; ++port) {
        ids.push_back(Plug(port));
        // Waiting for each arrival before the next plug makes the index in ids equal to the slot
        // number, which the removal order below relies on.
        ASSERT_TRUE(WaitUntil([&] { return page.count(" plug") == ids.size(); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return page.count(" success") == 16; }));
    const std::string seventeenth = Plug(17);
    // Lets the world settle first, since an absence of events proves nothing while the arrival may
    // still be under way.
    kw_wait_idle(5000);
    EXPECT_TRUE(page.of(seventeenth).empty());
    EXPECT_EQ(0u, Stats(seventeenth).init_calls);

    kw_unplug(ids[3].c_str());
    ASSERT_TRUE(WaitUntil([&] { return page.count(" remove") == 1; }));
    // The device on port 17 is still plugged, yet the freed slot goes to this new arrival. That
    // makes 17 successes in total with 16 sessions open.
    const std::string next = Plug(18);
    ASSERT_TRUE(WaitUntil([&] { return page.count(" success") == 17; }));
    EXPECT_EQ(16u, BurnAdmin::peekInstance()->getSessionCount());

    BurnAdmin::releaseInstance();
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
    std::vector<std::string> slotOrder = ids;
    slotOrder[3] = next;  // the freed slot, the lowest one, was reused
    // The first removal was the unplugged ids[3]. The rest come from releaseInstance, in slot
    // order. The same offset is used for the threads below, because only the release has to call
    // onRemove on this thread.
    std::vector<std::string> removed(page.removeOrder.begin() + 1, page.removeOrder.end());
    EXPECT_EQ(slotOrder, removed);
    for (size_t i = 1; i < page.removeThreads.size(); ++i) EXPECT_EQ(GetCurrentThreadId(), page.removeThreads[i]);
}

TEST_F(Sessions, DuplicateArrivalUnknownRemovalAndASecondListenerChangeNothing)
{
    const CString burner = Burner(Noise(3000, 22));
    std::vector<std::string> ids = {Plug(1), Plug(2), Plug(3)};
    Start(burner, &page);
    Page other;
    EXPECT_TRUE(BurnAdmin::getInstance()->startMonitor(&other));  // keeps the first listener
    ASSERT_TRUE(WaitUntil([&] { return page.count(" success") == 3; }));

    KLST_DEVINFO again = InfoOf(ids[1]);
    // Called directly on the test's thread, so the counts below can be checked right after it
    // returns.
    OnHotPlug(nullptr, &again, KLST_SYNC_FLAG_ADDED);
    KLST_DEVINFO unknown = InfoOf(PortId(9));
    OnHotPlug(nullptr, &unknown, KLST_SYNC_FLAG_REMOVED);
    EXPECT_EQ(3u, page.count(" plug"));
    EXPECT_EQ(0u, page.count(" remove"));
    EXPECT_EQ(3u, BurnAdmin::peekInstance()->getSessionCount());
    // once by the monitor, once by the burn: the second arrival opened nothing
    EXPECT_EQ(2u, Stats(ids[1]).init_calls);

    // Copied before the release. The expected order is the one in which the arrivals were
    // reported, which need not be the order of ids.
    const std::vector<std::string> plugOrder = page.plugOrder;
    BurnAdmin::releaseInstance();
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
    EXPECT_EQ(plugOrder, page.removeOrder);  // slot order
    EXPECT_EQ(3u, page.removeThreads.size());
    for (DWORD t : page.removeThreads) EXPECT_EQ(GetCurrentThreadId(), t);
    EXPECT_TRUE(other.order.empty());
}

// The ROM loader's status of MEM_END comes once more after the download went on, so it
// waits on 0x85 when the burn opens the device: each burner command is still sent once.
TEST_F(Sessions, StatusLeftByTheDownloadShiftsNoBurnerAnswer)
{
    const std::string boot = Noise(5000, 31), master = Noise(2 * 4096, 32);
    ASSERT_TRUE(testutil::WriteBytes(work / L"boot.bin", boot));
    ASSERT_TRUE(testutil::WriteBytes(work / L"master.bin", master));
    page.images = {FirmwareManager::BurnItem(work / L"boot.bin", 0x0),
                   FirmwareManager::BurnItem(work / L"master.bin", 0x10000)};
    page.snFor = SnOf;
    const std::string id = Plug(1);
    // Has to be in place before Start, because the monitor begins the download by itself.
    AddFault(id, KW_FAULT_STATUS_AGAIN, KW_T_ROM(KW_ROM_MEM_END), 1, 20);
    Start(Burner(Noise(3000, 33)), &page);
    ASSERT_TRUE(WaitUntil([&] { return page.count(" success") + page.countContaining(" error") == 1; }));
    EXPECT_EQ("success", page.of(id).back());
    // Shows that the fault really took place. Otherwise the test would pass without having tried
    // the leftover status.
    EXPECT_EQ(0u, kw_fault_remaining(id.c_str()));

    const KW_DEVICE_STATS st = Stats(id);
    EXPECT_EQ(1u, st.commands[KW_CMD_SYNC]);
    for (int code : {KW_CMD_SET_CRC64, KW_CMD_FLASH_WRITE, KW_CMD_GET_RESULT})
        EXPECT_EQ(3u, st.commands[code]) << code;   // two images and the SN
    EXPECT_TRUE(FlashHolds(id, 0x0, boot));
    EXPECT_TRUE(FlashHolds(id, 0x10000, master));
    EXPECT_TRUE(FlashHolds(id, 0x7FF004, SnOf(id)));
}

// The ROM packets a device received on 0x04 as (COM, SIZE), and MEM_BEGIN's words.
std::vector<std::pair<int, int>> RomPackets(const std::string& id, uint32_t* total, uint32_t* blocks)
{
    std::vector<std::pair<int, int>> out;
    for (const KW_TRACE& t : Trace(id)) {
        if (t.ep != 0x04 || t.op != KW_OP_WRITE || t.result != KW_XFER_DONE || t.moved < 8) continue;
        // SIZE is little-endian: the bytes 0x10 and 0x08 give 0x0810 = 2064.
        out.push_back({t.head[1], t.head[2] | t.head[3] << 8});
        if (t.head[1] == KW_ROM_MEM_BEGIN) {
            memcpy(total, t.head + 8, 4);
            memcpy(blocks, t.head + 12, 4);
        }
    }
    return out;
}

TEST_F(Sessions, BurnerImageGoesInBlocksOf2048WithoutAnEmptyOne)
{
    typedef std::vector<std::pair<int, int>> Packets;
    // A data packet is 16 bytes larger than the part of the image it carries: 2048 + 16 = 2064,
    // and the last byte of 2049 gives 1 + 16 = 17. The block count is rounded up, and an exact
    // multiple such as 4096 must not add a packet of size 16 with no data.
    const struct { uint32_t size; uint32_t blocks; Packets packets; } cases[] = {
        {4096, 2, {{5, 16}, {7, 2064}, {7, 2064}, {6, 8}}},
        {2049, 2, {{5, 16}, {7, 2064}, {7, 17}, {6, 8}}},
        {6144, 3, {{5, 16}, {7, 2064}, {7, 2064}, {7, 2064}, {6, 8}}},
    };
    for (const auto& c : cases) {
        kw_reset();
        Page p;
        const std::string image = Noise(c.size, c.size);
        const CString path = Burner(image);
        const std::string id = Plug(1);
        Start(path, &p);
        ASSERT_TRUE(WaitUntil([&] { return p.count(" success") == 1; })) << c.size;
        // p lives only for this round, so the instance must be released before it goes. The
        // release also produces the final "remove" in the list below.
        BurnAdmin::releaseInstance();
        uint32_t total = 0, blocks = 0;
        EXPECT_EQ(c.packets, RomPackets(id, &total, &blocks)) << c.size;
        EXPECT_EQ(c.size, total);
        EXPECT_EQ(c.blocks, blocks);
        EXPECT_EQ((std::vector<std::string>{"plug", "ready", "start", "success", "remove"}), p.of(id));
    }
}

TEST_F(Sessions, WithoutAnOverlappedObjectTheDownloadRunsSynchronously)
{
    const struct { const char* what; int op; } cases[] = {
        {"no pool for the session", KW_CALL_OVLK_INIT},
        {"no object from the pool", KW_CALL_OVLK_ACQUIRE},
    };
    for (const auto& c : cases) {
        kw_reset();
        Page p;
        const CString path = Burner(Noise(5000, 27));
        const std::string id = Plug(1);
        // Set after the device is plugged and before the monitor starts, so the failure is waiting
        // when the engine makes its call.
        ASSERT_EQ(KW_OK, kw_fail_call(c.op, 0, 1, 8));  // the arrival's or the download's call
        Start(path, &p);
        ASSERT_TRUE(WaitUntil([&] { return p.count(" success") + p.countContaining("error") == 1; })) << c.what;
        kw_fail_call(c.op, 0, 0, 0);
        BurnAdmin::releaseInstance();
        EXPECT_EQ((std::vector<std::string>{"plug", "ready", "start", "success", "remove"}), p.of(id)) << c.what;
        size_t sync = 0;
        for (const KW_TRACE& t : Trace(id))
            if (t.ep == 0x04 && t.sync) ++sync;
        // The 5000 bytes make blocks of 2048, 2048 and 904, so three data packets go between the
        // begin and the end.
        EXPECT_EQ(5u, sync) << c.what << ": MEM_BEGIN, three MEM_DATA, MEM_END";
        // The fallback path has to free what it opened too: the live objects must be back at the
        // count from before the test.
        EXPECT_TRUE(SameLiveObjects(baseline, Counters())) << c.what;
    }
}

TEST_F(Sessions, AMonitorThatDoesNotStartIsTriedAgain)
{
    const CString path = Burner(Noise(3000, 28));
    const std::string id = Plug(1);
    // Start is not used here because it expects startMonitor to succeed. The same instance has to
    // accept a second call after the failed one.
    BurnAdmin* admin = BurnAdmin::getInstance();
    admin->setRomReadyDelay(100);
    admin->setBurnerImage(path);
    ASSERT_EQ(KW_OK, kw_fail_call(KW_CALL_HOTK_INIT, 0, 1, 5));
    EXPECT_FALSE(admin->startMonitor(&page));
    kw_wait_idle(5000);
    EXPECT_TRUE(page.of(id).empty());
    EXPECT_TRUE(admin->startMonitor(&page));
    ASSERT_TRUE(WaitUntil([&] { return page.count(" success") == 1; }));
}

TEST_F(Sessions, DownloadFailuresReachTheListener)
{
    // expected is only the beginning of the event. What follows it, such as the rest of a message,
    // is not compared.
    const struct { const char* what; std::string file; bool present; std::string expected; } cases[] = {
        {"empty image", "", true, "rom-error 0x20000002 Burner image "},
        {"missing image", "", false, "rom-error 0x2 CANNOT open file "},
        {"image the ROM refuses", "other", true, "rom-error 0xf1 Return Fatal Error! (retries = 0)"},
    };
    for (const auto& c : cases) {
        kw_reset();
        Page p;
        CString path = work / L"b.img";
        // The rounds share one path, so the file from the first must be gone for the missing-image
        // case.
        DeleteFileW(path);
        if (c.present) {
            ASSERT_TRUE(testutil::WriteBytes(path, c.file));
        }
        const std::string expectedImage = "expected";
        kw_set_burner_image(expectedImage.data(), static_cast<uint32_t>(expectedImage.size()));
        std::string id = Plug(1);
        Start(path, &p);
        ASSERT_TRUE(WaitUntil([&] { return p.countContaining("rom-error") == 1; })) << c.what;
        BurnAdmin::releaseInstance();
        std::vector<std::string> ev = p.of(id);
        // Exactly plug, the error and remove: a failed download must not lead to "ready", and the
        // session stays until the release ends it.
        ASSERT_EQ(3u, ev.size()) << c.what;
        EXPECT_EQ("plug", ev[0]);
        EXPECT_EQ(0u, ev[1].find(c.expected)) << c.what << ": " << ev[1];
        EXPECT_EQ("remove", ev[2]);
    }
}

TEST_F(Sessions, RemovalDuringTheDownloadOrTheBurnEndsWithOnRemove)
{
    const std::string image = Noise(3 * 4096, 23);
    ASSERT_TRUE(testutil::WriteBytes(work / L"img.bin", image));
    const CString burner = Burner(Noise(8 * 2048, 24));
    const struct { const char* what; int target; uint32_t skip; } cases[] = {
        {"in the burner download", KW_T_ROM(KW_ROM_MEM_DATA), 2},
        {"in the flash burn", KW_T_DATA, 1},
    };
    for (const auto& c : cases) {
        Page p;
        p.images = {{work / L"img.bin", 0x1000}};
        const std::string id = Plug(1);
        // The burner makes eight data packets of 2048 bytes, so the first case pulls the device
        // out partway through the download. The second lets the download finish and does so during
        // the flash burn.
        AddFault(id, KW_FAULT_REMOVE, c.target, 1, 0, c.skip);  // unplugged as that exchange arrives
        Start(burner, &p);
        ASSERT_TRUE(WaitUntil([&] { return p.count(" remove") == 1; })) << c.what;
        kw_wait_idle(5000);
        Sleep(300);  // nothing may come after the removal
        std::vector<std::string> ev = p.of(id);
        EXPECT_EQ("plug", ev.front()) << c.what;
        EXPECT_EQ("remove", ev.back()) << c.what;
        EXPECT_EQ(1, std::count(ev.begin(), ev.end(), std::string("remove"))) << c.what;
        EXPECT_EQ(0, std::count(ev.begin(), ev.end(), std::string("success"))) << c.what;
        // Only a removal during the download rules out "ready". In the burn case the burner was
        // already running.
        if (c.target != KW_T_DATA) {
            EXPECT_EQ(0, std::count(ev.begin(), ev.end(), std::string("ready"))) << c.what;
        }
        BurnAdmin::releaseInstance();
        EXPECT_EQ(ev, p.of(id)) << c.what << ": the release found no session left";
        // Compared before kw_reset, so the counts show what the engine freed by itself.
        EXPECT_TRUE(SameLiveObjects(baseline, Counters())) << c.what;
        kw_reset();
        kw_set_burner_image(nullptr, 0);
    }
}

// Counts WM_APP in the long whose address is kept in the window's user data. That address must be
// set before a burn can fail. Messages sent while the window is being created do not touch it.
LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l)
{
    if (msg == WM_APP) {
        InterlockedIncrement(reinterpret_cast<volatile long*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, w, l);
}

TEST_F(Sessions, ReleaseWhileSixteenBurnStopsEveryBurnAndHandlesTheirWindowCalls)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KorvelBurnTestCells";
    RegisterClassW(&wc);
    volatile long shown = 0;
    page.window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, page.window) << "a message-only window needs no display";
    SetWindowLongPtrW(page.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&shown));

    ASSERT_TRUE(testutil::WriteBytes(work / L"big.bin", Noise(4 * 4096, 25)));
    page.images = {{work / L"big.bin", 0}};
    page.snFor = SnOf;
    std::vector<std::string> ids;
    for (int port = 1; port <= 16; ++port) {
        ids.push_back(Plug(port));
        // Late answers keep all 16 burns running, so the release meets them in the middle of their
        // work.
        AddFault(ids.back(), KW_FAULT_LATE, KW_T_DATA, KW_FOREVER, 5000);  // every block answered late
    }
    Start(Burner(Noise(2048, 26)), &page);
    ASSERT_TRUE(WaitUntil([&] { return page.count(" start") == 16; }));
    // This thread owns the window, and each stopped worker calls it through SendMessageW. The
    // release must therefore handle sent messages while it waits for the workers, or neither side
    // could go on.
    BurnAdmin::releaseInstance();
    EXPECT_EQ(nullptr, BurnAdmin::peekInstance());
    for (const std::string& id : ids) {
        std::vector<std::string> ev = page.of(id);
        ASSERT_GE(ev.size(), 2u);
        EXPECT_EQ("remove", ev.back()) << id;
        // The error comes directly before "remove": the worker has reported its end before the
        // session is taken away.
        EXPECT_EQ(0u, ev[ev.size() - 2].find("error -5 Burn stopped!")) << id << ": " << ev[ev.size() - 2];
        EXPECT_EQ(0, std::count(ev.begin(), ev.end(), std::string("success"))) << id;
    }
    EXPECT_EQ(16, shown);  // every worker's window call was handled while the release waited
    DestroyWindow(page.window);
}

}  // namespace
