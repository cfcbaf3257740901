// The world's registry of devices and the control API tests use (usbworld.h).
#include "world.h"

#include "afxfence.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace usbsim {

namespace {

World* g_world = nullptr;
// State 2 is published only after g_world points to a fully set-up World, so a thread that reads 2
// can use the pointer at once.
volatile LONG g_init_state = 0;  // 0 none, 1 being built, 2 ready

const char* const IFACE_GUID = "{6B1E2F3A-5C4D-4E8F-9A0B-1C2D3E4F5A6B}";
const char* const CLASS_GUID = "{ECFB0CFD-74C4-4F52-BBF7-343461CD72AC}";

// Cuts the text to fit and ends it with a zero. dst must have room for KLST_STRING_MAX_LEN
// characters, as no size is passed in.
void copy_text(char* dst, const std::string& src)
{
    size_t n = src.size() < (size_t)KLST_STRING_MAX_LEN - 1 ? src.size() : KLST_STRING_MAX_LEN - 1;
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// Only the id is upper-cased, so key must be given in capitals. With "VID_", an id holding
// "vid_1234" gives 0x1234. A missing key gives 0, and digits end at the first character that is
// not hexadecimal.
int parse_hex4(const std::string& id, const char* key)
{
    std::string upper = id;
    for (auto& c : upper) c = (char)toupper((unsigned char)c);
    size_t p = upper.find(key);
    if (p == std::string::npos) return 0;
    return (int)strtoul(upper.substr(p + strlen(key), 4).c_str(), nullptr, 16);
}

}  // namespace

World& world()
{
    // Built once, by whichever thread comes first (no one-time init primitives on XP).
    if (g_init_state != 2) {
        // Exactly one thread moves the state from 0 to 1 and builds the world. The others wait in
        // the else branch until it reaches 2.
        if (InterlockedCompareExchange(&g_init_state, 1, 0) == 0) {
            // The world outlives the stand-ins that load it: a program frees and loads the
            // USB library again, and the world's threads must never run unmapped code.
            HMODULE self;
            // The module is found by the address of this function, so the pin does not depend on
            // the name the DLL was loaded under.
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCWSTR>(&world), &self);
            World* w = new World();
            InitializeCriticalSectionAndSpinCount(&w->lock, 4000);
            LARGE_INTEGER f, c;
            QueryPerformanceFrequency(&f);
            QueryPerformanceCounter(&c);
            w->qpc_freq = (uint64_t)f.QuadPart;
            w->qpc_base = (uint64_t)c.QuadPart;
            SYSTEM_INFO si;
            GetSystemInfo(&si);
            // A quarter of the processors from 8 upwards, otherwise 1: 16 processors give 4, and 4
            // give 1.
            w->yield_limit = si.dwNumberOfProcessors >= 8 ? (int)si.dwNumberOfProcessors / 4 : 1;
            g_world = w;
            // This must come before the start-up script runs. A call to world() made while the
            // script is carried out would otherwise wait for state 2 on the very thread that has
            // to set it.
            InterlockedExchange(&g_init_state, 2);
            const char* script = getenv("KORVEL_USBSIM");
            if (script && *script) {
                int bad = load_startup(script);
                if (bad) {
                    char line[512];
                    _snprintf(line, sizeof line, "usbworld: %s: line %d not understood\n",
                              script, bad);
                    line[sizeof line - 1] = 0;
                    OutputDebugStringA(line);
                }
            }
        } else {
            while (g_init_state != 2) Sleep(0);
        }
    }
    return *g_world;
}

// Going through world() builds the world on first use, so any control call may be a program's
// first. The critical section may be entered again by the thread that holds it.
Locked::Locked() { EnterCriticalSection(&world().lock); }
// The constructor has already built the world, and it is not destroyed afterwards, so the plain
// pointer is enough here.
Locked::~Locked() { LeaveCriticalSection(&g_world->lock); }

uint64_t now_us()
{
    World& w = world();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    uint64_t ticks = (uint64_t)c.QuadPart - w.qpc_base;
    // Whole seconds and the remainder are converted separately, because ticks * 1000000 would
    // overflow 64 bits after about 21 days at 10 MHz. With a frequency of 3000000, 7500000 ticks
    // give 2000000 + 500000 = 2500000 us.
    return ticks / w.qpc_freq * 1000000ull + (ticks % w.qpc_freq) * 1000000ull / w.qpc_freq;
}

