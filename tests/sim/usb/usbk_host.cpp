/*
 * Plays the host program against the simulated USB world, from raw DLL calls up to whole
 * conversations. Lib() binds the exports, a Host opens one device through them, and its Write and
 * Read turn overlapped transfers into blocking calls with a timeout. RomExchange and
 * CommandExchange build on that by pairing a write with the read of its answer, and Download
 * chains ROM exchanges into begin, data and end. WorldTest puts a reset around each test and
 * compares the counters of live objects.
 */
#include "usbk_host.h"

#include <stdio.h>

namespace usbsimtest {

namespace {

template <class F>
bool Bind(HMODULE dll, const char* name, F* slot)
{
    *slot = reinterpret_cast<F>(GetProcAddress(dll, name));
    return *slot != nullptr;
}

// The default case takes KW_EP_CMD_OUT and unknown endpoints alike, so the index stays inside the
// four entries of m_obj.
int EpIndex(uint8_t ep)
{
    switch (ep) {
    case KW_EP_DATA_IN: return 0;
    case KW_EP_DATA_OUT: return 1;
    case KW_EP_CMD_IN: return 2;
    default: return 3;
    }
}

void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

bool UsbK::Load(const wchar_t* file)
{
    wchar_t path[MAX_PATH];
    // n becomes the length of the folder part: for "C:\t\a.exe" it drops from 10 to 5, leaving
    // "C:\t\" for the file name to be appended to.
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    while (n && path[n - 1] != L'\\') --n;
    path[n] = 0;
    wcscat(path, file);
    dll = LoadLibraryW(path);
    if (!dll) return false;
    bool ok = true;
// Bind stands left of && so that it runs even after an earlier name failed; each slot is then
// assigned, with null for a missing export.
#define BIND(name) ok = Bind(dll, #name, &name) && ok
    BIND(LstK_InitEx);
    BIND(LstK_FindByVidPid);
    BIND(LstK_Free);
    BIND(UsbK_Init);
    BIND(UsbK_Free);
    BIND(UsbK_ClaimInterface);
    BIND(UsbK_ReleaseInterface);
    BIND(UsbK_WritePipe);
    BIND(UsbK_ReadPipe);
    BIND(UsbK_FlushPipe);
    BIND(UsbK_ResetPipe);
    BIND(OvlK_Init);
    BIND(OvlK_Free);
    BIND(OvlK_Acquire);
    BIND(OvlK_Release);
    BIND(OvlK_ReUse);
    BIND(OvlK_WaitOrCancel);
    BIND(HotK_Init);
    BIND(HotK_Free);
#undef BIND
    return ok;
}

void UsbK::Unload()
{
    if (dll) FreeLibrary(dll);
    dll = nullptr;
}

// Load's result is dropped here and loading is tried again while dll is null, so callers test dll,
// as SetUp does.
UsbK& Lib()
{
    static UsbK lib;
    if (!lib.dll) lib.Load();
    return lib;
}

std::string PortId(int port)
{
    char id[256];
    return kw_port_device_id(port, id, sizeof id);
}

Host::Host(const std::string& id)
{
    UsbK& k = Lib();
    KLST_PATTERN_MATCH pattern = {};
    strcpy(pattern.DeviceID, id.c_str());
    strcpy(pattern.DeviceInterfaceGUID, "*");
    strcpy(pattern.ClassGUID, "*");
    KLST_HANDLE list = nullptr;
    if (!k.LstK_InitEx(&list, 0, &pattern)) return;
    KLST_DEVINFO_HANDLE info = nullptr;
    // Each step needs the handle made by the one before. The first failure ends the chain, leaving
    // m_ok false and the later handles null, which the destructor checks.
    if (k.LstK_FindByVidPid(list, KW_VID, KW_PID, &info) && k.UsbK_Init(&m_handle, info) &&
        k.UsbK_ClaimInterface(m_handle, 0, FALSE) && k.OvlK_Init(&m_pool, m_handle, 4, 0)) {
        m_ok = true;
        for (auto& o : m_obj) m_ok = k.OvlK_Acquire(&o, m_pool) && m_ok;
    }
    k.LstK_Free(list);
}

// Teardown runs against the order of opening: the pool goes before the device handle it was made
// on, and the interface is released while that handle is still valid. The four objects go with
// their pool.
Host::~Host()
{
    UsbK& k = Lib();
    if (m_pool) k.OvlK_Free(m_pool);
    if (m_handle) {
        k.UsbK_ReleaseInterface(m_handle, 0, FALSE);
        k.UsbK_Free(m_handle);
    }
}

KOVL_HANDLE Host::object(uint8_t ep) const { return m_obj[EpIndex(ep)]; }

// Reuses the endpoint's single object, so two transfers on one endpoint must not overlap. A
// pending transfer is finished or cancelled by the wait before the local copy of the data is
// destroyed.
BOOL Host::Write(uint8_t ep, const std::vector<uint8_t>& data, int timeout_ms, UINT* moved,
                 DWORD* error)
{
    UsbK& k = Lib();
    KOVL_HANDLE o = object(ep);
    k.OvlK_ReUse(o);
    UINT n = 0;
    std::vector<uint8_t> copy = data;
    BOOL ok = k.UsbK_WritePipe(m_handle, ep, copy.data(), (UINT)copy.size(), &n, (LPOVERLAPPED)o);
    DWORD err = GetLastError();
    if (!ok && err == ERROR_IO_PENDING) {
        ok = k.OvlK_WaitOrCancel(o, timeout_ms, &n);
        err = ok ? 0 : GetLastError();
    } else if (ok) {
        // Success does not clear the thread's last error, so a stale value is replaced by 0.
        err = 0;
    }
    if (moved) *moved = n;
    if (error) *error = err;
    return ok;
}

BOOL Host::Read(uint8_t ep, std::vector<uint8_t>* data, UINT size, int timeout_ms, DWORD* error)
{
    UsbK& k = Lib();
    KOVL_HANDLE o = object(ep);
    k.OvlK_ReUse(o);
    data->assign(size, 0);
    UINT n = 0;
    BOOL ok = k.UsbK_ReadPipe(m_handle, ep, data->data(), size, &n, (LPOVERLAPPED)o);
    DWORD err = GetLastError();
    if (!ok && err == ERROR_IO_PENDING) {
        ok = k.OvlK_WaitOrCancel(o, timeout_ms, &n);
        err = ok ? 0 : GetLastError();
    } else if (ok) {
        err = 0;
    }
    // Cut to the reported count after failures too; RomExchange and ReadResponse rely on the size
    // to spot a short answer.
    data->resize(n);
    if (error) *error = err;
    return ok;
}

// The size field is 16 bits, low byte first, and leaves out the 8-byte header: a full data block
// has 16 + 2048 = 2064 bytes (0x0810), stored as 10 08.
static std::vector<uint8_t> RomPacket(uint8_t com, const std::vector<uint8_t>& data, uint32_t check)
{
    std::vector<uint8_t> p(8 + data.size());
    p[0] = 0;
    p[1] = com;
    p[2] = (uint8_t)data.size();
    p[3] = (uint8_t)(data.size() >> 8);
    Put32(&p[4], check);
    if (!data.empty()) memcpy(&p[8], data.data(), data.size());
    return p;
}

std::vector<uint8_t> MemBegin(uint32_t total)
{
    std::vector<uint8_t> d(16);
    Put32(&d[0], total);
    // Rounds up to whole blocks: 2048 bytes give 1, 2049 give 2 and 0 gives 0.
    Put32(&d[4], (total + 2047) / 2048);
    Put32(&d[8], 2048);
    Put32(&d[12], 0);
    return RomPacket(0x05, d, 0);
}

std::vector<uint8_t> MemData(const uint8_t* payload, uint32_t n, uint32_t seq)
{
    std::vector<uint8_t> d(16 + n);
    Put32(&d[0], n);
    Put32(&d[4], seq);
    memcpy(&d[16], payload, n);
    // Covers the payload but not the 16 bytes before it. Payload 01 02 gives EF ^ 01 ^ 02 = EC; an
    // empty payload gives 0.
    uint8_t check = 0;
    if (n) {
        check = 0xEF;
        for (uint32_t i = 0; i < n; ++i) check ^= payload[i];
    }
    return RomPacket(0x07, d, check);
}

std::vector<uint8_t> MemEnd() { return RomPacket(0x06, std::vector<uint8_t>(8, 0), 0); }

int RomExchange(Host& h, const std::vector<uint8_t>& packet, int timeout_ms)
{
    UINT moved = 0;
    if (!h.Write(KW_EP_DATA_OUT, packet, timeout_ms, &moved) || moved != packet.size()) return -1;
    std::vector<uint8_t> s;
    if (!h.Read(KW_EP_CMD_IN, &s, 10, timeout_ms) || s.size() != 10) return -1;
    // A complete status that does not start with 1 or echo the packet's command byte gives -2,
    // apart from the -1 of a failed transfer.
    if (s[0] != 1 || s[1] != packet[1]) return -2;
    return s[8];
}

bool Download(Host& h, const std::vector<uint8_t>& image)
{
    if (RomExchange(h, MemBegin((uint32_t)image.size())) != 0) return false;
    // An image of 5000 bytes goes out as blocks of 2048, 2048 and 904 with seq 0 to 2; an empty
    // one goes straight from MemBegin to MemEnd.
    for (uint32_t seq = 0; seq * 2048 < image.size(); ++seq) {
        uint32_t n = (uint32_t)std::min<size_t>(2048, image.size() - seq * 2048);
        if (RomExchange(h, MemData(&image[seq * 2048], n, seq)) != 0) return false;
    }
    return RomExchange(h, MemEnd()) == 0;
}

std::vector<uint8_t> Command(uint32_t code, uint32_t flags, uint32_t w1, uint32_t w2)
{
    std::vector<uint8_t> c(16, 0);
    // The code takes the top 7 bits, so flags must stay below 1 << 25. Code 1 with FLAG_CRC64
    // gives 0x02000008; ReadResponse shifts the code back out.
    Put32(&c[0], code << 25 | flags);
    Put32(&c[4], w1);
    Put32(&c[8], w2);
    return c;
}

Response ReadResponse(Host& h, uint8_t ep, int timeout_ms)
{
    Response r;
    std::vector<uint8_t> b;
    h.Read(ep, &b, 16, timeout_ms);
    if (b.size() != 16) return r;
    uint32_t w0;
    memcpy(&w0, b.data(), 4);
    r.complete = true;
    r.code = w0 >> 25;
    r.cmdorg = b[4];
    r.errlen = b[5];
    return r;
}

Response CommandExchange(Host& h, const std::vector<uint8_t>& cmd, int timeout_ms)
{
    UINT moved = 0;
    if (!h.Write(KW_EP_CMD_OUT, cmd, timeout_ms, &moved) || moved != cmd.size()) return Response();
    return ReadResponse(h, KW_EP_CMD_IN, timeout_ms);
}

std::string ReadText(Host& h, uint8_t len)
{
    std::vector<uint8_t> b;
    h.Read(KW_EP_CMD_IN, &b, len, 200);
    return std::string(b.begin(), b.end());
}

uint64_t Crc64(const std::vector<uint8_t>& data)
{
    uint64_t crc = 0;
    for (uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ull : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // The same seed repeats the same bytes. They come from bits 16 to 23 because the low bits of
    // such a generator repeat after short periods.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return v;
}

void WorldTest::SetUp()
{
    ASSERT_TRUE(Lib().dll != nullptr);
    kw_reset();
    kw_get_counters(&m_start);
}

void WorldTest::TearDown()
{
    // Reset comes first and the wait second, so that transfers still winding down are not counted
    // as leaks. Hosts local to the test body are already destroyed by now.
    kw_reset();
    kw_wait_idle(5000);
    KW_COUNTERS c;
    kw_get_counters(&c);
    EXPECT_EQ(m_start.lists, c.lists);
    EXPECT_EQ(m_start.usb_handles, c.usb_handles);
    EXPECT_EQ(m_start.claims, c.claims);
    EXPECT_EQ(m_start.pools, c.pools);
    EXPECT_EQ(m_start.ovl_objects, c.ovl_objects);
    EXPECT_EQ(m_start.monitors, c.monitors);
    EXPECT_EQ(m_start.pending, c.pending);
}

}  // namespace usbsimtest
