// Helpers of the tests against the simulated USB world.
#include "worldfixture.h"

#include "fw_download.h"

#include <algorithm>
#include <cstring>

namespace worldfixture {

// Wraps the simulated USB world's C calls in small helpers that take a device id string. A test
// plugs a device, may add faults to it or bring up a burner, and then inspects statistics, trace
// or flash under the same id. Calls that are expected to succeed are checked with EXPECT_EQ, so an
// error marks the running test as failed but the helper still returns. WorldTest puts a reset and
// a comparison of live-object counters around the test body.
std::string PortId(int port)
{
    char id[256];
    kw_port_device_id(port, id, sizeof id);
    return id;
}

std::string Plug(int port, int driverId, uint32_t interfaces)
{
    std::string id = PortId(port);
    KW_DEVICE_DESC d;
    memset(&d, 0, sizeof d);
    // The descriptor only borrows the text of id, so id has to stay alive and unchanged until
    // kw_plug returns.
    d.device_id = id.c_str();
    d.port = port;
    d.bus_number = 1;
    d.driver_id = driverId;
    d.interface_mask = interfaces;
    EXPECT_EQ(KW_OK, kw_plug(&d)) << id;
    return id;
}

void AddFault(const std::string& id, int kind, int target, uint32_t count, uint32_t arg,
              uint32_t skip, uint32_t arg2)
{
    // The structure takes skip before count, while the parameters of this function have count
    // first; the braces fill it by position.
    KW_FAULT f = {kind, target, skip, count, arg, arg2};
    EXPECT_EQ(KW_OK, kw_fault_add(id.c_str(), &f));
}

bool DownloadBurner(const std::string& id, const std::string& image)
{
    const UsbKApi& k = UsbK();
    KLST_PATTERN_MATCH pattern;
    memset(&pattern, 0, sizeof pattern);
    strcpy(pattern.DeviceID, id.c_str());
    strcpy(pattern.DeviceInterfaceGUID, "*");
    strcpy(pattern.ClassGUID, "*");
    KLST_HANDLE list = nullptr;
    if (!k.LstK_InitEx(&list, 0, &pattern)) return false;
    KLST_DEVINFO_HANDLE info = nullptr;
    KUSB_HANDLE h = nullptr;
    // Failures from here on are gathered in ok instead of returning, so the release calls at the
    // end are still reached.
    bool ok = k.LstK_FindByVidPid(list, KW_VID, KW_PID, &info) && k.UsbK_Init(&h, info);
    k.LstK_Free(list);
    KOVL_POOL_HANDLE pool = nullptr;
    KOVL_HANDLE ovl = nullptr;
    ok = ok && k.OvlK_Init(&pool, h, 1, 0) && k.OvlK_Acquire(&ovl, pool);
    std::vector<uint8_t> buf(FW_DOWNLOAD_BUF_LEN);
    std::string err;
    ok = ok && send_mem_begin_command(buf.data(), FW_DOWNLOAD_BUF_LEN, static_cast<uint32_t>(image.size()),
                                      h, ovl, err) == 0;
    // at counts bytes and seq counts blocks from zero. The last block carries only the rest: an
    // image of two and a half blocks gives three packets, the third with half a block. An empty
    // image sends no data packet.
    for (uint32_t at = 0, seq = 0; ok && at < image.size(); at += ROM_BLOCK_SIZE, ++seq) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(ROM_BLOCK_SIZE, image.size() - at));
        memcpy(buf.data() + ROM_CMD_DATA_OFFSET, image.data() + at, n);
        ok = send_mem_data_command(buf.data(), FW_DOWNLOAD_BUF_LEN, buf.data() + ROM_CMD_DATA_OFFSET, n,
                                   seq, h, ovl, err) == 0;
    }
    ok = ok && send_mem_end_command(buf.data(), FW_DOWNLOAD_BUF_LEN, h, ovl, err) == 0;
    if (ovl) k.OvlK_Release(ovl);
    if (pool) k.OvlK_Free(pool);
    if (h) k.UsbK_Free(h);
    return ok && kw_device_state(id.c_str()) == KW_STATE_BURNER;
}

KW_COUNTERS Counters()
{
    KW_COUNTERS c;
    memset(&c, 0, sizeof c);
    kw_get_counters(&c);
    return c;
}

::testing::AssertionResult SameLiveObjects(const KW_COUNTERS& a, const KW_COUNTERS& b)
{
    const struct { const char* name; int32_t x, y; } f[] = {
        {"lists", a.lists, b.lists},       {"usb_handles", a.usb_handles, b.usb_handles},
        {"claims", a.claims, b.claims},    {"pools", a.pools, b.pools},
        {"ovl_objects", a.ovl_objects, b.ovl_objects}, {"monitors", a.monitors, b.monitors},
        {"pending", a.pending, b.pending},
    };
    for (const auto& x : f)
        if (x.x != x.y)
            return ::testing::AssertionFailure() << x.name << ": " << x.x << " before, " << x.y << " after";
    return ::testing::AssertionSuccess();
}

KW_DEVICE_STATS Stats(const std::string& id)
{
    KW_DEVICE_STATS s;
    memset(&s, 0, sizeof s);
    EXPECT_EQ(KW_OK, kw_device_stats(id.c_str(), &s));
    return s;
}

std::vector<KW_TRACE> Trace(const std::string& id)
{
    // The 16 spare slots leave room for entries recorded between the count and the read; the
    // resize then cuts the vector to the number the read returned.
    std::vector<KW_TRACE> t(kw_trace_count(id.c_str()) + 16);
    t.resize(kw_trace_read(id.c_str(), 0, t.data(), static_cast<uint32_t>(t.size())));
    return t;
}

std::string Flash(const std::string& id, uint32_t addr, uint32_t len)
{
    std::string s(len, '\0');
    EXPECT_EQ(KW_OK, kw_flash_read(id.c_str(), addr, &s[0], len));
    return s;
}

::testing::AssertionResult FlashHolds(const std::string& id, uint32_t addr, const std::string& bytes)
{
    const std::string got = Flash(id, addr, static_cast<uint32_t>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i)
        if (got[i] != bytes[i])
            return ::testing::AssertionFailure() << id << ": flash 0x" << std::hex << addr + i << " holds 0x"
                                                 << (got[i] & 0xFF) << ", expected 0x" << (bytes[i] & 0xFF);
    return ::testing::AssertionSuccess();
}

std::string Noise(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // The same seed repeats the same bytes. The + 1 makes seed 0 start at x = 1, since xorshift
    // never leaves a state of zero; the three shifts then give 0x2001, 0x2001 and 0x42021, so the
    // first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

void WorldTest::SetUp()
{
    kw_reset();
    ASSERT_TRUE(UsbKLoad(L"libusbK_x86.dll"));
    // Taken after the load, so objects that loading itself leaves alive do not count as leaks of
    // the test.
    baseline = Counters();
}

void WorldTest::TearDown()
{
    // Gives outstanding work time to end first, since pending is one of the compared counters.
    kw_wait_idle(5000);
    EXPECT_TRUE(SameLiveObjects(baseline, Counters()));
    kw_reset();
    kw_wait_idle(5000);
}

}  // namespace worldfixture
