// The burn agent's arithmetic (progress of the blocks, the longest wait) and its way out
// when the device does not open.
#include "burnagent.h"
#include "usbk_api.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Tables of inputs pin down the burn agent's static arithmetic, which needs no device: the share
// of a block's progress, the longest wait for a length, and the wait for the final result. The
// last test then runs startBurn with the USB library unloaded and compares what the listener heard
// with the single error expected.
TEST(BurnProgress, BlockShareRoundsToNearestWithoutOverflow)
{
    const struct { uint64_t sent, length; uint32_t percent; } cases[] = {
        {0, 4096, 0},          {4096, 4096, 45},      {4096, 8192, 23},  // 22.5 rounds up
        {4096, 12288, 15},     {1, 3, 15},            {0, 0, 0},
        // 200 MiB: sent x 45 passes 2^32 long before the end
        {200u << 20, 200u << 20, 45}, {100u << 20, 200u << 20, 23},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.percent, BurnAgent::blockPercent(c.sent, c.length)) << c.sent << "/" << c.length;
}

TEST(BurnProgress, LongestWaitIsFifteenSecondsPerStartedMiB)
{
    // A started MiB counts in full, so 1 byte gives 15 s and 1 MiB + 1 byte gives 2 x 15 = 30 s.
    const struct { uint64_t length; uint32_t seconds; } cases[] = {
        {0, 0}, {1, 15}, {1u << 20, 15}, {(1u << 20) + 1, 30}, {8u << 20, 120},
        {0xFFFFFFFFu, 4096u * 15},  // length + 0xFFFFF would wrap in 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.seconds, BurnAgent::longestWaitSeconds(c.length)) << c.length;
}

TEST(BurnProgress, FinalResultWaitDoublesWithTheCrcFlag)
{
    // The longest wait in milliseconds, doubled when the flag is set: 1 MiB gives 15 s, so 30000
    // ms, and one byte more gives 2 x 30 s.
    EXPECT_EQ(30000u, BurnAgent::resultWaitMs(1u << 20, CMD_FLAG_CRC64));  // 301 attempts
    EXPECT_EQ(15000u, BurnAgent::resultWaitMs(1u << 20, 0));
    EXPECT_EQ(60000u, BurnAgent::resultWaitMs((1u << 20) + 1, CMD_FLAG_CRC64));
    EXPECT_EQ(0u, BurnAgent::resultWaitMs(0, CMD_FLAG_CRC64));  // one attempt
}

struct Events : BurnListener {
    std::vector<std::string> seen;
    void onBurnStart(BurnAgent*) override { seen.push_back("start"); }
    void onBurnProgress(BurnAgent*, const std::string& t, int p) override { seen.push_back(t + ":" + std::to_string(p)); }
    void onItemProgress(BurnAgent*, const FirmwareManager::BurnItem&, int p) override { seen.push_back("item:" + std::to_string(p)); }
    void onBurnSuccess(BurnAgent*) override { seen.push_back("success"); }
    void onBurnError(BurnAgent*, int code, const std::string& t) override { seen.push_back(std::to_string(code) + " " + t); }
};

TEST(BurnAgentWithoutDevice, ReportsOnlyCannotOpen)
{
    // Unloading first keeps a table left by an earlier test from letting the open succeed.
    UsbKUnload();
    BurnAgent agent("USB\\VID_1234&PID_5678\\9");
    agent.setSN("SN0001", 0x7FF004);
    Events events;
    agent.startBurn({FirmwareManager::BurnItem(CString(L"C:\\x.bin"), 0)}, &events, 1);
    // No "start" comes before the error, and the image path is not reported as missing, because
    // the open fails first.
    EXPECT_EQ(std::vector<std::string>{"-1 Cannot open device!"}, events.seen);
    EXPECT_EQ(0u, agent.isSucceeded());
    EXPECT_EQ("SN0001", agent.getSN());
}

}  // namespace
