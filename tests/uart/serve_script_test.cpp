// Whole serves on the scripted line, in the serve thread's order of engine calls: what a
// device that falls silent costs the serve, counted in read time-outs instead of waited out.
#include "uartfixture.h"

#include "testutil.h"
#include "uartserve.h"

#include <algorithm>

using fakeline::Reply;
using fakeline::Request;

namespace {

class ScriptedServe : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeline::Reset();
        ram = std::string(CStringA(dir / L"flash_proxy.img"));
        ASSERT_TRUE(testutil::WriteBytes(dir / L"flash_proxy.img", std::string(3000, '\x5A')));
        opt.port = L"COM7";
        opt.ramLoaderPath = ram;
        opt.ramRetryPauseMs = 0;
        opt.pauseAfterRamMs = 0;
        const long addrs[] = {0x0, 0x10000, 0x200000};
        for (int i = 0; i < 3; ++i) {
            CString name;
            name.Format(L"image%d.bin", i);
            std::vector<uint8_t> bytes = Pattern(9000 + 1000 * i, i + 1);
            ASSERT_TRUE(testutil::WriteBytes(dir / name, std::string(bytes.begin(), bytes.end())));
            opt.images.emplace_back(dir / name, addrs[i]);
        }
        opt.sn = "KV0001";
    }

    testutil::TempDir dir;
    std::string ram;
    UartServeOptions opt;
};

TEST_F(ScriptedServe, DeviceSilentFromTheSecondImagesDigestOn)
{
    size_t md5Asked = 0;
    fakeline::Dev().script = [&](const Request& r, size_t) {
        if (r.com == 0x13) ++md5Asked;
        return md5Asked >= 2 ? Reply::Silent() : Reply::Ok();
    };
    UartServe serve(opt);
    UartServeResult r = serve.Run();

    EXPECT_EQ((std::vector<int>{0, -1, -1}), r.imageResults);
    EXPECT_EQ(1, r.snResult) << "no SN after a failed image";
    EXPECT_FALSE(r.success);
    ASSERT_EQ(2u, r.errors.size());
    EXPECT_EQ(L"RECEIVE OVERTIME......", r.errors[0].second);
    EXPECT_EQ(L"RECEIVE OVERTIME......", r.errors[1].second);

    const std::vector<Request>& reqs = fakeline::Dev().requests;
    size_t lastMd5 = 0;
    for (size_t i = 0; i < reqs.size(); ++i)
        if (reqs[i].com == 0x13) lastMd5 = i;
    EXPECT_EQ(8u, md5Asked) << "the first image's question and the second's seven tries";
    EXPECT_EQ(UART_MD5_READ_CONSTANT, reqs[lastMd5].readConstant);
    // the third image: seven FLASH_BEGIN tries, each with the ordinary read time-out
    ASSERT_EQ(lastMd5 + 8, reqs.size());
    for (size_t i = lastMd5 + 1; i < reqs.size(); ++i) {
        EXPECT_EQ(0x02, reqs[i].com);
        EXPECT_EQ(0x200000u, reqs[i].Word(3));
        EXPECT_EQ(UART_READ_CONSTANT, reqs[i].readConstant) << "request " << i;
    }
    // what the silence costs: only the digest tries wait 10 s; every other wait on the
    // silent line (the next image's tries, the quiet line before each resend) is 1 s
    const std::vector<uint32_t>& waits = fakeline::Dev().silentReads;
    EXPECT_EQ(7, std::count(waits.begin(), waits.end(), UART_MD5_READ_CONSTANT));
    EXPECT_EQ(waits.size(), 7 + std::count(waits.begin(), waits.end(), UART_READ_CONSTANT));
}

}  // namespace
