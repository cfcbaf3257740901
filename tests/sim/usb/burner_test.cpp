// The simulated burner after a download: commands, flash writes checked by CRC-64, and the
// scripted faults of its answers.
#include "usbk_host.h"

using namespace usbsimtest;

namespace {

// Tests the simulated burner through the host side of its USB pipes: commands with their answers,
// data blocks with theirs, and the flash looked at directly. Each test starts with a newly plugged
// device that has taken a download, so it is ready for burner commands. Burn() runs a whole
// checked write in the needed order: first the expected CRC, then the write command, the blocks
// and the result query. Fault() scripts faults for a chosen command or for data blocks, so it has
// to be called before the traffic it is to disturb.
class Burner : public WorldTest {
protected:
    void SetUp() override
    {
        // The order matters: the port has to be plugged before the host can open its device, and
        // the download needs an open host.
        WorldTest::SetUp();
        ASSERT_EQ(KW_OK, kw_plug_port(1));
        id = PortId(1);
        host = new Host(id);
        ASSERT_TRUE(host->ok());
        ASSERT_TRUE(Download(*host, Pattern(100, 9)));
    }
    void TearDown() override
    {
        // Runs even when SetUp() stopped at a failed ASSERT; host may then still be null, which
        // delete accepts. The host goes before the base tears down.
        delete host;
        WorldTest::TearDown();
    }
    void Fault(int kind, int target, uint32_t count, uint32_t arg = 0, uint32_t skip = 0)
    {
        // The struct has skip before count and arg, while the parameters end with it. Fault(kind,
        // KW_T_DATA, 1, 0, 2) lets two blocks pass and hits the third.
        KW_FAULT f = {kind, target, skip, count, arg, 0};
        ASSERT_EQ(KW_OK, kw_fault_add(id.c_str(), &f));
    }
    // SET_CRC64 (with crc), FLASH_WRITE, the blocks (each answered READY), then GET_RESULT.
    Response Burn(uint32_t addr, const std::vector<uint8_t>& data, uint64_t crc, uint32_t block = 4096)
    {
        // The CRC travels as two 32-bit words, low half first.
        Response r = CommandExchange(*host, Command(KW_CMD_SET_CRC64, FLAG_CRC64, (uint32_t)crc,
                                                    (uint32_t)(crc >> 32)));
        EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, r.code);
        EXPECT_EQ(KW_CMD_SET_CRC64, r.cmdorg);
        r = CommandExchange(*host, Command(KW_CMD_FLASH_WRITE, FLAG_CRC64, addr, (uint32_t)data.size()));
        EXPECT_EQ((uint32_t)KW_RESP_READY, r.code);
        for (size_t off = 0; off < data.size(); off += block) {
            std::vector<uint8_t> b(data.begin() + off,
                                   data.begin() + std::min(data.size(), off + block));
            UINT moved = 0;
            EXPECT_TRUE(host->Write(KW_EP_DATA_OUT, b, 200, &moved));
            Response d = ReadResponse(*host, KW_EP_DATA_IN);
            // Any other answer ends the write here without GET_RESULT, so the caller gets the
            // failed block's own answer.
            if (d.code != KW_RESP_READY) return d;
        }
        return CommandExchange(*host, Command(KW_CMD_GET_RESULT));
    }
    std::string id;
    Host* host = nullptr;
};

}  // namespace

TEST_F(Burner, WritesTheFlashAndConfirmsTheCrc)
{
    std::vector<uint8_t> image = Pattern(3 * 4096 + 100, 1);
    Response r = Burn(0x10000, image, Crc64(image));
    EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, r.code);
    EXPECT_EQ(KW_CMD_FLASH_WRITE, r.cmdorg);
    std::vector<uint8_t> back(image.size());
    kw_flash_read(id.c_str(), 0x10000, back.data(), (uint32_t)back.size());
    EXPECT_EQ(image, back);
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0, 0x10000));
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 0x10000 + (uint32_t)image.size(), 0x1000));

    // an empty write: no block, the CRC of nothing is 0
    r = Burn(0x200000, {}, 0);
    EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, r.code);
    KW_DEVICE_STATS st;
    kw_device_stats(id.c_str(), &st);
    // Three blocks of 4096 and one of 100; the empty write added none, and the download in SetUp()
    // is not counted here.
    EXPECT_EQ(4u, st.data_blocks);
    EXPECT_EQ(2u, st.commands[KW_CMD_FLASH_WRITE]);
}

