// The libusbK stand-in as a program sees it: exports, lists and records, handles and
// interfaces, overlapped objects and their results, unloading.
#include "usbk_host.h"

using namespace usbsimtest;

namespace {

class StandIn : public WorldTest {};

// Leaves the two GUID fields as wildcards, so that the device id alone decides what a list holds.
KLST_PATTERN_MATCH MakePattern(const char* id)
{
    KLST_PATTERN_MATCH p = {};
    strcpy(p.DeviceID, id);
    strcpy(p.DeviceInterfaceGUID, "*");
    strcpy(p.ClassGUID, "*");
    return p;
}

// Returns the ids that a list with this pattern finds, at most one for each of the two vendor and
// product pairs. The size is therefore a count of devices only while a test plugs no more than one
// of each pair. The ids are copied out before the list is freed, because the records belong to it.
std::vector<std::string> ListIds(const char* pattern)
{
    UsbK& k = Lib();
    KLST_PATTERN_MATCH p = MakePattern(pattern);
    KLST_HANDLE list = nullptr;
    std::vector<std::string> ids;
    EXPECT_TRUE(k.LstK_InitEx(&list, 0, &p));
    // walk the list through FindByVidPid of every vendor the test plugs
    KLST_DEVINFO_HANDLE info = nullptr;
    if (k.LstK_FindByVidPid(list, KW_VID, KW_PID, &info)) ids.push_back(info->DeviceID);
    if (k.LstK_FindByVidPid(list, 0x0BDA, 0x0129, &info)) ids.push_back(info->DeviceID);
    k.LstK_Free(list);
    return ids;
}

}  // namespace

TEST_F(StandIn, BothFileNamesExportEveryOperationUndecorated)
{
    for (const wchar_t* name : {L"libusbK_x86.dll", L"libusbK.dll"}) {
        UsbK k;
        EXPECT_TRUE(k.Load(name)) << "missing export in the stand-in";
        // A 32-bit stdcall export would carry the size of its arguments after an at sign, here 12
        // bytes for three of them. A program that looks up plain names must not depend on that
        // form.
        EXPECT_EQ(nullptr, GetProcAddress(k.dll, "LstK_InitEx@12"));
        k.Unload();
    }
}

