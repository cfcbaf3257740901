// The stand-in's hot-plug monitor: who gets told what, on which thread, and when it stops.
#include "usbk_host.h"

#include <mutex>

using namespace usbsimtest;

namespace {

// What one notification said, copied out during the callback so that the test can examine it later
// without the library's record.
struct Seen {
    std::string id;
    INT kind;
    DWORD thread;
    int bus;
};

CRITICAL_SECTION g_cs;
std::vector<Seen> g_seen;
// Raised first and lowered last in OnHotPlug, so a non-zero value means that a notification is
// still running, including its sleep and its call to HotK_Free.
volatile LONG g_in_callback = 0;
volatile LONG g_slow_ms = 0;
// Set before the monitor starts: its first notification may run before HotK_Init returns.
volatile LONG g_free_from_inside = 0;

// Records the notification, then acts as a real handler might: it opens the device, takes its
// time, or frees the monitor, as the globals ask. The lock covers only the push, so Take is not
// held up by a slow callback.
void KUSB_API OnHotPlug(KHOT_HANDLE h, KLST_DEVINFO_HANDLE info, INT kind)
{
    InterlockedIncrement(&g_in_callback);
    EnterCriticalSection(&g_cs);
    g_seen.push_back({info->DeviceID, kind, GetCurrentThreadId(), info->BusNumber});
    LeaveCriticalSection(&g_cs);
    // the record is good enough to open the device with, as an arrival handler does
    if (kind == KLST_SYNC_FLAG_ADDED) {
        KUSB_HANDLE u = nullptr;
        if (Lib().UsbK_Init(&u, info)) Lib().UsbK_Free(u);
    }
    if (g_slow_ms) Sleep(g_slow_ms);
    // The exchange reads and clears the flag in one step, so a single notification frees the
    // monitor even if another follows.
    if (InterlockedExchange(&g_free_from_inside, 0)) Lib().HotK_Free(h);
    InterlockedDecrement(&g_in_callback);
}

// Hands over what was seen so far and leaves the shared list empty, so each call returns only what
// came since the previous one.
std::vector<Seen> Take()
{
    EnterCriticalSection(&g_cs);
    std::vector<Seen> s;
    s.swap(g_seen);
    LeaveCriticalSection(&g_cs);
    return s;
}

class HotPlug : public WorldTest {
protected:
    static void SetUpTestSuite() { InitializeCriticalSection(&g_cs); }
    void SetUp() override
    {
        WorldTest::SetUp();
        // The globals outlive a test, so records left by an earlier one are dropped here.
        Take();
        g_slow_ms = 0;
    }
    KHOT_HANDLE Start(const char* pattern)
    {
        KHOT_PARAMS p;
        memset(&p, 0, sizeof p);
        p.Flags = KHOT_FLAG_PLUG_ALL_ON_INIT;
        strcpy(p.PatternMatch.DeviceID, pattern);
        p.OnHotPlug = OnHotPlug;
        KHOT_HANDLE h = nullptr;
        EXPECT_TRUE(Lib().HotK_Init(&h, &p));
        return h;
    }
};

}  // namespace

TEST_F(HotPlug, PresentDevicesFirstThenArrivalsAndRemovalsOnTheLibrarysThread)
{
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    KW_DEVICE_DESC other = {};
    other.device_id = "USB\\VID_0BDA&PID_0129\\X";
    kw_plug(&other);
    KHOT_HANDLE h = Start("USB\\VID_1234&PID_5678\\*");
    ASSERT_TRUE(kw_wait_idle(5000));
    KW_DEVICE_DESC d2 = {};
    d2.port = 2;
    d2.bus_number = 4;
    ASSERT_EQ(KW_OK, kw_plug(&d2));
    ASSERT_EQ(KW_OK, kw_unplug(PortId(1).c_str()));
    ASSERT_EQ(KW_OK, kw_unplug(other.device_id));
    ASSERT_TRUE(kw_wait_idle(5000));
    std::vector<Seen> s = Take();
    // Three and not five: the arrival and the removal of the other device do not match the
    // pattern.
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ(PortId(1), s[0].id);
    EXPECT_EQ(KLST_SYNC_FLAG_ADDED, s[0].kind);
    EXPECT_EQ(PortId(2), s[1].id);
    EXPECT_EQ(KLST_SYNC_FLAG_ADDED, s[1].kind);
    EXPECT_EQ(4, s[1].bus);
    EXPECT_EQ(PortId(1), s[2].id);
    EXPECT_EQ(KLST_SYNC_FLAG_REMOVED, s[2].kind);
    for (const Seen& e : s) EXPECT_NE(GetCurrentThreadId(), e.thread);
    KW_DEVICE_STATS st;
    kw_device_stats(PortId(2).c_str(), &st);
    // The one open is the UsbK_Init that OnHotPlug makes on arrival; the test itself opens
    // nothing.
    EXPECT_EQ(1u, st.init_calls);
    EXPECT_TRUE(Lib().HotK_Free(h));
    EXPECT_EQ(0u, GetLastError());
    // Plugged after the free, with a short sleep to give a stray notification time to show up.
    kw_plug_port(3);
    Sleep(20);
    EXPECT_TRUE(Take().empty());  // nothing after HotK_Free
}

TEST_F(HotPlug, FreeWaitsForTheRunningNotification)
{
    KHOT_HANDLE h = Start("*");
    g_slow_ms = 500;  // long enough that the second notification is still queued
    kw_plug_port(1);
    kw_plug_port(2);
    while (!g_in_callback) Sleep(1);
    // Called once the first callback is known to run, which then sleeps 500 ms, so the second
    // device's notification is still waiting its turn.
    EXPECT_TRUE(Lib().HotK_Free(h));
    EXPECT_EQ(0, g_in_callback);     // the running one ended before HotK_Free returned
    EXPECT_EQ(1u, Take().size());    // the queued one was dropped
}

TEST_F(HotPlug, FreedFromInsideItsOwnCallback)
{
    kw_plug_port(1);
    kw_plug_port(2);
    g_free_from_inside = 1;
    // The returned handle is not kept, because the first callback frees the monitor.
    Start("*");
    ASSERT_TRUE(kw_wait_idle(5000));
    while (g_in_callback) Sleep(1);
    // Both devices were present at the start, but the first notification freed the monitor, so the
    // second was not delivered.
    EXPECT_EQ(1u, Take().size());
    KW_COUNTERS c;
    kw_get_counters(&c);
    // Back at the starting count, so a free from inside the callback releases the monitor too.
    EXPECT_EQ(m_start.monitors, c.monitors);
}