TEST_F(Burner, CrcVectorsOfTheDevice)
{
    struct Case {
        const char* text;
        uint64_t crc;
    } cases[] = {
        {"123456789", 0xE9C6D914C4B8D9CAull},
        {"abc", 0x4431BB39B27363A7ull},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.text, c.text + strlen(c.text));
        EXPECT_EQ(c.crc, Crc64(data)) << c.text;
        EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, Burn(0, data, c.crc).code) << c.text;
        // One flipped bit in the expected CRC must fail the write although the data is the same.
        EXPECT_EQ((uint32_t)KW_RESP_ERROR, Burn(0, data, c.crc ^ 1).code) << c.text;
        std::string text = ReadText(*host, 255);
        EXPECT_NE(std::string::npos, text.find("crc64 mismatch")) << text;
    }
}

TEST_F(Burner, ASilentlyDroppedBlockFailsTheResultAndLeavesTheFlashErased)
{
    std::vector<uint8_t> image = Pattern(4 * 4096, 2);
    // Skips two blocks and drops the third, bytes 8192 to 12287. The fourth must still land at
    // 12288, so a dropped block takes up its place in the flash.
    Fault(KW_FAULT_DROP_BLOCK, KW_T_DATA, 1, 0, 2);
    Response r = Burn(0, image, Crc64(image));
    EXPECT_EQ((uint32_t)KW_RESP_ERROR, r.code);
    EXPECT_EQ(1, kw_flash_is_erased(id.c_str(), 2 * 4096, 4096));
    EXPECT_EQ(0, kw_flash_is_erased(id.c_str(), 3 * 4096, 4096));
}

TEST_F(Burner, FlashWriteErrorEndsTheWriteWithItsText)
{
    std::vector<uint8_t> image = Pattern(2 * 4096, 3);
    Fault(KW_FAULT_FLASH_ERROR, KW_T_DATA, 1, 0, 1);
    Response r = Burn(0x3000, image, Crc64(image));
    EXPECT_EQ((uint32_t)KW_RESP_ERROR, r.code);
    ASSERT_GT(r.errlen, 0);
    // The second block is the one hit: 0x3000 + 4096 = 0x4000. errlen tells how much text to read.
    EXPECT_EQ("flash program failed at 0x00004000", ReadText(*host, r.errlen));
    r = CommandExchange(*host, Command(KW_CMD_GET_RESULT));
    EXPECT_EQ((uint32_t)KW_RESP_ERROR, r.code);
}

TEST_F(Burner, ResultIsOngoingUntilTheLastBlock)
{
    std::vector<uint8_t> image = Pattern(8192, 4);
    CommandExchange(*host, Command(KW_CMD_SET_CRC64, FLAG_CRC64, (uint32_t)Crc64(image),
                                   (uint32_t)(Crc64(image) >> 32)));
    ASSERT_EQ((uint32_t)KW_RESP_READY,
              CommandExchange(*host, Command(KW_CMD_FLASH_WRITE, FLAG_CRC64, 0, 8192)).code);
    ASSERT_TRUE(host->Write(KW_EP_DATA_OUT, std::vector<uint8_t>(image.begin(), image.begin() + 4096), 200));
    EXPECT_EQ((uint32_t)KW_RESP_READY, ReadResponse(*host, KW_EP_DATA_IN).code);
    Response r = CommandExchange(*host, Command(KW_CMD_GET_RESULT));
    EXPECT_EQ((uint32_t)KW_RESP_ONGOING, r.code);
    // cmdorg names the command in progress, not the GET_RESULT that asked.
    EXPECT_EQ(KW_CMD_FLASH_WRITE, r.cmdorg);
    // keep-alive SYNC in the middle of a write
    EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, CommandExchange(*host, Command(KW_CMD_SYNC)).code);
    ASSERT_TRUE(host->Write(KW_EP_DATA_OUT, std::vector<uint8_t>(image.begin() + 4096, image.end()), 200));
    EXPECT_EQ((uint32_t)KW_RESP_READY, ReadResponse(*host, KW_EP_DATA_IN).code);
    EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, CommandExchange(*host, Command(KW_CMD_GET_RESULT)).code);
}

