// Inside usbworld.dll: the world's state. One lock guards all of it; it is held only for
// short bookkeeping (never while a hot-plug callback runs or a caller waits).
#pragma once

#include "kusb_types.h"
#include "usbworld.h"

#include <windows.h>

#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace usbsim {

const uint64_t NEVER_US = ~0ull;

// A piece of an answer waiting in an IN endpoint's queue. `ends` marks the end of a
// device message: the host's read completes there even when its buffer is not full.
struct Chunk {
    std::vector<uint8_t> bytes;
    size_t used = 0;
    uint64_t ready_us = 0;
    bool ends = true;
};

struct Fault {
    KW_FAULT f;
};

// The fault (if any) chosen for one exchange when its transfer was started.
struct Applied {
    int kind = 0;
    uint32_t arg = 0;
    uint32_t arg2 = 0;
};

struct OvlObject;
struct UsbHandle;
struct Device;

enum XferState { X_PENDING, X_DONE, X_CANCELLED, X_FAILED };

struct Xfer {
    Device* dev = nullptr;
    UsbHandle* handle = nullptr;
    OvlObject* object = nullptr;  // null: a transfer without an overlapped object
    uint8_t ep = 0;
    bool out = false;
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    uint32_t moved = 0;
    uint64_t start_us = 0;
    uint64_t due_us = 0;     // OUT: when it has crossed the link
    uint64_t cursor_us = 0;  // IN: when its last bytes landed
    uint64_t link_ns = 0;    // link time it used
    bool stalled = false;
    HANDLE wake = nullptr;  // its waiter's event: the object's, or the caller's own
    bool sleeping = false;  // its waiter sleeps on `wake` (and must be woken for changes)
    bool waited = false;    // a thread is inside its wait
    bool orphaned = false;  // its object was reused or freed during that wait: the waiter
                            // deletes it
    Applied fault;
    XferState state = X_PENDING;
    DWORD error = 0;
};

struct TraceRing {
    std::vector<KW_TRACE> entries;  // ring of TRACE_KEEP
    uint32_t total = 0;
};
const uint32_t TRACE_KEEP = 16384;

enum Mode { MODE_ROM, MODE_BURNER };

struct RomState {
    bool begun = false;
    uint32_t total = 0;
    uint32_t blocks = 0;
    uint32_t next_seq = 0;
    std::vector<uint8_t> ram;  // what arrived so far
};

struct BurnerState {
    bool crc_set = false;
    uint64_t crc_expected = 0;
    bool writing = false;  // a FLASH_WRITE waits for data blocks
    uint32_t flags = 0;
    uint32_t addr = 0;
    uint32_t remaining = 0;
    uint64_t crc_running = 0;
    bool have_result = false;
    bool result_ok = false;
    std::string result_text;
};

struct Device {
    std::string id;
    int vid = 0, pid = 0;
    std::string instance;
    int bus = 0, address = 0, driver = 0;
    uint32_t ifmask = 1;
    bool plugged = false;
    uint32_t generation = 0;  // grows at every plug: handles of an earlier plug are dead
    uint8_t* flash = nullptr;  // inverted; allocated at the first write; absent reads as erased

    uint32_t rate = 0, latency_us = 0;
    bool at_once = false;
    uint64_t link_free_us = 0;
    KW_LINK_STATS link = {};
    uint64_t link_ns = 0;

    std::deque<Chunk> in_queue[2];  // [0] 0x83, [1] 0x85
    std::vector<Xfer*> inflight;    // in start order

    Mode mode = MODE_ROM;
    RomState rom;
    BurnerState burner;
    std::vector<Fault> faults;
    KW_DEVICE_STATS stats = {};
    TraceRing trace;
};

enum LiveKind { L_LIST = 1, L_INFO, L_USB, L_POOL, L_OBJECT, L_MONITOR };

struct UsbHandle {
    Device* dev;
    uint32_t generation;
    uint32_t claimed;  // bit mask of claimed interface numbers
};

struct Pool;
struct OvlObject {
    OVERLAPPED ov;  // first, so the object's handle passes as an LPOVERLAPPED
    Pool* pool;
    bool acquired;
    Xfer* xfer;        // the transfer in flight or ended on it, until made ready again
    bool stale;        // a transfer was started without making the object ready
    BOOL stale_ok;
    UINT stale_len;
    DWORD stale_err;
    HANDLE wake;       // set whenever something may have changed for its transfer
};

struct Pool {
    UsbHandle* handle;
    std::vector<OvlObject*> objects;
};

struct DevList {
    std::vector<KLST_DEVINFO*> infos;
};

struct Notification {
    KLST_DEVINFO* info;
    INT kind;
};