TEST_F(StandIn, ListsMatchThePatternAndFillTheRecord)
{
    KW_DEVICE_DESC desc = {};
    desc.device_id = "USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&7";
    desc.bus_number = 3;
    desc.device_address = 9;
    desc.driver_id = KW_DRIVER_WINUSB;
    ASSERT_EQ(KW_OK, kw_plug(&desc));
    KW_DEVICE_DESC other = {};
    other.device_id = "USB\\VID_0BDA&PID_0129\\20100201396000000";
    ASSERT_EQ(KW_OK, kw_plug(&other));

    struct Case {
        const char* pattern;
        size_t found;
    } cases[] = {
        {"USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&7", 1},
        {"usb\\vid_1234&pid_5678\\*", 1},  // device ids match in either case
        {"USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&", 0},  // no prefix matching
        {"USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&?", 1},
        {"*", 2},
        {"USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&8", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.found, ListIds(c.pattern).size()) << c.pattern;

    UsbK& k = Lib();
    KLST_PATTERN_MATCH p = MakePattern(desc.device_id);
    KLST_HANDLE list;
    ASSERT_TRUE(k.LstK_InitEx(&list, 0, &p));
    KLST_DEVINFO_HANDLE info;
    ASSERT_TRUE(k.LstK_FindByVidPid(list, 0x1234, 0x5678, &info));
    EXPECT_STREQ(desc.device_id, info->DeviceID);
    // The instance id is the part of the device id after its second backslash.
    EXPECT_STREQ("6&1A2B3C4D&0&7", info->Common.InstanceID);
    EXPECT_EQ(0x1234, info->Common.Vid);
    EXPECT_EQ(0x5678, info->Common.Pid);
    EXPECT_EQ(KW_DRIVER_WINUSB, info->DriverID);
    EXPECT_EQ(3, info->BusNumber);
    EXPECT_EQ(9, info->DeviceAddress);
    EXPECT_STRNE("", info->DevicePath);
    EXPECT_STREQ("WinUSB", info->Service);
    EXPECT_FALSE(k.LstK_FindByVidPid(list, 0x1234, 0x9999, &info));
    EXPECT_EQ((DWORD)ERROR_NO_MORE_ITEMS, GetLastError());
    EXPECT_TRUE(k.LstK_Free(list));
}

TEST_F(StandIn, InitClaimAndTheirErrors)
{
    UsbK& k = Lib();
    KW_DEVICE_DESC desc = {};
    desc.device_id = "USB\\VID_1234&PID_5678\\NOIF0";
    // The mask has one bit for each interface: 0x2 sets bit 1 and leaves bit 0 clear, so a claim
    // of interface 0 must fail.
    desc.interface_mask = 0x2;  // only interface 1
    ASSERT_EQ(KW_OK, kw_plug(&desc));
    ASSERT_EQ(KW_OK, kw_plug_port(1));

    KLST_PATTERN_MATCH p = MakePattern("*");
    KLST_HANDLE list;
    ASSERT_TRUE(k.LstK_InitEx(&list, 0, &p));
    KLST_DEVINFO_HANDLE info;
    ASSERT_TRUE(k.LstK_FindByVidPid(list, KW_VID, KW_PID, &info));  // map order: NOIF0 after the port id
    KUSB_HANDLE h = nullptr;
    ASSERT_TRUE(k.UsbK_Init(&h, info));
    EXPECT_TRUE(k.UsbK_ClaimInterface(h, 0, FALSE));
    KW_COUNTERS c;
    kw_get_counters(&c);
    // Counters are compared with m_start, not with zero, so only what this test adds is measured.
    EXPECT_EQ(m_start.claims + 1, c.claims);
    EXPECT_TRUE(k.UsbK_Free(h));  // freeing releases the claim
    kw_get_counters(&c);
    EXPECT_EQ(m_start.claims, c.claims);
    k.LstK_Free(list);

    KLST_PATTERN_MATCH p2 = MakePattern(desc.device_id);
    ASSERT_TRUE(k.LstK_InitEx(&list, 0, &p2));
    ASSERT_TRUE(k.LstK_FindByVidPid(list, KW_VID, KW_PID, &info));
    ASSERT_TRUE(k.UsbK_Init(&h, info));
    EXPECT_FALSE(k.UsbK_ClaimInterface(h, 0, FALSE));
    // 259 is ERROR_NO_MORE_ITEMS, the system's code for an interface that the device does not
    // have.
    EXPECT_EQ(259u, GetLastError());
    EXPECT_TRUE(k.UsbK_ClaimInterface(h, 1, FALSE));
    EXPECT_TRUE(k.UsbK_ReleaseInterface(h, 1, FALSE));
    EXPECT_TRUE(k.UsbK_Free(h));

    // Refused open, as WinUSB refuses; then an open of a device that left.
    KW_FAULT refuse = {KW_FAULT_INIT_REFUSED, KW_T_INIT, 0, 1, 0, 0};
    ASSERT_EQ(KW_OK, kw_fault_add(desc.device_id, &refuse));
    // The record in info is used again after the handle opened from it was freed. It stays usable
    // as long as its list lives.
    EXPECT_FALSE(k.UsbK_Init(&h, info));
    EXPECT_EQ(1u, GetLastError());
    // h still held the handle freed above, so the failed open must have set it to null.
    EXPECT_EQ(nullptr, h);
    ASSERT_EQ(KW_OK, kw_unplug(desc.device_id));
    // The list is still alive, so this is an ordinary failure for a device that left. The same
    // call after LstK_Free is counted as a misuse instead.
    EXPECT_FALSE(k.UsbK_Init(&h, info));
    EXPECT_EQ(KW_ERROR_NO_DEVICE, GetLastError());
    k.LstK_Free(list);

    // A record whose list was freed names nothing any more.
    kw_get_counters(&c);
    EXPECT_FALSE(k.UsbK_Init(&h, info));
    KW_COUNTERS after;
    kw_get_counters(&after);
    EXPECT_EQ(c.misuse + 1, after.misuse);
}

TEST_F(StandIn, OverlappedResultsPendingCancelledAndStale)
{
    UsbK& k = Lib();
    ASSERT_EQ(KW_OK, kw_plug_port(2));
    Host h(PortId(2));
    ASSERT_TRUE(h.ok());
    KOVL_HANDLE o = h.object(KW_EP_CMD_IN);

    // A read with nothing to read is pending, and its wait cancels with nothing moved.
    uint8_t buf[16];
    // Starts at 99 so that the 0 expected after the cancel cannot be a leftover.
    UINT n = 99;
    // An object must be made ready again before each transfer; further down the test leaves this
    // out to show what follows.
    k.OvlK_ReUse(o);
    EXPECT_FALSE(k.UsbK_ReadPipe(h.handle(), KW_EP_CMD_IN, buf, 16, &n, (LPOVERLAPPED)o));
    EXPECT_EQ((DWORD)ERROR_IO_PENDING, GetLastError());
    EXPECT_FALSE(k.OvlK_WaitOrCancel(o, 20, &n));
    EXPECT_EQ((DWORD)ERROR_CANCELLED, GetLastError());
    EXPECT_EQ(0u, n);

    // A ROM status answered in two parts, the rest never: 4 bytes then a cancel.
    KW_FAULT split = {KW_FAULT_SPLIT, KW_T_ROM_ANY, 0, 1, 4, KW_NEVER};
    kw_fault_add(PortId(2).c_str(), &split);
    ASSERT_TRUE(h.Write(KW_EP_DATA_OUT, MemBegin(100), 200));
    std::vector<uint8_t> s;
    DWORD err = 0;
    // The 4 bytes that came are handed over although the read as a whole ends in a cancel, so a
    // caller must look at the count even after a failure.
    EXPECT_FALSE(h.Read(KW_EP_CMD_IN, &s, 10, 30, &err));
    EXPECT_EQ((DWORD)ERROR_CANCELLED, err);
    EXPECT_EQ(4u, s.size());

    // An object started again without OvlK_ReUse hands back its last result at once.
    ASSERT_TRUE(h.Write(KW_EP_DATA_OUT, MemBegin(100), 200));  // a fresh status is queued
    KOVL_HANDLE w = h.object(KW_EP_DATA_OUT);
    std::vector<uint8_t> again = MemEnd();  // 16 bytes this time
    KW_COUNTERS before, after;
    kw_get_counters(&before);
    // The call returns FALSE, as a pending transfer would, so its return value alone does not
    // reveal the mistake. The misuse counter does, and so does the wait below, which succeeds at
    // once with 24 bytes instead of 16.
    EXPECT_FALSE(k.UsbK_WritePipe(h.handle(), KW_EP_DATA_OUT, again.data(), 16, &n, (LPOVERLAPPED)w));
    kw_get_counters(&after);
    EXPECT_EQ(before.misuse + 1, after.misuse);
    EXPECT_TRUE(k.OvlK_WaitOrCancel(w, 200, &n));
    EXPECT_EQ(24u, n);  // the stale count of the previous write, not this one's

    // Waiting on an object that never started a transfer is a misuse, not a hang.
    KOVL_HANDLE idle = h.object(KW_EP_DATA_IN);
    k.OvlK_ReUse(idle);
    EXPECT_FALSE(k.OvlK_WaitOrCancel(idle, 1000, &n));
}

TEST_F(StandIn, CompletesAtOnceWhenAskedAndRunsWithoutAnObject)
{
    UsbK& k = Lib();
    ASSERT_EQ(KW_OK, kw_plug_port(3));
    // In this mode UsbK_WritePipe and UsbK_ReadPipe return TRUE with the count filled in, where
    // they would otherwise return FALSE with ERROR_IO_PENDING. Callers have to handle both
    // outcomes.
    ASSERT_EQ(KW_OK, kw_set_complete_at_once(PortId(3).c_str(), 1));
    Host h(PortId(3));
    ASSERT_TRUE(h.ok());
    std::vector<uint8_t> p = MemBegin(4096);
    UINT n = 0;
    KOVL_HANDLE o = h.object(KW_EP_DATA_OUT);
    k.OvlK_ReUse(o);
    EXPECT_TRUE(k.UsbK_WritePipe(h.handle(), KW_EP_DATA_OUT, p.data(), 24, &n, (LPOVERLAPPED)o));
    EXPECT_EQ(24u, n);
    uint8_t s[10] = {};
    KOVL_HANDLE r = h.object(KW_EP_CMD_IN);
    k.OvlK_ReUse(r);
    // Can complete at once because the write before it has already made the ROM queue its status.
    EXPECT_TRUE(k.UsbK_ReadPipe(h.handle(), KW_EP_CMD_IN, s, 10, &n, (LPOVERLAPPED)r));
    EXPECT_EQ(10u, n);
    EXPECT_EQ(0, s[8]);

    // Without an object a transfer runs to its end; one that can never end meets the guard.
    EXPECT_TRUE(k.UsbK_WritePipe(h.handle(), KW_EP_DATA_OUT, p.data(), 24, &n, nullptr));
    EXPECT_TRUE(k.UsbK_ReadPipe(h.handle(), KW_EP_CMD_IN, s, 10, &n, nullptr));
    EXPECT_EQ(10u, n);
    // Set only now, after the synchronous transfers that can finish. The next read has nothing
    // queued and no time-out of its own, so the guard is what ends it, after 50 ms.
    kw_set_sync_guard_ms(50);
    EXPECT_FALSE(k.UsbK_ReadPipe(h.handle(), KW_EP_CMD_IN, s, 10, &n, nullptr));
    EXPECT_EQ(KW_ERROR_SYNC_GUARD, GetLastError());

    // Endpoints in the wrong direction or unknown are refused.
    EXPECT_FALSE(k.UsbK_ReadPipe(h.handle(), KW_EP_DATA_OUT, s, 10, &n, nullptr));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(k.UsbK_WritePipe(h.handle(), 0x02, p.data(), 24, &n, nullptr));
}

TEST_F(StandIn, PoolsGiveOutTheirObjectsOnlyOnce)
{
    UsbK& k = Lib();
    ASSERT_EQ(KW_OK, kw_plug_port(4));
    Host h(PortId(4));
    ASSERT_TRUE(h.ok());
    KOVL_POOL_HANDLE pool;
    // The pool holds a single object, so the second acquire below has to fail rather than make the
    // pool grow.
    ASSERT_TRUE(k.OvlK_Init(&pool, h.handle(), 1, 0));
    KOVL_HANDLE a = nullptr, b = nullptr;
    EXPECT_TRUE(k.OvlK_Acquire(&a, pool));
    EXPECT_FALSE(k.OvlK_Acquire(&b, pool));
    EXPECT_TRUE(k.OvlK_Release(a));
    EXPECT_TRUE(k.OvlK_Acquire(&b, pool));
    // The released object itself comes back, under the same handle value.
    EXPECT_EQ(a, b);
    EXPECT_TRUE(k.OvlK_Free(pool));  // frees the acquired object with it (checked at tear-down)
}

TEST_F(StandIn, DevicesAndFlashOutliveTheLibraryBeingFreed)
{
    ASSERT_EQ(KW_OK, kw_plug_port(5));
    const std::string id = PortId(5);
    std::vector<uint8_t> preset = Pattern(64, 5);
    // Written through the simulator's own interface, which needs no open handle, before this
    // test's first UsbK is loaded.
    ASSERT_EQ(KW_OK, kw_flash_write(id.c_str(), 0x1000, preset.data(), 64));
    {
        UsbK k;
        ASSERT_TRUE(k.Load(L"libusbK.dll"));
        KLST_PATTERN_MATCH p = MakePattern(id.c_str());
        KLST_HANDLE list;
        ASSERT_TRUE(k.LstK_InitEx(&list, 0, &p));
        // The list is freed before its library is unloaded, so that no record outlives the code
        // that made it.
        k.LstK_Free(list);
        k.Unload();
    }
    UsbK k2;
    ASSERT_TRUE(k2.Load(L"libusbK.dll"));
    EXPECT_EQ(1u, ListIds(id.c_str()).size());
    std::vector<uint8_t> back(64);
    ASSERT_EQ(KW_OK, kw_flash_read(id.c_str(), 0x1000, back.data(), 64));
    EXPECT_EQ(preset, back);
    k2.Unload();
}

TEST_F(StandIn, InjectedAnswersAndShortWritesForTheDeviceLayer)
{
    ASSERT_EQ(KW_OK, kw_plug_port(6));
    const std::string id = PortId(6);
    Host h(id);
    ASSERT_TRUE(h.ok());
    // 16 bytes in two parts: 10 now (not ending the read), 6 after 300 ms
    std::vector<uint8_t> msg = Pattern(16, 6);
    // The last two arguments are the delay in milliseconds and whether this part ends the read.
    // With 0 the 10 bytes leave a 16-byte read waiting for more until its 20 ms are over.
    ASSERT_EQ(KW_OK, kw_inject(id.c_str(), KW_EP_DATA_IN, msg.data(), 10, 0, 0));
    ASSERT_EQ(KW_OK, kw_inject(id.c_str(), KW_EP_DATA_IN, msg.data() + 10, 6, 300, 1));
    std::vector<uint8_t> a, b;
    DWORD err;
    EXPECT_FALSE(h.Read(KW_EP_DATA_IN, &a, 16, 20, &err));
    EXPECT_EQ((DWORD)ERROR_CANCELLED, err);
    EXPECT_EQ(10u, a.size());
    // Asks for exactly the 6 missing bytes. Joined to the first part they give the whole message,
    // so the cancelled read lost nothing.
    EXPECT_TRUE(h.Read(KW_EP_DATA_IN, &b, 6, 1000));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(msg, a);
    // Only answers to the host can be injected, and this endpoint carries data the other way.
    EXPECT_EQ(KW_E_INVALID, kw_inject(id.c_str(), KW_EP_CMD_OUT, msg.data(), 1, 0, 1));

    // a write on any endpoint can be cut short or stalled, whatever the device runs
    KW_FAULT cut = {KW_FAULT_SHORT_WRITE, KW_T_EP(KW_EP_CMD_OUT), 0, 1, 5, 0};
    // Both faults aim at the same endpoint and take their turns as added: the first write is cut
    // to 5 bytes and the second one stalls.
    KW_FAULT stall = {KW_FAULT_WRITE_STALL, KW_T_EP(KW_EP_CMD_OUT), 0, 1, 0, 0};
    kw_fault_add(id.c_str(), &cut);
    kw_fault_add(id.c_str(), &stall);
    UINT moved = 0;
    // The cut write still reports success, so only the moved count tells the caller that part of
    // the command did not go out.
    EXPECT_TRUE(h.Write(KW_EP_CMD_OUT, Command(KW_CMD_SYNC), 200, &moved));
    EXPECT_EQ(5u, moved);
    EXPECT_FALSE(h.Write(KW_EP_CMD_OUT, Command(KW_CMD_SYNC), 20, &moved, &err));
    EXPECT_EQ((DWORD)ERROR_CANCELLED, err);
    EXPECT_EQ(0u, moved);

    // the burner without a download: SYNC is answered
    ASSERT_EQ(KW_OK, kw_start_burner(id.c_str()));
    EXPECT_EQ(KW_STATE_BURNER, kw_device_state(id.c_str()));
    EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, CommandExchange(h, Command(KW_CMD_SYNC)).code);
}