// Uses up one step of the script that kw_fail_call stored for op. It takes no lock itself although
// it changes shared counts, so the caller must hold the lock, and op must be a valid KW_CALL_*
// index.
bool call_fails(int op)
{
    World::CallFail& f = world().call_fail[op];
    if (!f.count) return false;
    // Skips are spent before failures: with skip 2 and count 1, two calls pass, the third fails,
    // and count 0 then lets everything through.
    if (f.skip) {
        --f.skip;
        return false;
    }
    if (f.count != KW_FOREVER) --f.count;
    SetLastError(f.error);
    return true;
}

bool valid_id(const char* id) { return id && *id && strlen(id) <= KW_MAX_ID_LEN; }

// Also finds unplugged devices, whose flash and faults are still kept. The pointer is good only
// while the lock is held, since kw_forget or kw_reset may delete the record afterwards.
Device* find_device(const std::string& id)
{
    auto it = world().devices.find(id);
    return it == world().devices.end() ? nullptr : it->second;
}

Device* find_plugged(const std::string& id)
{
    Device* d = find_device(id);
    return d && d->plugged ? d : nullptr;
}

void fill_devinfo(const Device* d, KLST_DEVINFO* info)
{
    memset(info, 0, sizeof *info);
    info->Common.Vid = d->vid;
    info->Common.Pid = d->pid;
    info->Common.MI = -1;
    copy_text(info->Common.InstanceID, d->instance);
    info->DriverID = d->driver;
    copy_text(info->DeviceInterfaceGUID, IFACE_GUID);
    copy_text(info->DeviceID, d->id);
    copy_text(info->ClassGUID, CLASS_GUID);
    copy_text(info->Mfg, "Korvel Semiconductor");
    copy_text(info->DeviceDesc, "Korvel USB Burner");
    copy_text(info->Service, d->driver == KW_DRIVER_WINUSB ? "WinUSB" : "libusbK");
    // Builds a Windows-style interface path: the backslashes of the four-character prefix stay,
    // later ones become '#'. The id USB\VID_1234&PID_5678\6&1A2B3C4D&0&3 thus becomes
    // \\?\USB#VID_1234&PID_5678#6&1A2B3C4D&0&3# followed by the interface GUID.
    std::string path = "\\\\?\\" + d->id + "#" + IFACE_GUID;
    for (auto& c : path)
        if (c == '\\' && &c > &path[3]) c = '#';
    copy_text(info->SymbolicLink, path);
    copy_text(info->DevicePath, path);
    info->Connected = d->plugged;
    info->BusNumber = d->bus;
    info->DeviceAddress = d->address;
    copy_text(info->SerialNumber, d->instance);
}

// Signals only the transfers marked as sleeping, so that they look at the device again after
// something has changed. The caller holds the lock, which protects the inflight list.
void wake_device(Device* d)
{
    for (Xfer* x : d->inflight)
        if (x->sleeping) SetEvent(x->wake);
}

// The caller holds the lock. A device already unplugged is left alone, so kw_reset can run this
// over the whole registry without sending a second removal.
void unplug_locked(Device* d)
{
    if (!d->plugged) return;
    // Cleared before the transfers are ended, so find_plugged no longer returns the device from
    // here on.
    d->plugged = false;
    // Read once, so all the transfers cut off by the unplug carry the same end time.
    uint64_t now = now_us();
    while (!d->inflight.empty()) end_xfer(d->inflight.front(), X_FAILED, KW_ERROR_REMOVED, now);
    d->in_queue[0].clear();
    d->in_queue[1].clear();
    hotplug_notify(d, KLST_SYNC_FLAG_REMOVED);
}

