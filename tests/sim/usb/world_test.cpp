// The control side: ids, the trace, the helper stand-in and the start-up description.
#include "usbk_host.h"

#include "testutil.h"

using namespace usbsimtest;

namespace {

class World : public WorldTest {};

typedef int(__cdecl* GetDriverVersionA_t)(const char*, unsigned, char*);

}  // namespace

// Follows one id through its life: 255 characters are accepted and 256 refused, a plugged device
// can be neither plugged again nor forgotten, and once it is unplugged and forgotten its flash is
// gone too.
TEST_F(World, DeviceIdsAreCheckedAndKeptApart)
{
    std::string longest(255, 'A'), too_long(256, 'A');
    KW_DEVICE_DESC d = {};
    d.device_id = longest.c_str();
    EXPECT_EQ(KW_OK, kw_plug(&d));
    EXPECT_EQ(KW_E_EXISTS, kw_plug(&d));
    d.device_id = too_long.c_str();
    EXPECT_EQ(KW_E_INVALID, kw_plug(&d));
    EXPECT_EQ(KW_E_NOT_FOUND, kw_unplug("USB\\VID_1234&PID_5678\\nothing"));
    // Two bytes starting at the last flash address run one byte past the end.
    EXPECT_EQ(KW_E_RANGE, kw_flash_write(longest.c_str(), KW_FLASH_SIZE - 1, "ab", 2));
    EXPECT_EQ(KW_E_EXISTS, kw_forget(longest.c_str()));
    EXPECT_EQ(KW_OK, kw_unplug(longest.c_str()));
    EXPECT_EQ(KW_OK, kw_forget(longest.c_str()));
    EXPECT_EQ(KW_E_NOT_FOUND, kw_flash_erase(longest.c_str()));
}

// The calls below must leave five entries in call order: the reset, the write and read of one
// RomExchange, a read that times out, and the flush. An extra transfer in Host or RomExchange
// would shift the indexes.
TEST_F(World, TraceHoldsEveryTransferFlushAndReset)
{
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    const std::string id = PortId(1);
    Host h(id);
    Lib().UsbK_ResetPipe(h.handle(), KW_EP_DATA_IN);
    ASSERT_EQ(0, RomExchange(h, MemBegin(10)));
    std::vector<uint8_t> s;
    // The status was already consumed by RomExchange, so this read finds nothing and is cancelled
    // after 10 ms; it becomes t[3].
    h.Read(KW_EP_CMD_IN, &s, 10, 10);
    Lib().UsbK_FlushPipe(h.handle(), KW_EP_CMD_IN);
    ASSERT_EQ(5u, kw_trace_count(id.c_str()));
    KW_TRACE t[5];
    ASSERT_EQ(5u, kw_trace_read(id.c_str(), 0, t, 5));
    EXPECT_EQ(KW_OP_RESET, t[0].op);
    EXPECT_EQ(KW_EP_DATA_IN, t[0].ep);
    EXPECT_EQ(KW_OP_WRITE, t[1].op);
    // An 8-byte header plus the 16 data bytes of MemBegin; head[1] below is its command byte.
    EXPECT_EQ(24u, t[1].moved);
    EXPECT_EQ(0x05, t[1].head[1]);
    EXPECT_EQ(KW_OP_READ, t[2].op);
    EXPECT_EQ(KW_EP_CMD_IN, t[2].ep);
    EXPECT_EQ(10u, t[2].moved);
    EXPECT_EQ(KW_XFER_CANCELLED, t[3].result);
    EXPECT_EQ((uint32_t)ERROR_CANCELLED, t[3].error);
    EXPECT_EQ(KW_OP_FLUSH, t[4].op);
    EXPECT_EQ(KW_OK, kw_trace_clear(id.c_str()));
    EXPECT_EQ(0u, kw_trace_count(id.c_str()));
}

