// The world's timer: one thread that wakes each sleeping waiter at the moment its transfer
// can next move on. Wine's own timed waits end up to a millisecond late, which would make
// every simulated transfer slower than its link; this thread spends the last stretch
// before the next moment yielding instead of sleeping, so waiters (any number of devices)
// block on their events and are woken close to the modelled time.
#include "world.h"

#include <map>

namespace usbsim {

namespace {

const uint64_t SPIN_US = 2500;   // closer than this, the timer yields rather than sleeps
const uint64_t EARLY_US = 80;    // about what waking a thread costs under Wine

std::multimap<uint64_t, HANDLE>* g_due = nullptr;  // under the world's lock
HANDLE g_timer_wake = nullptr;
HANDLE g_timer_thread = nullptr;
bool g_timer_asleep = false;  // under the lock: it waits on g_timer_wake (not yielding)
volatile LONG g_next_lo = 0, g_next_hi = 0;  // earliest due time, read while spinning

void publish_next()
{
    uint64_t next = g_due->empty() ? NEVER_US : g_due->begin()->first;
    InterlockedExchange(&g_next_hi, (LONG)(next >> 32));
    InterlockedExchange(&g_next_lo, (LONG)(uint32_t)next);
}

uint64_t read_next()
{
    for (;;) {
        LONG hi = g_next_hi, lo = g_next_lo;
        if (hi == g_next_hi) return (uint64_t)(uint32_t)hi << 32 | (uint32_t)lo;
    }
}

DWORD WINAPI timer_thread(void*)
{
    std::vector<HANDLE> fire;
    for (;;) {
        uint64_t next;
        {
            Locked l;
            uint64_t now = now_us();
            while (!g_due->empty() && g_due->begin()->first <= now + EARLY_US) {
                fire.push_back(g_due->begin()->second);
                g_due->erase(g_due->begin());
            }
            publish_next();
            next = g_due->empty() ? NEVER_US : g_due->begin()->first;
            g_timer_asleep = next == NEVER_US || next > now + SPIN_US;
        }
        // Outside the lock: the world never closes these events (it recycles them), and a
        // late wake of an event's next owner only makes that waiter look again.
        for (HANDLE ev : fire) SetEvent(ev);
        fire.clear();
        uint64_t now = now_us();
        if (next == NEVER_US || next > now + SPIN_US) {
            DWORD ms = next == NEVER_US ? INFINITE : (DWORD)((next - now - SPIN_US * 3 / 5) / 1000);
            WaitForSingleObject(g_timer_wake, ms);
            continue;
        }
        // An earlier registration lowers the published time, so the spin sees it.
        while (now_us() + EARLY_US < read_next()) SwitchToThread();
    }
}

}  // namespace

void timer_wake_at(uint64_t at, HANDLE ev)
{
    if (!g_due) {
        g_due = new std::multimap<uint64_t, HANDLE>();
        g_timer_wake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        g_timer_thread = CreateThread(nullptr, 0, timer_thread, nullptr, 0, nullptr);
        if (g_timer_thread) SetThreadPriority(g_timer_thread, THREAD_PRIORITY_HIGHEST);
    }
    bool earliest = g_due->empty() || at < g_due->begin()->first;
    g_due->insert(std::make_pair(at, ev));
    if (earliest) {
        publish_next();
        if (g_timer_asleep) {
            g_timer_asleep = false;
            SetEvent(g_timer_wake);
        }
    }
}

HANDLE event_get()
{
    World& w = world();
    if (!w.free_events.empty()) {
        HANDLE ev = w.free_events.back();
        w.free_events.pop_back();
        return ev;
    }
    return CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

void event_put(HANDLE ev)
{
    timer_forget(ev);
    world().free_events.push_back(ev);
}

void timer_forget(HANDLE ev)
{
    if (!g_due) return;
    for (auto it = g_due->begin(); it != g_due->end();)
        if (it->second == ev)
            it = g_due->erase(it);
        else
            ++it;
    publish_next();
}

}  // namespace usbsim