// Writes one entry into the device's ring. The slot is the running total modulo TRACE_KEEP, so
// once the ring is full each new entry replaces the oldest. data may be null, which leaves head
// zeroed.
void trace_add(Device* d, uint8_t ep, uint8_t op, uint8_t result, bool sync, uint32_t requested,
               uint32_t moved, DWORD error, uint64_t start, uint64_t end, const uint8_t* data)
{
    TraceRing& t = d->trace;
    // The ring gets its full size at the first entry and is kept when the trace is cleared, so a
    // device that never transfers costs no trace memory.
    if (t.entries.size() < TRACE_KEEP) t.entries.resize(TRACE_KEEP);
    KW_TRACE& e = t.entries[t.total % TRACE_KEEP];
    memset(&e, 0, sizeof e);
    e.ep = ep;
    e.op = op;
    e.result = result;
    e.sync = sync ? 1 : 0;
    e.requested = requested;
    e.moved = moved;
    e.error = error;
    e.start_us = start;
    e.end_us = end;
    if (data && moved) memcpy(e.head, data, moved < sizeof e.head ? moved : sizeof e.head);
    ++t.total;
}

// '*' matches any run of characters, '?' any one; letters match either case, as Windows
// device ids do.
bool pattern_match(const char* p, const char* s)
{
    // A null or empty pattern means no filter and matches every id.
    if (!p || !*p) return true;
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*s) {
        if (*p == '*') {
            // Remembers the star and where its run began. At first the star matches nothing, and
            // the run grows only when a later character fails.
            star = p++;
            resume = s;
        } else if (*p == '?' || toupper((unsigned char)*p) == toupper((unsigned char)*s)) {
            ++p;
            ++s;
        } else if (star) {
            // Goes back to the last star and lets it take one more character. For "a*bc" against
            // "abbc", the 'c' fails on the second 'b', the star takes the first 'b', and "bc" then
            // matches the rest. Earlier stars need no retry, so one saved position is enough.
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == 0;
}

// The flash is kept inverted, so erased bytes are the zero pages Windows hands out: a
// device's 8 MiB cost nothing (and no time under the lock) until they are written.
bool flash_store(Device* d, uint32_t addr, const uint8_t* src, uint32_t n)
{
    if (!d->flash)
        d->flash = (uint8_t*)VirtualAlloc(nullptr, KW_FLASH_SIZE, MEM_COMMIT | MEM_RESERVE,
                                          PAGE_READWRITE);
    if (!d->flash) return false;
    uint8_t* dst = d->flash + addr;
    for (uint32_t i = 0; i < n; ++i) dst[i] = (uint8_t)~src[i];
    return true;
}

void flash_load(const Device* d, uint32_t addr, uint8_t* dst, uint32_t n)
{
    // No memory yet means nothing was ever written or the flash was erased, so it reads as 0xFF
    // without allocating anything.
    if (!d->flash) {
        memset(dst, 0xFF, n);
        return;
    }
    const uint8_t* src = d->flash + addr;
    for (uint32_t i = 0; i < n; ++i) dst[i] = (uint8_t)~src[i];
}

// For records with no open handles only. The caller takes the pointer out of the registry under
// the same lock.
static void free_device(Device* d)
{
    if (d->flash) VirtualFree(d->flash, 0, MEM_RELEASE);
    delete d;
}

}  // namespace usbsim

using namespace usbsim;

// ---- control API --------------------------------------------------------------------

extern "C" {

KW_API void KW_CALL kw_reset(void)
{
    AfxFencedVoid("kw_reset", [] {
        Locked l;
        World& w = world();
        // All devices are unplugged before any record is freed, because ending transfers and
        // notifying monitors still use the records.
        for (auto& kv : w.devices) unplug_locked(kv.second);
        // Handles of the program under test may still point at a device: keep the records
        // of those alive (unplugged, out of the registry) and free the rest.
        for (auto& kv : w.devices) {
            Device* d = kv.second;
            if (d->stats.open_handles)
                w.retired.push_back(d);
            else
                free_device(d);
        }
        w.devices.clear();
        w.burner_image.clear();
        w.burner_image_set = false;
        w.default_rate = w.default_latency = 0;
        w.default_at_once = false;
        w.sync_guard_ms = 5000;
        w.helper_set = false;
        w.helper_version.clear();
        w.helper_calls = 0;
        w.helper_last_driver.clear();
        // A count of 0 is what call_fails takes as "no script", so this switches off every
        // scripted failure.
        for (auto& f : w.call_fail) f = World::CallFail{0, 0, 0};
    });
}

// Polls about once a millisecond. A timeout of 0 still checks once before giving up.
KW_API int KW_CALL kw_wait_idle(uint32_t timeout_ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        {
            // The lock is held only for the check and released before the sleep, so other threads
            // can get on with the work being waited for.
            Locked l;
            if (hotplug_idle()) return 1;
        }
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it is 32 ms.
        if (GetTickCount() - start >= timeout_ms) return 0;
        Sleep(1);
    }
}

