// The hot-plug monitor: every monitor has a notification thread of its own that calls the
// program's callback, never under the world's lock, one notification at a time.
#include "world.h"

#include "afxfence.h"

#include <string.h>

namespace usbsim {

namespace {

// Queues device arrivals and departures for each matching monitor and delivers them from that
// monitor's thread. hotplug_notify adds a record and sets the wake event; monitor_thread takes one
// entry at a time under the world's lock and releases the lock for the callback. That lock guards
// queue, stopping and in_callback, and since hotplug_notify and hotplug_idle do not take it
// themselves, their callers must hold it. Records handed to callbacks stay valid until the monitor
// is destroyed, either by kwi_HotK_Free or by the thread itself.
KLST_DEVINFO* new_record(Monitor* m, const Device* d)
{
    KLST_DEVINFO* info = new KLST_DEVINFO;
    fill_devinfo(d, info);
    world().live[info] = L_INFO;
    m->records.push_back(info);
    return info;
}

bool monitor_matches(const Monitor* m, const Device* d)
{
    const KLST_PATTERN_MATCH& p = m->params.PatternMatch;
    KLST_DEVINFO info;
    fill_devinfo(d, &info);
    return pattern_match(p.DeviceID, info.DeviceID) &&
           pattern_match(p.DeviceInterfaceGUID, info.DeviceInterfaceGUID) &&
           pattern_match(p.ClassGUID, info.ClassGUID);
}

void destroy_monitor(Monitor* m)
{
    // under the lock
    for (KLST_DEVINFO* info : m->records) {
        world().live.erase(info);
        delete info;
    }
    CloseHandle(m->wake);
    if (m->thread) CloseHandle(m->thread);
    delete m;
}

DWORD WINAPI monitor_thread(void* arg)
{
    Monitor* m = static_cast<Monitor*>(arg);
    for (;;) {
        Notification n = {};
        bool got = false;
        {
            Locked l;
            if (m->stopping) break;
            if (m->queue.empty()) {
                // Resetting under the lock, with the queue seen empty, loses no wake-up: a
                // notification queued afterwards sets the event again before the wait or during
                // it.
                ResetEvent(m->wake);
            } else {
                n = m->queue.front();
                m->queue.pop_front();
                // Set in the same locked step as the pop, so hotplug_idle cannot find the entry
                // neither queued nor running.
                m->in_callback = true;
                got = true;
            }
        }
        if (!got) {
            WaitForSingleObject(m->wake, INFINITE);
            continue;
        }
        if (m->params.OnHotPlug)
            AfxFencedVoid("HotK notification",
                          [&] { m->params.OnHotPlug((KHOT_HANDLE)m, n.info, n.kind); });
        Locked l;
        m->in_callback = false;
    }
    Locked l;
    m->in_callback = false;
    // Closing the thread's own handle in there does not stop the thread. m is gone afterwards and
    // must not be touched.
    if (m->free_on_exit) destroy_monitor(m);
    return 0;
}

}  // namespace

void hotplug_notify(Device* d, INT kind)
{
    for (Monitor* m : world().monitors) {
        if (m->stopping || !monitor_matches(m, d)) continue;
        // Each monitor gets its own filled-in copy, so the callback does not depend on the
        // device's later state.
        m->queue.push_back(Notification{new_record(m, d), kind});
        SetEvent(m->wake);
    }
}

bool hotplug_idle()
{
    for (Monitor* m : world().monitors)
        if (!m->stopping && (!m->queue.empty() || m->in_callback)) return false;
    return true;
}

}  // namespace usbsim

using namespace usbsim;

extern "C" {

KW_API BOOL KW_CALL kwi_HotK_Init(KHOT_HANDLE* monitor, KHOT_PARAMS* params)
{
    return AfxFenced("HotK_Init", FALSE, [&]() -> BOOL {
        if (!monitor || !params) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *monitor = nullptr;
        Locked l;
        World& w = world();
        if (call_fails(KW_CALL_HOTK_INIT)) return FALSE;
        Monitor* m = new Monitor();
        memcpy(&m->params, params, sizeof m->params);
        // The caller's strings may lack a terminator, so the copies are closed before any matching
        // reads them.
        m->params.PatternMatch.DeviceID[KLST_STRING_MAX_LEN - 1] = 0;
        m->params.PatternMatch.DeviceInterfaceGUID[KLST_STRING_MAX_LEN - 1] = 0;
        m->params.PatternMatch.ClassGUID[KLST_STRING_MAX_LEN - 1] = 0;
        m->wake = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        // Devices already present are queued first. The lock is held until the monitor is
        // registered, so no arrival can fall in between or be reported twice.
        if (params->Flags & KHOT_FLAG_PLUG_ALL_ON_INIT)
            for (auto& kv : w.devices)
                if (kv.second->plugged && monitor_matches(m, kv.second))
                    m->queue.push_back(Notification{new_record(m, kv.second), KLST_SYNC_FLAG_ADDED});
        // Started suspended so that no callback runs before the monitor is registered and its
        // handle is stored for the caller.
        m->thread = CreateThread(nullptr, 0, monitor_thread, m, CREATE_SUSPENDED, &m->thread_id);
        if (!m->wake || !m->thread) {
            DWORD err = GetLastError();
            destroy_monitor(m);
            SetLastError(err ? err : ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        w.monitors.push_back(m);
        w.live[m] = L_MONITOR;
        ++w.counters.monitors;
        *monitor = m;
        ResumeThread(m->thread);
        return TRUE;
    });
}

KW_API BOOL KW_CALL kwi_HotK_Free(KHOT_HANDLE monitor)
{
    return AfxFenced("HotK_Free", FALSE, [&]() -> BOOL {
        Monitor* m;
        bool own_thread;
        {
            Locked l;
            World& w = world();
            m = lookup<Monitor>(monitor, L_MONITOR);
            if (!m) {
                ++w.counters.misuse;
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            m->stopping = true;
            m->queue.clear();
            SetEvent(m->wake);
            w.live.erase(m);
            --w.counters.monitors;
            // Stepping i back after an erase makes the loop look at the element that moved up. At
            // 0 the unsigned value wraps and ++i brings it back to 0.
            for (size_t i = 0; i < w.monitors.size(); ++i)
                if (w.monitors[i] == m) w.monitors.erase(w.monitors.begin() + i--);
            own_thread = GetCurrentThreadId() == m->thread_id;
            // Freed from inside its own callback: the thread cannot wait for itself, so it
            // cleans up once the callback returns.
            if (own_thread) m->free_on_exit = true;
        }
        // The wait happens outside the lock, because the thread needs the lock to finish and would
        // otherwise block forever.
        if (!own_thread) {
            // A notification that is running now ends before this returns.
            WaitForSingleObject(m->thread, INFINITE);
            Locked l;
            destroy_monitor(m);
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

}  // extern "C"