TEST_F(World, HelperAnswersTheVersionSetOrNothing)
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    while (n && path[n - 1] != L'\\') --n;
    wcscpy(path + n, L"kvl_helper.dll");
    HMODULE dll = LoadLibraryW(path);
    ASSERT_NE(nullptr, dll);
    auto get = reinterpret_cast<GetDriverVersionA_t>(GetProcAddress(dll, "GetDriverVersionA"));
    ASSERT_NE(nullptr, get);
    char buf[256] = {};
    // No version is set yet, so the call returns 0. It still counts as a call, which is why two
    // are expected below.
    EXPECT_EQ(0, get("winusb.sys", 256, buf));
    kw_set_helper_version("6.1.7600.16385");
    EXPECT_NE(0, get("winusb.sys", 256, buf));
    EXPECT_STREQ("6.1.7600.16385", buf);
    char last[64];
    EXPECT_EQ(2u, kw_helper_calls(last, sizeof last));
    EXPECT_STREQ("winusb.sys", last);
    FreeLibrary(dll);
}

TEST_F(World, StartUpDescriptionPlugsDevices)
{
    testutil::TempDir dir;
    std::string burner = "BURNER";
    ASSERT_TRUE(testutil::WriteBytes(dir / L"burner.img", burner));
    CStringA folder(dir.path());
    // Mixes \r\n and \n line ends with a comment line, so the script reader has to cope with both.
    std::string text = "# two devices\r\nburner " + std::string((const char*)folder) +
                       "burner.img\r\nlink full\nplug 1\nplug 2 bus=3 driver=2 interfaces=0x3\n"
                       "helper 1.2.3\n";
    ASSERT_TRUE(testutil::WriteBytes(dir / L"world.txt", text));
    CStringA script(dir / L"world.txt");
    EXPECT_EQ(0, kw_load_script(script));
    EXPECT_EQ(KW_STATE_ROM, kw_device_state(PortId(1).c_str()));
    EXPECT_EQ(KW_STATE_ROM, kw_device_state(PortId(2).c_str()));
    Host h(PortId(2));
    ASSERT_TRUE(h.ok());
    // The refused image must not spoil the device: the same Host then downloads the right one.
    EXPECT_FALSE(Download(h, {'X'}));  // not the burner of the description
    std::vector<uint8_t> image(burner.begin(), burner.end());
    EXPECT_TRUE(Download(h, image));
    KW_LINK_STATS s;
    kw_link_stats(PortId(2).c_str(), &s);
    EXPECT_GT(s.ideal_us, 0u);

    ASSERT_TRUE(testutil::WriteBytes(dir / L"bad.txt", "plug 5\nplug x\n"));
    CStringA bad(dir / L"bad.txt");
    // The first line is valid and the second is not; the expected result 2 matches the number of
    // the bad line.
    EXPECT_EQ(2, kw_load_script(bad));
}

// Run in a child process of its own (below): the world reads KORVEL_USBSIM at its first
// use, and this test must meet it before any reset.
TEST(WorldStartUp, Probe)
{
    if (!getenv("KORVEL_USBSIM_PROBE")) GTEST_SKIP() << "run by StartUpFromTheEnvironment";
    EXPECT_EQ(KW_STATE_ROM, kw_device_state(PortId(4).c_str()));
    EXPECT_EQ(KW_STATE_ROM, kw_device_state(PortId(5).c_str()));
    KLST_PATTERN_MATCH p = {};
    strcpy(p.DeviceID, "*");
    KLST_HANDLE list;
    ASSERT_TRUE(Lib().LstK_InitEx(&list, 0, &p));
    KLST_DEVINFO_HANDLE info;
    EXPECT_TRUE(Lib().LstK_FindByVidPid(list, KW_VID, KW_PID, &info));
    Lib().LstK_Free(list);
}

TEST_F(World, StartUpFromTheEnvironment)
{
    // Keeps a child process from starting a child of its own if this test is ever selected there.
    if (getenv("KORVEL_USBSIM_PROBE")) GTEST_SKIP();
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string cmd = std::string("\"") + exe + "\" --gtest_filter=WorldStartUp.Probe";
    // The child inherits these variables because CreateProcessA gets a null environment. They are
    // removed before the first ASSERT, so a failed start cannot leave them set for later tests.
    SetEnvironmentVariableA("KORVEL_USBSIM", "plug 4; plug 5 bus=2 ;link full");
    SetEnvironmentVariableA("KORVEL_USBSIM_PROBE", "1");
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("KORVEL_USBSIM", nullptr);
    SetEnvironmentVariableA("KORVEL_USBSIM_PROBE", nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 60000));
    // Starts as a failure, so the test cannot pass if the exit code is never filled in.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(0u, code);
}