KW_API uint64_t KW_CALL kw_now_us(void) { return now_us(); }

KW_API const char* KW_CALL kw_port_device_id(int port, char* buf, size_t size)
{
    if (!buf || !size) return buf;
    _snprintf(buf, size, "USB\\VID_%04X&PID_%04X\\6&1A2B3C4D&0&%d", KW_VID, KW_PID, port);
    // _snprintf writes no ending zero when the text is cut, so the last byte is set in any case.
    buf[size - 1] = 0;
    return buf;
}

// Creates the record on the first plug and reuses it on later ones. Everything not reset below,
// such as flash, faults and link settings, therefore carries over from the earlier plug.
KW_API int KW_CALL kw_plug(const KW_DEVICE_DESC* desc)
{
    if (!desc) return KW_E_INVALID;
    char made[KLST_STRING_MAX_LEN];
    const char* id = desc->device_id ? desc->device_id : kw_port_device_id(desc->port, made, sizeof made);
    if (!valid_id(id)) return KW_E_INVALID;
    if (desc->driver_id < 0) return KW_E_INVALID;
    return AfxFenced("kw_plug", KW_E_INVALID, [&] {
        Locked l;
        World& w = world();
        Device* d = find_device(id);
        if (d && d->plugged) return KW_E_EXISTS;
        if (!d) {
            d = new Device();
            d->id = id;
            // The defaults are copied only when a record is created. Changing them later does not
            // affect an id already in the registry, even when it is plugged again.
            d->rate = w.default_rate;
            d->latency_us = w.default_latency;
            d->at_once = w.default_at_once;
            w.devices[d->id] = d;
        }
        d->vid = parse_hex4(d->id, "VID_");
        d->pid = parse_hex4(d->id, "PID_");
        // The instance is the text after the last backslash, "6&1A2B3C4D&0&3" for default port 3.
        // An id without a backslash is used whole.
        size_t slash = d->id.rfind('\\');
        d->instance = slash == std::string::npos ? d->id : d->id.substr(slash + 1);
        d->bus = desc->bus_number;
        // An explicit address wins, then a positive port, then 1.
        d->address = desc->device_address ? desc->device_address
                                          : (desc->port > 0 ? desc->port : 1);
        d->driver = desc->driver_id;
        d->ifmask = desc->interface_mask == 0 ? 1u
                    : desc->interface_mask == KW_NO_INTERFACES ? 0u
                                                                : desc->interface_mask;
        d->plugged = true;
        ++d->generation;
        d->link_free_us = 0;
        memset(&d->link, 0, sizeof d->link);
        d->link_ns = 0;
        // The open-handle count must survive the clearing. Handles from before an unplug still
        // point at this record, and kw_reset and kw_forget free a record whose count is 0.
        uint32_t open = d->stats.open_handles;
        memset(&d->stats, 0, sizeof d->stats);
        d->stats.open_handles = open;
        d->trace.total = 0;
        device_reset_state(d);
        // Sent last, so the record already describes the fresh device when monitors are told of
        // it.
        hotplug_notify(d, KLST_SYNC_FLAG_ADDED);
        return KW_OK;
    });
}

KW_API int KW_CALL kw_plug_port(int port)
{
    KW_DEVICE_DESC desc = {};
    desc.port = port;
    desc.bus_number = 1;
    return kw_plug(&desc);
}

KW_API int KW_CALL kw_unplug(const char* id)
{
    if (!valid_id(id)) return KW_E_INVALID;
    Locked l;
    Device* d = find_plugged(id);
    if (!d) return KW_E_NOT_FOUND;
    unplug_locked(d);
    return KW_OK;
}

// A device still plugged in is refused with KW_E_EXISTS and has to be unplugged first.
KW_API int KW_CALL kw_forget(const char* id)
{
    if (!valid_id(id)) return KW_E_INVALID;
    Locked l;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    if (d->plugged) return KW_E_EXISTS;
    world().devices.erase(d->id);
    // An open handle may still point at the record, so it is moved to the retired list instead of
    // being freed.
    if (d->stats.open_handles)
        world().retired.push_back(d);
    else
        free_device(d);
    return KW_OK;
}