TEST_F(StandIn, ScriptedCallFailuresTakeTheirTurnAndLeaveNothingBehind)
{
    UsbK& k = Lib();
    ASSERT_EQ(KW_OK, kw_plug_port(7));
    struct Case {
        int op;
        DWORD error;
    } cases[] = {
        {KW_CALL_LSTK_INITEX, ERROR_NOT_ENOUGH_MEMORY}, {KW_CALL_LSTK_FINDBYVIDPID, ERROR_NO_MORE_ITEMS},
        {KW_CALL_USBK_INIT, ERROR_ACCESS_DENIED},       {KW_CALL_USBK_CLAIMINTERFACE, ERROR_BUSY},
        {KW_CALL_OVLK_INIT, ERROR_NOT_ENOUGH_MEMORY},   {KW_CALL_OVLK_ACQUIRE, ERROR_NO_MORE_ITEMS},
    };
    for (const Case& c : cases) {
        // The middle arguments are the calls to let through and then the number to fail: 0 and 1
        // hit the very next call of this kind.
        ASSERT_EQ(KW_OK, kw_fail_call(c.op, 0, 1, c.error));
        {
            // Destroyed at the end of its scope, before the second Host opens. Whatever a
            // half-finished open had acquired must be given back by then, or the fixture's
            // tear-down will find it.
            Host broken(PortId(7));
            EXPECT_FALSE(broken.ok()) << c.op;
        }
        Host fine(PortId(7));
        EXPECT_TRUE(fine.ok()) << c.op << ": only one call was scripted";
    }
    // Skips one read and fails the next. The first read therefore ends in its usual time-out, and
    // the scripted error shows only in the second.
    ASSERT_EQ(KW_OK, kw_fail_call(KW_CALL_USBK_READPIPE, 1, 1, ERROR_GEN_FAILURE));
    Host h(PortId(7));
    std::vector<uint8_t> s;
    DWORD err;
    h.Read(KW_EP_CMD_IN, &s, 10, 10, &err);
    EXPECT_EQ((DWORD)ERROR_CANCELLED, err);  // the first one was let through
    EXPECT_FALSE(h.Read(KW_EP_CMD_IN, &s, 10, 10, &err));
    EXPECT_EQ((DWORD)ERROR_GEN_FAILURE, err);

    ASSERT_EQ(KW_OK, kw_fail_call(KW_CALL_HOTK_INIT, 0, 1, ERROR_NOT_ENOUGH_MEMORY));
    KHOT_PARAMS p;
    // The parameters may stay zeroed, because the call is scripted to fail and no monitor comes of
    // it.
    memset(&p, 0, sizeof p);
    KHOT_HANDLE mon = nullptr;
    EXPECT_FALSE(k.HotK_Init(&mon, &p));
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    EXPECT_EQ(nullptr, mon);
    // The count itself is not an operation, so it is refused.
    EXPECT_EQ(KW_E_INVALID, kw_fail_call(KW_CALL_COUNT, 0, 1, 1));
}