TEST_F(Burner, RefusesWhatDoesNotFit)
{
    // Starts 10 bytes before the end of the flash and asks for 11, one too many.
    Response r = CommandExchange(*host, Command(KW_CMD_FLASH_WRITE, 0, KW_FLASH_SIZE - 10, 11));
    EXPECT_EQ((uint32_t)KW_RESP_ERROR, r.code);
    EXPECT_GT(r.errlen, 0);
    ReadText(*host, r.errlen);
    r = CommandExchange(*host, Command(KW_CMD_FLASH_WRITE, FLAG_CRC64, 0, 10));  // no SET_CRC64
    EXPECT_EQ((uint32_t)KW_RESP_ERROR, r.code);
    ReadText(*host, r.errlen);
    r = CommandExchange(*host, Command(3));
    EXPECT_EQ((uint32_t)KW_RESP_ERROR, r.code);
    // An unknown command is still named in its answer.
    EXPECT_EQ(3, r.cmdorg);
    ReadText(*host, r.errlen);
    // a block bigger than what is left of the write
    ASSERT_EQ((uint32_t)KW_RESP_READY, CommandExchange(*host, Command(KW_CMD_FLASH_WRITE, 0, 0, 10)).code);
    ASSERT_TRUE(host->Write(KW_EP_DATA_OUT, Pattern(11, 1), 200));
    EXPECT_EQ((uint32_t)KW_RESP_ERROR, ReadResponse(*host, KW_EP_DATA_IN).code);
}

TEST_F(Burner, ScriptedResponses)
{
    struct Case {
        const char* what;
        int kind;
        uint32_t arg;
        uint32_t code;
        uint8_t cmdorg;
        uint8_t errlen;
    } cases[] = {
        {"busy", KW_FAULT_BUSY, 0, KW_RESP_BUSY, KW_CMD_SYNC, 0},
        {"ongoing", KW_FAULT_ONGOING, 0, KW_RESP_ONGOING, KW_CMD_SYNC, 0},
        {"wrong cmdorg", KW_FAULT_CMDORG, 5, KW_RESP_SUCCESS, 5, 0},
        {"error text of 200", KW_FAULT_ERROR_TEXT, 200, KW_RESP_ERROR, KW_CMD_SYNC, 200},
        {"error text of 0", KW_FAULT_ERROR_TEXT, 0, KW_RESP_ERROR, KW_CMD_SYNC, 0},
    };
    for (const Case& c : cases) {
        // Each fault is good for two answers; the SYNC after the loop must be normal again, which
        // also shows that nothing is left over for the next case.
        Fault(c.kind, KW_T_CMD(KW_CMD_SYNC), 2, c.arg);
        for (int i = 0; i < 2; ++i) {
            Response r = CommandExchange(*host, Command(KW_CMD_SYNC));
            EXPECT_TRUE(r.complete) << c.what;
            EXPECT_EQ(c.code, r.code) << c.what;
            EXPECT_EQ(c.cmdorg, r.cmdorg) << c.what;
            EXPECT_EQ(c.errlen, r.errlen) << c.what;
            // The error text is read off before the next SYNC; an errlen of 0 means that there is
            // none to read.
            if (c.errlen) {
                EXPECT_EQ(c.errlen, ReadText(*host, c.errlen).size()) << c.what;
            }
        }
        Response r = CommandExchange(*host, Command(KW_CMD_SYNC));
        EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, r.code) << c.what << ": only 2 were scripted";
        EXPECT_EQ(KW_CMD_SYNC, r.cmdorg);
    }
    // a fault aimed at FLASH_WRITE leaves SYNC alone
    Fault(KW_FAULT_ONGOING, KW_T_CMD(KW_CMD_FLASH_WRITE), 3);
    // This SYNC must not use up the fault either: all three FLASH_WRITE answers that follow are
    // still ONGOING.
    EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, CommandExchange(*host, Command(KW_CMD_SYNC)).code);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ((uint32_t)KW_RESP_ONGOING,
                  CommandExchange(*host, Command(KW_CMD_FLASH_WRITE, 0, 0, 4)).code);
    EXPECT_EQ((uint32_t)KW_RESP_READY, CommandExchange(*host, Command(KW_CMD_FLASH_WRITE, 0, 0, 4)).code);
}

TEST_F(Burner, LateDataResponseArrivesAfterTheHostsTimeouts)
{
    Fault(KW_FAULT_LATE, KW_T_DATA, 1, 400);
    ASSERT_EQ((uint32_t)KW_RESP_READY, CommandExchange(*host, Command(KW_CMD_FLASH_WRITE, 0, 0, 16)).code);
    ASSERT_TRUE(host->Write(KW_EP_DATA_OUT, Pattern(16, 7), 200));
    // The fault holds the block's answer back, so a read with the short limit of 30 comes back
    // incomplete. Commands are answered meanwhile, and the late answer is still delivered
    // afterwards instead of being lost.
    EXPECT_FALSE(ReadResponse(*host, KW_EP_DATA_IN, 30).complete);
    EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, CommandExchange(*host, Command(KW_CMD_SYNC)).code);
    EXPECT_EQ((uint32_t)KW_RESP_READY, ReadResponse(*host, KW_EP_DATA_IN, 1000).code);
}