KW_API int KW_CALL kw_device_state(const char* id)
{
    if (!valid_id(id)) return KW_STATE_ABSENT;
    Locked l;
    Device* d = find_plugged(id);
    if (!d) return KW_STATE_ABSENT;
    return d->mode == MODE_BURNER ? KW_STATE_BURNER : KW_STATE_ROM;
}

KW_API int KW_CALL kw_start_burner(const char* id)
{
    if (!valid_id(id)) return KW_E_INVALID;
    Locked l;
    Device* d = find_plugged(id);
    if (!d) return KW_E_NOT_FOUND;
    d->mode = MODE_BURNER;
    // A fresh state drops any command that was half done, also when the burner was already
    // running.
    d->burner = BurnerState();
    return KW_OK;
}

KW_API int KW_CALL kw_inject(const char* id, uint8_t ep, const void* data, uint32_t len,
                             uint32_t delay_ms, int ends_transfer)
{
    if (!valid_id(id) || (!data && len) || (ep != KW_EP_DATA_IN && ep != KW_EP_CMD_IN))
        return KW_E_INVALID;
    return AfxFenced("kw_inject", KW_E_INVALID, [&] {
        Locked l;
        Device* d = find_plugged(id);
        if (!d) return KW_E_NOT_FOUND;
        // Tested after the lookup, so an unknown or unplugged id is still reported even when
        // nothing would be queued.
        if (delay_ms == KW_NEVER) return KW_OK;  // sent never: nothing to queue
        Chunk c;
        c.bytes.assign((const uint8_t*)data, (const uint8_t*)data + len);
        // Widened before multiplying, as delays above about 4294967 ms would overflow 32 bits in
        // microseconds.
        c.ready_us = now_us() + (uint64_t)delay_ms * 1000ull;
        c.ends = ends_transfer != 0;
        d->in_queue[ep == KW_EP_DATA_IN ? 0 : 1].push_back(c);
        // A read already waiting has to be woken to notice the new chunk.
        wake_device(d);
        return KW_OK;
    });
}

// Shared check for the flash calls, made with the lock held. *out is set only when KW_OK is
// returned.
static int flash_range(const char* id, uint32_t addr, uint32_t len, Device** out)
{
    if (!valid_id(id)) return KW_E_INVALID;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    // The sum is made in 64 bits: 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and pass. A length of
    // 0 exactly at the end of the flash is allowed.
    if ((uint64_t)addr + len > KW_FLASH_SIZE) return KW_E_RANGE;
    *out = d;
    return KW_OK;
}


KW_API int KW_CALL kw_flash_read(const char* id, uint32_t addr, void* buf, uint32_t len)
{
    if (!buf && len) return KW_E_INVALID;
    Locked l;
    Device* d;
    int rc = flash_range(id, addr, len, &d);
    if (rc) return rc;
    flash_load(d, addr, (uint8_t*)buf, len);
    return KW_OK;
}

KW_API int KW_CALL kw_flash_write(const char* id, uint32_t addr, const void* buf, uint32_t len)
{
    if (!buf && len) return KW_E_INVALID;
    Locked l;
    Device* d;
    int rc = flash_range(id, addr, len, &d);
    if (rc) return rc;
    // Returns early so that an empty write does not allocate the 8 MiB.
    if (!len) return KW_OK;
    return flash_store(d, addr, (const uint8_t*)buf, len) ? KW_OK : KW_E_INVALID;
}

KW_API int KW_CALL kw_flash_erase(const char* id)
{
    Locked l;
    Device* d;
    // The empty range always fits, so this checks only the id and finds the device.
    int rc = flash_range(id, 0, 0, &d);
    if (rc) return rc;
    if (d->flash) {
        // Giving the memory back is the whole erase: without it, flash_load reads 0xFF and the
        // next flash_store starts from fresh zero pages.
        VirtualFree(d->flash, 0, MEM_RELEASE);
        d->flash = nullptr;
    }
    return KW_OK;
}

KW_API int KW_CALL kw_flash_is_erased(const char* id, uint32_t addr, uint32_t len)
{
    Locked l;
    Device* d;
    int rc = flash_range(id, addr, len, &d);
    if (rc) return rc;
    if (!d->flash) return 1;
    for (uint32_t i = 0; i < len; ++i)
        if (d->flash[addr + i] != 0) return 0;  // kept inverted
    return 1;
}