namespace {
// A read that waits on a thread of its own. The test fills in object and handle before starting
// the thread and looks at ok and error only after the thread has ended, so no lock is needed. The
// struct holds the buffer, and so must outlive the read.
struct PendingRead {
    KOVL_HANDLE object;
    KUSB_HANDLE handle;
    // Starts as TRUE so that the expected FALSE can only come from the wait.
    BOOL ok = TRUE;
    DWORD error = 0;
    uint8_t buf[16];
    static DWORD WINAPI Run(void* arg)
    {
        PendingRead* r = static_cast<PendingRead*>(arg);
        UsbK& k = Lib();
        UINT n;
        k.OvlK_ReUse(r->object);
        // The result is not looked at: with nothing queued the read stays pending, and the wait
        // below gives the outcome.
        k.UsbK_ReadPipe(r->handle, KW_EP_CMD_IN, r->buf, 16, &n, (LPOVERLAPPED)r->object);
        r->ok = k.OvlK_WaitOrCancel(r->object, 20000, &n);
        // The last error belongs to the calling thread, so it is saved here, right after the wait;
        // the test's thread could not ask for it later.
        r->error = GetLastError();
        return 0;
    }
};
}  // namespace

TEST_F(StandIn, FreeingAPoolUnderAWaitEndsTheWaitAndCountsAMisuse)
{
    ASSERT_EQ(KW_OK, kw_plug_port(8));
    UsbK& k = Lib();
    Host h(PortId(8));
    ASSERT_TRUE(h.ok());
    KOVL_POOL_HANDLE pool;
    ASSERT_TRUE(k.OvlK_Init(&pool, h.handle(), 1, 0));
    PendingRead r;
    r.handle = h.handle();
    ASSERT_TRUE(k.OvlK_Acquire(&r.object, pool));
    HANDLE t = CreateThread(nullptr, 0, PendingRead::Run, &r, 0, nullptr);
    KW_COUNTERS c;
    // Polls until the pending count leaves its starting value, which shows that the other thread's
    // read is under way. Freeing the pool before that would test something else.
    do {
        Sleep(1);
        kw_get_counters(&c);
    } while (c.pending == m_start.pending);
    Sleep(20);  // let it sleep in its wait
    ASSERT_TRUE(k.OvlK_Free(pool));
    // Ends well before the wait's own 20 s, so success here means that freeing the pool woke the
    // waiting thread.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));  // not the 20 s of its time-out
    CloseHandle(t);
    EXPECT_FALSE(r.ok);
    // aborted under its wait, or (had it not reached the wait yet) a freed object
    EXPECT_TRUE(r.error == ERROR_OPERATION_ABORTED || r.error == ERROR_INVALID_HANDLE) << r.error;
    KW_COUNTERS after;
    kw_get_counters(&after);
    // c holds the last counters read before the pool was freed, so exactly one misuse was added
    // since then.
    EXPECT_EQ(c.misuse + 1, after.misuse);
}
