// send_mem_command against a scripted library: a status counts only when it answers the
// packet just sent, ten attempts never end in 0, and a stopped device gets no attempt.
#include "burntrace.h"
#include "fw_download.h"
#include "usbk_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace {

struct Script {
    std::deque<ROM_CMD_STATUS> statuses;  // answered in turn; none left: the read fails
    int writes = 0;
    int flushes85 = 0;
} g_script;

BOOL WINAPI FakeWrite(KUSB_HANDLE, UCHAR, UCHAR*, UINT len, UINT* done, LPOVERLAPPED)
{
    ++g_script.writes;
    *done = len;
    return TRUE;
}

BOOL WINAPI FakeRead(KUSB_HANDLE, UCHAR, UCHAR* buf, UINT len, UINT* done, LPOVERLAPPED)
{
    if (g_script.statuses.empty()) {
        SetLastError(0);  // a failure that leaves no Windows error behind
        *done = 0;
        return FALSE;
    }
    ROM_CMD_STATUS st = g_script.statuses.front();
    g_script.statuses.pop_front();
    memcpy(buf, &st, sizeof st < len ? sizeof st : len);
    *done = sizeof st;
    return TRUE;
}

BOOL WINAPI FakeFlush(KUSB_HANDLE, UCHAR pipe)
{
    if (pipe == 0x85) ++g_script.flushes85;
    return TRUE;
}

class StatusMatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script = Script();
        UsbKApi t = UsbK();
        t.UsbK_WritePipe = FakeWrite;
        t.UsbK_ReadPipe = FakeRead;
        t.UsbK_FlushPipe = FakeFlush;
        UsbKInstall(t);
    }
    void TearDown() override { UsbKUnload(); }

    static ROM_CMD_STATUS St(uint8_t dir, uint8_t com, uint8_t data0)
    {
        ROM_CMD_STATUS s;
        memset(&s, 0, sizeof s);
        s.dir = dir;
        s.com = com;
        s.data0 = data0;
        return s;
    }
    unsigned long SendEnd(std::string* err)
    {
        uint8_t buf[16];
        return send_mem_end_command(buf, sizeof buf, reinterpret_cast<KUSB_HANDLE>(1), nullptr, *err);
    }
};

TEST_F(StatusMatch, AStatusOfAnotherPacketOrNotAResponseIsNoAnswer)
{
    // a late success of MEM_BEGIN, then a request-direction echo, then MEM_END's own answer
    g_script.statuses = {St(1, ROM_CMD_MEM_BEGIN, 0), St(0, ROM_CMD_MEM_END, 0), St(1, ROM_CMD_MEM_END, 0)};
    std::string err;
    EXPECT_EQ(0u, SendEnd(&err));
    EXPECT_EQ(3, g_script.writes);
    EXPECT_EQ(2, g_script.flushes85);
}

TEST_F(StatusMatch, TenAttemptsWithoutAFailedTransferStillFail)
{
    for (int i = 0; i < 10; ++i) g_script.statuses.push_back(St(1, ROM_CMD_MEM_END, 0x05));
    std::string err;
    EXPECT_EQ(FW_ERROR_NO_VALID_STATUS, SendEnd(&err));
    EXPECT_EQ("Retry WritePipe has reaches max (10)!", err);
    EXPECT_EQ(10, g_script.writes);

    g_script = Script();  // reads that fail with a last error of 0
    EXPECT_NE(0u, SendEnd(&err));
    EXPECT_EQ(10, g_script.writes);
}

TEST_F(StatusMatch, AStoppedDeviceGetsNoFurtherAttempt)
{
    volatile long stop = 1;
    BurnBindStopFlag(&stop);
    std::string err;
    EXPECT_EQ(static_cast<unsigned long>(ERROR_OPERATION_ABORTED), SendEnd(&err));
    BurnBindStopFlag(nullptr);
    EXPECT_EQ(0, g_script.writes);
}

}  // namespace