KW_API void KW_CALL kw_set_burner_image(const void* data, uint32_t len)
{
    AfxFencedVoid("kw_set_burner_image", [&] {
        Locked l;
        World& w = world();
        // A separate flag, because an empty image (data not null, len 0) is an expectation of its
        // own, unlike NULL, which accepts any image.
        w.burner_image_set = data != nullptr;
        if (data)
            w.burner_image.assign((const uint8_t*)data, (const uint8_t*)data + len);
        else
            w.burner_image.clear();
    });
}

KW_API int KW_CALL kw_rom_image(const char* id, void* buf, uint32_t size, uint32_t* len)
{
    if (!valid_id(id)) return KW_E_INVALID;
    Locked l;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    uint32_t n = (uint32_t)d->rom.ram.size();
    // Gets the full length even when buf is smaller or null, so a caller can ask for the length
    // first and then fetch the bytes.
    if (len) *len = n;
    if (buf) memcpy(buf, d->rom.ram.data(), n < size ? n : size);
    return KW_OK;
}

KW_API int KW_CALL kw_fault_add(const char* id, const KW_FAULT* fault)
{
    if (!valid_id(id) || !fault || fault->kind < KW_FAULT_NO_ANSWER ||
        fault->kind > KW_FAULT_STATUS_AGAIN)
        return KW_E_INVALID;
    return AfxFenced("kw_fault_add", KW_E_INVALID, [&] {
        Locked l;
        Device* d = find_device(id);
        if (!d) return KW_E_NOT_FOUND;
        Fault f;
        f.f = *fault;
        if (f.f.count == 0) f.f.count = 1;
        d->faults.push_back(f);
        return KW_OK;
    });
}

KW_API int KW_CALL kw_fault_clear(const char* id)
{
    if (!valid_id(id)) return KW_E_INVALID;
    Locked l;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    d->faults.clear();
    return KW_OK;
}

KW_API uint32_t KW_CALL kw_fault_remaining(const char* id)
{
    if (!valid_id(id)) return 0;
    Locked l;
    Device* d = find_device(id);
    if (!d) return 0;
    uint32_t n = 0;
    // Counts of 3 and KW_FOREVER add up to 4. Exchanges still to be skipped are not included.
    for (const Fault& f : d->faults) n += f.f.count == KW_FOREVER ? 1 : f.f.count;
    return n;
}

KW_API int KW_CALL kw_set_link(const char* id, uint32_t rate, uint32_t latency_us)
{
    Locked l;
    // Null is tested before valid_id, which would reject it, because here it selects the defaults.
    if (!id) {
        world().default_rate = rate;
        world().default_latency = latency_us;
        return KW_OK;
    }
    if (!valid_id(id)) return KW_E_INVALID;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    d->rate = rate;
    d->latency_us = latency_us;
    return KW_OK;
}

KW_API int KW_CALL kw_link_stats(const char* id, KW_LINK_STATS* stats)
{
    if (!stats) return KW_E_INVALID;
    memset(stats, 0, sizeof *stats);
    Locked l;
    if (!id) {
        uint64_t ns = 0;
        for (auto& kv : world().devices) {
            const Device* d = kv.second;
            // Nanoseconds are added up before the division, so fractions are not lost per device:
            // two devices at 600 ns each give 1 us, not 0.
            ns += d->link_ns;
            stats->bytes_out += d->link.bytes_out;
            stats->bytes_in += d->link.bytes_in;
            stats->transfers += d->link.transfers;
        }
        stats->ideal_us = ns / 1000;
        return KW_OK;
    }
    if (!valid_id(id)) return KW_E_INVALID;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    *stats = d->link;
    // The time is kept in link_ns, so the copied ideal_us is replaced by the converted value.
    stats->ideal_us = d->link_ns / 1000;
    return KW_OK;
}

KW_API int KW_CALL kw_link_stats_reset(const char* id)
{
    Locked l;
    for (auto& kv : world().devices) {
        Device* d = kv.second;
        // Compares the text of the ids. A null id skips this test and resets every device in the
        // registry.
        if (id && d->id != id) continue;
        memset(&d->link, 0, sizeof d->link);
        d->link_ns = 0;
    }
    return KW_OK;
}

