// The ROM-loader exchange against a simulated ROM: packets of each image size, statuses that
// ask for a resend, fatal and short statuses, and writes that never complete.
#include "fw_download.h"
#include "worldfixture.h"

#include <cstring>

using namespace worldfixture;

namespace {

// One device in its ROM loader, opened with a pool of one object as the download opens it.
class RomExchange : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        id = Plug(1);
        const UsbKApi& k = UsbK();
        KLST_PATTERN_MATCH pattern;
        // The pattern is zeroed first, then the two GUID fields get wildcards, which leaves the
        // device ID as the part that selects one device.
        memset(&pattern, 0, sizeof pattern);
        strcpy(pattern.DeviceID, id.c_str());
        strcpy(pattern.DeviceInterfaceGUID, "*");
        strcpy(pattern.ClassGUID, "*");
        KLST_HANDLE list = nullptr;
        ASSERT_TRUE(k.LstK_InitEx(&list, 0, &pattern));
        KLST_DEVINFO_HANDLE info = nullptr;
        ASSERT_TRUE(k.LstK_FindByVidPid(list, KW_VID, KW_PID, &info));
        ASSERT_TRUE(k.UsbK_Init(&handle, info));
        // The device info belongs to the list, so the list may go only after UsbK_Init has used
        // it.
        k.LstK_Free(list);
        ASSERT_TRUE(k.OvlK_Init(&pool, handle, 1, 0));
        ASSERT_TRUE(k.OvlK_Acquire(&ovl, pool));
    }
    // Frees in the reverse of the order in which SetUp acquired: object, pool, handle. The null
    // checks cover a SetUp that stopped halfway.
    void TearDown() override
    {
        const UsbKApi& k = UsbK();
        if (ovl) k.OvlK_Release(ovl);
        if (pool) k.OvlK_Free(pool);
        if (handle) k.UsbK_Free(handle);
        WorldTest::TearDown();
    }
    unsigned long Begin(uint32_t length, std::string* err)
    {
        return send_mem_begin_command(buf, sizeof buf, length, handle, ovl, *err);
    }
    std::string id;
    KUSB_HANDLE handle = nullptr;
    KOVL_POOL_HANDLE pool = nullptr;
    KOVL_HANDLE ovl = nullptr;
    uint8_t buf[FW_DOWNLOAD_BUF_LEN];
};

TEST_F(RomExchange, ResendStatusesThenSuccessSendThePacketAgain)
{
    // Three answers ask for a resend and the fourth is good, hence four packets.
    AddFault(id, KW_FAULT_STATUS, KW_T_ROM(KW_ROM_MEM_BEGIN), 3, 0x05);
    std::string err;
    EXPECT_EQ(0u, Begin(4096, &err));
    EXPECT_EQ(4u, Stats(id).rom_packets);
}

TEST_F(RomExchange, FatalStatusEndsAtOnceWithItsCode)
{
    // A fatal status is not retried: one packet goes out, and the status byte itself becomes the
    // return value.
    AddFault(id, KW_FAULT_STATUS, KW_T_ROM(KW_ROM_MEM_BEGIN), 1, 0xF3);
    std::string err;
    EXPECT_EQ(0xF3u, Begin(4096, &err));
    EXPECT_EQ("Return Fatal Error! (retries = 0)", err);
    EXPECT_EQ(1u, Stats(id).rom_packets);
}

TEST_F(RomExchange, ShortStatusIsAFailedAttemptAfterAFlush)
{
    // The first status is cut to 8 bytes. The exchange flushes endpoint 5, sends the packet again
    // and succeeds, which gives two packets and one flush.
    AddFault(id, KW_FAULT_SHORT, KW_T_ROM(KW_ROM_MEM_BEGIN), 1, 8);
    std::string err;
    EXPECT_EQ(0u, Begin(4096, &err));
    EXPECT_EQ(2u, Stats(id).rom_packets);
    EXPECT_EQ(1u, Stats(id).flushes[5]);
}

TEST_F(RomExchange, TenWriteTimeOutsGiveTheLastWindowsError)
{
    // Every write stalls, so all ten attempts time out and each one flushes endpoint 4.
    AddFault(id, KW_FAULT_WRITE_STALL, KW_T_ROM_ANY, KW_FOREVER);
    std::string err;
    EXPECT_EQ(static_cast<unsigned long>(ERROR_CANCELLED), Begin(4096, &err));
    EXPECT_EQ("Retry WritePipe has reaches max (10)!", err);
    EXPECT_EQ(10u, Stats(id).flushes[4]);
}

TEST_F(RomExchange, StatusesThatAlwaysAskForAResendNeverGiveSuccess)
{
    // Each write and read completes here, so there is no Windows error to return. The exchange
    // must still give something other than 0 once its ten packets are spent.
    AddFault(id, KW_FAULT_STATUS, KW_T_ROM(KW_ROM_MEM_BEGIN), KW_FOREVER, 0x01);
    std::string err;
    EXPECT_NE(0u, Begin(4096, &err));  // no transfer failed, and still no success
    EXPECT_EQ(10u, Stats(id).rom_packets);
}

}  // namespace