struct Monitor {
    KHOT_PARAMS params;
    HANDLE thread = nullptr;
    DWORD thread_id = 0;
    HANDLE wake = nullptr;
    std::deque<Notification> queue;
    std::vector<KLST_DEVINFO*> records;  // every record handed to the callback
    bool stopping = false;
    bool in_callback = false;
    bool free_on_exit = false;  // freed from inside its own callback: the thread cleans up
};

struct World {
    CRITICAL_SECTION lock;
    std::map<std::string, Device*> devices;
    std::map<void*, int> live;  // every handle handed out and not freed yet, with its kind
    std::vector<Monitor*> monitors;
    std::vector<Device*> retired;
    std::vector<HANDLE> free_events;
    int yielders = 0;     // waiters spending their last stretch yielding
    int yield_limit = 1;  // a quarter of the processors
    struct CallFail {
        uint32_t skip, count, error;
    } call_fail[KW_CALL_COUNT] = {};  // reset or forgotten while handles still pointed at them
    KW_COUNTERS counters = {};
    std::vector<uint8_t> burner_image;
    bool burner_image_set = false;
    uint32_t default_rate = 0, default_latency = 0;
    bool default_at_once = false;
    uint32_t sync_guard_ms = 5000;
    bool helper_set = false;
    std::string helper_version;
    uint32_t helper_calls = 0;
    std::string helper_last_driver;
    uint64_t qpc_freq = 0, qpc_base = 0;
};

// world.cpp
World& world();  // initialised (and the start-up script read) at the first use
struct Locked {
    Locked();
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};
uint64_t now_us();
Device* find_device(const std::string& id);
Device* find_plugged(const std::string& id);
bool valid_id(const char* id);
// Under the lock: true (with the last error set) when a scripted failure takes this call.
bool call_fails(int op);
bool flash_store(Device* d, uint32_t addr, const uint8_t* src, uint32_t n);  // false: no memory
void flash_load(const Device* d, uint32_t addr, uint8_t* dst, uint32_t n);
template <class T>
T* lookup(void* p, LiveKind kind)
{
    auto it = world().live.find(p);
    return it != world().live.end() && it->second == kind ? static_cast<T*>(p) : nullptr;
}
void fill_devinfo(const Device* d, KLST_DEVINFO* info);
void wake_device(Device* d);  // wakes every waiter of the device's transfers
void unplug_locked(Device* d);
void trace_add(Device* d, uint8_t ep, uint8_t op, uint8_t result, bool sync, uint32_t requested,
               uint32_t moved, DWORD error, uint64_t start, uint64_t end, const uint8_t* data);
bool pattern_match(const char* pattern, const char* text);

// transfer.cpp
uint64_t advance(Device* d, uint64_t now);  // moves time on; returns the next event's time
void end_xfer(Xfer* x, XferState state, DWORD error, uint64_t at);
void abandon_xfer(Xfer* x);
// Queues the device's answer on an IN endpoint as the fault shapes it; returns when its
// last part is ready (NEVER_US when it never comes).
uint64_t queue_answer_at(Device* d, uint8_t ep, const uint8_t* data, size_t len, uint64_t at,
                         const Applied& fault);
void flush_queue(Device* d, uint8_t ep, uint64_t now);

// device.cpp: what the device does with what arrives on an OUT endpoint
// target: the exchange (KW_T_*, or -1 when the write carries none); ep: the OUT endpoint
// of a write, or -1
Applied choose_fault(Device* d, int target, int ep = -1);
int exchange_target(const Device* d, uint8_t ep, const uint8_t* data, uint32_t len);
void device_receive(Device* d, uint8_t ep, const uint8_t* data, uint32_t len, uint64_t at,
                    const Applied& fault);
void device_reset_state(Device* d);
uint64_t crc64_update(uint64_t crc, const uint8_t* data, size_t len);

// hotplug.cpp
void hotplug_notify(Device* d, INT kind);  // under the lock: queue for every matching monitor
bool hotplug_idle();

// timer.cpp: under the lock
void timer_wake_at(uint64_t at, HANDLE ev);  // sets ev at (about) that time
void timer_forget(HANDLE ev);                // ev is given back
// Waiters' events reset themselves and may carry a stale wake: every waiter looks again.
HANDLE event_get();         // an auto-reset event; null without resources
void event_put(HANDLE ev);  // back to the world's pool (never closed: see timer.cpp)

// script.cpp
int load_script_file(const char* path);
// Starts polling a folder for command files from outside the program (control.cpp).
bool start_control_folder(const std::string& dir);
int load_startup(const char* value);  // KORVEL_USBSIM: a file's name or ';'-separated statements

}  // namespace usbsim