KW_API int KW_CALL kw_set_complete_at_once(const char* id, int on)
{
    Locked l;
    if (!id) {
        world().default_at_once = on != 0;
        return KW_OK;
    }
    if (!valid_id(id)) return KW_E_INVALID;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    d->at_once = on != 0;
    return KW_OK;
}

KW_API int KW_CALL kw_fail_call(int op, uint32_t skip, uint32_t count, uint32_t error)
{
    if (op < 1 || op >= KW_CALL_COUNT) return KW_E_INVALID;
    Locked l;
    // Replaces whatever script the operation had, including its remaining skips.
    world().call_fail[op] = World::CallFail{skip, count, error};
    return KW_OK;
}

KW_API void KW_CALL kw_set_sync_guard_ms(uint32_t ms)
{
    Locked l;
    world().sync_guard_ms = ms;
}

KW_API void KW_CALL kw_get_counters(KW_COUNTERS* counters)
{
    if (!counters) return;
    Locked l;
    *counters = world().counters;
}

KW_API int KW_CALL kw_device_stats(const char* id, KW_DEVICE_STATS* stats)
{
    if (!valid_id(id) || !stats) return KW_E_INVALID;
    Locked l;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    *stats = d->stats;
    return KW_OK;
}

KW_API uint32_t KW_CALL kw_trace_count(const char* id)
{
    if (!valid_id(id)) return 0;
    Locked l;
    Device* d = find_device(id);
    // Counts every entry since the last plug or clear, including those the ring has already
    // overwritten.
    return d ? d->trace.total : 0;
}

KW_API uint32_t KW_CALL kw_trace_read(const char* id, uint32_t first, KW_TRACE* out, uint32_t max)
{
    if (!valid_id(id) || !out) return 0;
    Locked l;
    Device* d = find_device(id);
    if (!d) return 0;
    const TraceRing& t = d->trace;
    // With 16384 entries kept and a total of 16390, entries 0 to 5 are gone. A read from 0 then
    // starts at entry 6, so the first entry copied is not always the one asked for.
    uint32_t oldest = t.total > TRACE_KEEP ? t.total - TRACE_KEEP : 0;
    if (first < oldest) first = oldest;
    uint32_t n = 0;
    for (uint32_t i = first; i < t.total && n < max; ++i) out[n++] = t.entries[i % TRACE_KEEP];
    return n;
}

KW_API int KW_CALL kw_trace_clear(const char* id)
{
    if (!valid_id(id)) return KW_E_INVALID;
    Locked l;
    Device* d = find_device(id);
    if (!d) return KW_E_NOT_FOUND;
    // Only the total goes back to 0. Old entries stay in memory but cannot be read, since
    // kw_trace_read stops at the total.
    d->trace.total = 0;
    return KW_OK;
}

KW_API void KW_CALL kw_set_helper_version(const char* text)
{
    AfxFencedVoid("kw_set_helper_version", [&] {
        Locked l;
        // The flag keeps an empty version text apart from NULL: the first is answered with 1 and
        // an empty string, the second with 0.
        world().helper_set = text != nullptr;
        world().helper_version = text ? text : "";
    });
}

KW_API uint32_t KW_CALL kw_helper_calls(char* last_driver, size_t size)
{
    Locked l;
    if (last_driver && size) {
        _snprintf(last_driver, size, "%s", world().helper_last_driver.c_str());
        last_driver[size - 1] = 0;
    }
    return world().helper_calls;
}

KW_API int KW_CALL kw_load_script(const char* path)
{
    if (!path) return KW_E_INVALID;
    return AfxFenced("kw_load_script", KW_E_INVALID, [&] { return load_script_file(path); });
}

// The call is counted and the driver name noted before the checks, so kw_helper_calls also sees
// calls that are answered with 0. A version text too long for buffer is cut to size - 1 characters
// and still answered with 1.
KW_API int KW_CALL kwi_GetDriverVersionA(const char* driver, unsigned size, char* buffer)
{
    Locked l;
    World& w = world();
    ++w.helper_calls;
    w.helper_last_driver = driver ? driver : "";
    if (!w.helper_set || !buffer || !size) return 0;
    _snprintf(buffer, size, "%s", w.helper_version.c_str());
    buffer[size - 1] = 0;
    return 1;
}

}  // extern "C"
