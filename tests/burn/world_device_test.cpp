// The device layer against simulated devices: transfers, time-outs and flushes, the WinUSB
// line, and opens that leave nothing behind.
#include "fw_download.h"
#include "korvel_device.h"
#include "worldfixture.h"

#include "logcapture.h"

#include <cstring>

using namespace worldfixture;

namespace {

// A SYNC command of the burner protocol: code 4 in bits 25-31, nothing else.
struct SyncCommand {
    unsigned char bytes[16];
    SyncCommand()
    {
        memset(bytes, 0, sizeof bytes);
        // The command word is little-endian, so its bits 24-31 sit in byte 3. Code 4 starts at bit
        // 25, which makes that byte 4 << 1 = 8. The tests undo the same shift with resp[3] >> 1
        // when they read an answer's status.
        bytes[3] = 4 << 1;
    }
};

class DeviceLayer : public WorldTest {
protected:
    // A device on port 1 running its burner, opened through the layer.
    void OpenBurner(int driverId = KW_DRIVER_LIBUSBK)
    {
        id = Plug(1, driverId);
        ASSERT_TRUE(DownloadBurner(id));
        dev = korvel_device_open(id.c_str());
        ASSERT_NE(nullptr, dev);
    }
    void TearDown() override
    {
        // dev may be null here: tests that keep their handle in a local, close it themselves or
        // never get one leave the member unset. The close comes before the base class takes its
        // turn, so the handle is gone by then.
        korvel_device_close(dev);
        WorldTest::TearDown();
    }
    unsigned WriteSync(unsigned long* err)
    {
        SyncCommand c;
        return korvel_device_write(dev, c.bytes, 16, EP_ADDR_CMD_RESP_OUT, 100, err);
    }
    std::string id;
    void* dev = nullptr;
};

TEST_F(DeviceLayer, CommandAndResponseCompleteAtOnceOrAfterAWait)
{
    OpenBurner();
    for (int atOnce : {0, 1}) {
        // Both ways of finishing a transfer are driven over one open handle, since the layer has
        // to collect a result that is there at once as well as one it must wait for.
        kw_set_complete_at_once(id.c_str(), atOnce);
        for (int round = 0; round < 3; ++round) {  // the same objects, made ready each time
            // Preset to a non-zero value, so the check for 0 proves that the call itself stored
            // the result.
            unsigned long err = 5;
            EXPECT_EQ(16u, WriteSync(&err)) << atOnce;
            EXPECT_EQ(0u, err);
            unsigned char resp[16];
            err = 5;
            EXPECT_EQ(16u, korvel_device_read(dev, resp, 16, EP_ADDR_CMD_RESP_IN, 200, &err)) << atOnce;
            EXPECT_EQ(0u, err);
            EXPECT_EQ(KW_RESP_SUCCESS, resp[3] >> 1);
        }
    }
    // Two modes of three rounds make six writes and six reads on one handle, and none of them may
    // raise the simulator's misuse count above the fixture's baseline.
    EXPECT_EQ(baseline.misuse, Counters().misuse) << "a transfer on an object not made ready";
}

TEST_F(DeviceLayer, AnswerInTwoPartsKeepsTheReadAlive)
{
    OpenBurner();
    // The read below is given 600. A rest that comes after 900 is therefore too late for a single
    // wait, and getting all 16 bytes shows that partial data earned the read more time.
    const struct { uint32_t restAfterMs; unsigned got; unsigned long err; } cases[] = {
        {900, 16, 0},                     // the rest comes within the second wait
        {KW_NEVER, 10, ERROR_CANCELLED},  // the rest never comes
    };
    for (const auto& c : cases) {
        // The 10 is the size of the first part, which is why the case without a rest ends with a
        // count of 10.
        AddFault(id, KW_FAULT_SPLIT, KW_T_CMD(KW_CMD_SYNC), 1, 10, 0, c.restAfterMs);
        unsigned long err = 0;
        ASSERT_EQ(16u, WriteSync(&err));
        unsigned char resp[16];
        // Filled with a pattern, so that a success code in byte 3 has to come from the device and
        // not from old stack contents.
        memset(resp, 0xEE, sizeof resp);
        // A read can return a count and an error together: 10 bytes with ERROR_CANCELLED. A caller
        // that looks only for a zero count would miss this failure.
        EXPECT_EQ(c.got, korvel_device_read(dev, resp, 16, EP_ADDR_CMD_RESP_IN, 600, &err)) << c.restAfterMs;
        EXPECT_EQ(c.err, err);
        if (c.got == 16) {
            EXPECT_EQ(KW_RESP_SUCCESS, resp[3] >> 1);
        }
        kw_fault_clear(id.c_str());
        korvel_device_close(dev);  // a fresh record: nothing left pending
        dev = korvel_device_open(id.c_str());
        ASSERT_NE(nullptr, dev);
    }
}

TEST_F(DeviceLayer, ShortAnswerReturnsItsCount)
{
    OpenBurner();
    AddFault(id, KW_FAULT_SHORT, KW_T_CMD(KW_CMD_SYNC), 1, 8);
    unsigned long err = 0;
    ASSERT_EQ(16u, WriteSync(&err));
    unsigned char resp[16];
    // A short answer ends the transfer normally. Only the count, 8 of the 16 asked for, tells the
    // caller about it, because the error stays 0.
    EXPECT_EQ(8u, korvel_device_read(dev, resp, 16, EP_ADDR_CMD_RESP_IN, 200, &err));
    EXPECT_EQ(0u, err);
}

TEST_F(DeviceLayer, ReadTimeOutFlushesOnlyOnTheLibrarysDriverWriteTimeOutOnEvery)
{
    for (int driver : {KW_DRIVER_LIBUSBK, KW_DRIVER_WINUSB}) {
        // Each driver gets a fresh world, so the flush counts below start from nothing and can be
        // compared with exact values.
        kw_reset();
        id = Plug(2, driver);
        dev = korvel_device_open(id.c_str());
        ASSERT_NE(nullptr, dev) << driver;
        unsigned char buf[24];
        memset(buf, 0, sizeof buf);
        unsigned long err = 0;
        // Nothing was sent, so no answer can arrive and the read has to run into its time-out.
        EXPECT_EQ(0u, korvel_device_read(dev, buf, 10, EP_ADDR_CMD_RESP_IN, 150, &err));
        EXPECT_EQ(static_cast<unsigned long>(ERROR_CANCELLED), err);
        // The flush counts are indexed by endpoint number, here 5 for reads and 4 for writes. The
        // read side expects one flush under libusbK and none under WinUSB; the write side expects
        // one under both.
        EXPECT_EQ(driver == KW_DRIVER_LIBUSBK ? 1u : 0u, Stats(id).flushes[5]) << driver;

        AddFault(id, KW_FAULT_WRITE_STALL, KW_T_ROM_ANY, 1);
        ASSERT_EQ(16u, build_mem_end_command(buf, sizeof buf));
        EXPECT_EQ(0u, korvel_device_write(dev, buf, 16, EP_ADDR_DATA_RESP_OUT, 150, &err));
        EXPECT_EQ(static_cast<unsigned long>(ERROR_CANCELLED), err);
        EXPECT_EQ(1u, Stats(id).flushes[4]) << driver;
        korvel_device_close(dev);
        // Cleared so that TearDown does not close the same handle a second time.
        dev = nullptr;
    }
}

TEST_F(DeviceLayer, WinUsbRefusalLogsTheDriverVersionWhenTheHelperAnswers)
{
    // Only error 1 on the WinUSB driver makes the layer ask the helper, and the line appears only
    // if a version comes back. The last two rows change one condition each, the error and then the
    // driver.
    const struct { int driver; uint32_t error; const char* version; bool asksHelper; bool line; } cases[] = {
        {KW_DRIVER_WINUSB, 1, "6.1.7600.16385", true, true},
        {KW_DRIVER_WINUSB, 1, nullptr, true, false},
        {KW_DRIVER_WINUSB, 5, "6.1.7600.16385", false, false},
        {KW_DRIVER_LIBUSBK, 1, "6.1.7600.16385", false, false},
    };
    for (const auto& c : cases) {
        kw_reset();
        kw_set_helper_version(c.version);
        id = Plug(3, c.driver);
        AddFault(id, KW_FAULT_INIT_REFUSED, KW_T_INIT, 1, c.error);
        // Taken just before the open, so the difference afterwards counts the calls of this open
        // alone.
        const uint32_t callsBefore = kw_helper_calls(nullptr, 0);
        testutil::LogCapture log;
        EXPECT_EQ(nullptr, korvel_device_open(id.c_str()));
        char driverName[64] = {};
        EXPECT_EQ(callsBefore + (c.asksHelper ? 1 : 0), kw_helper_calls(driverName, sizeof driverName));
        if (c.asksHelper) {
            EXPECT_STREQ("winusb.sys", driverName);
        }
        char initLine[80];
        snprintf(initLine, sizeof initLine, "Init korvel device failed. ErrorCode = 0x%08x", c.error);
        EXPECT_TRUE(log.Has(initLine));
        // Comparing with c.line tests both directions: the line must be there when expected and
        // missing otherwise. The text has to equal the layer's message letter for letter, so the
        // two can only change together.
        EXPECT_EQ(c.line, log.Has("Your usb kernel driver is winusb.sys, verion = 6.1.7600.16385, and it may be incompatible!"));
        EXPECT_FALSE(log.Has("opened successfully"));
        EXPECT_TRUE(SameLiveObjects(baseline, Counters()));
    }
}

TEST_F(DeviceLayer, EveryFailedOpenLeavesNothingBehind)
{
    std::string gone = Plug(4);
    kw_unplug(gone.c_str());
    std::string noInterface = Plug(5, KW_DRIVER_LIBUSBK, KW_NO_INTERFACES);
    std::string refused = Plug(6);
    // Error 31 is the 0x0000001f in the expected line below.
    AddFault(refused, KW_FAULT_INIT_REFUSED, KW_T_INIT, 1, 31);
    const struct { std::string id; const char* line; } cases[] = {
        {gone, "LstK_FindByVidPid: korvel device not found"},
        {PortId(9), "LstK_FindByVidPid: korvel device not found"},  // never plugged
        {noInterface, nullptr},  // the claim's line goes to the standard output
        {refused, "Init korvel device failed. ErrorCode = 0x0000001f"},
    };
    for (const auto& c : cases) {
        testutil::LogCapture log;
        EXPECT_EQ(nullptr, korvel_device_open(c.id.c_str())) << c.id;
        if (c.line) {
            EXPECT_TRUE(log.Has(c.line)) << c.id;
        }
        EXPECT_TRUE(SameLiveObjects(baseline, Counters())) << c.id;
    }
}

TEST_F(DeviceLayer, LibraryFailuresAtEveryStepOfTheOpenLeaveNothingBehind)
{
    id = Plug(8);
    // skip is the number of calls let through before the one that fails. With skip 3 for
    // OvlK_Acquire, three objects are already held when the fourth is refused, and all of them
    // have to be given back.
    const struct { int op; uint32_t skip, error; const char* line; } cases[] = {
        {KW_CALL_LSTK_INITEX, 0, 31, "An error occured getting the device list. errorCode = 0x0000001f"},
        {KW_CALL_LSTK_FINDBYVIDPID, 0, 2, "LstK_FindByVidPid: korvel device not found, errorCode = 0x00000002"},
        {KW_CALL_USBK_INIT, 0, 5, "Init korvel device failed. ErrorCode = 0x00000005"},
        {KW_CALL_USBK_CLAIMINTERFACE, 0, 259, nullptr},  // its line goes to the standard output
        {KW_CALL_USBK_CLAIMINTERFACE, 0, 170, nullptr},
        {KW_CALL_OVLK_INIT, 0, 8, "OvlK_Init failed. ErrorCode = 0x00000008"},
        {KW_CALL_OVLK_ACQUIRE, 0, 259, "OvlK_Acquire failed. ErrorCode = 0x00000103"},
        {KW_CALL_OVLK_ACQUIRE, 1, 259, "OvlK_Acquire failed."},
        {KW_CALL_OVLK_ACQUIRE, 2, 259, "OvlK_Acquire failed."},
        {KW_CALL_OVLK_ACQUIRE, 3, 259, "OvlK_Acquire failed."},  // the last of the four
    };
    for (const auto& c : cases) {
        ASSERT_EQ(KW_OK, kw_fail_call(c.op, c.skip, 1, c.error));
        testutil::LogCapture log;
        EXPECT_EQ(nullptr, korvel_device_open(id.c_str())) << c.op << "/" << c.skip;
        // A count of 0 disarms the failure, so one that was not used up cannot strike in the next
        // case.
        kw_fail_call(c.op, 0, 0, 0);
        if (c.line) {
            EXPECT_TRUE(log.Has(c.line)) << c.op << "/" << c.skip;
        }
        EXPECT_TRUE(SameLiveObjects(baseline, Counters())) << c.op << "/" << c.skip;
        EXPECT_EQ(0u, Stats(id).open_handles) << c.op << "/" << c.skip;
    }
    // Kept in a local and closed here, so dev stays null for TearDown.
    void* d = korvel_device_open(id.c_str());  // and the device still opens afterwards
    EXPECT_NE(nullptr, d);
    korvel_device_close(d);
}

TEST_F(DeviceLayer, AShortWriteReturnsItsCount)
{
    OpenBurner();
    AddFault(id, KW_FAULT_SHORT_WRITE, KW_T_EP(EP_ADDR_CMD_RESP_OUT), 1, 10);
    unsigned long err = 5;
    // The device takes 10 of the 16 bytes and the layer reports no error, so callers must compare
    // the count with what they sent.
    EXPECT_EQ(10u, WriteSync(&err));
    EXPECT_EQ(0u, err);
}

TEST_F(DeviceLayer, AThousandOpensAndClosesLeaveTheCountersWhereTheyStarted)
{
    id = Plug(7);
    // Repeated so that even a single object lost per open would add up to a thousand in the
    // counters.
    for (int i = 0; i < 1000; ++i) {
        void* d = korvel_device_open(id.c_str());
        ASSERT_NE(nullptr, d) << i;
        korvel_device_close(d);
    }
    EXPECT_TRUE(SameLiveObjects(baseline, Counters()));
    EXPECT_EQ(0u, Stats(id).open_handles);
    EXPECT_EQ(baseline.misuse, Counters().misuse);
}

}  // namespace
