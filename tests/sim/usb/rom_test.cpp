// The simulated device's ROM loader: the download it accepts, the packets it refuses, and
// the scripted faults of its statuses.
#include "usbk_host.h"

using namespace usbsimtest;

namespace {

// Gives each test a device on port 1 in its ROM state and an open Host on it. The tests may
// replace host, as the download test does; TearDown deletes whichever one is current.
class RomLoader : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        ASSERT_EQ(KW_OK, kw_plug_port(1));
        id = PortId(1);
        host = new Host(id);
        ASSERT_TRUE(host->ok());
    }
    void TearDown() override
    {
        // The handle is closed before the base class tears the world down. If SetUp stopped early,
        // host is still null and the delete does nothing.
        delete host;
        WorldTest::TearDown();
    }
    // Queues a fault for this fixture's device. Mind the order: skip comes last here so that it
    // can be left out, while KW_FAULT holds it third, before count.
    void Fault(int kind, int target, uint32_t count, uint32_t arg = 0, uint32_t arg2 = 0,
               uint32_t skip = 0)
    {
        KW_FAULT f = {kind, target, skip, count, arg, arg2};
        ASSERT_EQ(KW_OK, kw_fault_add(id.c_str(), &f));
    }
    std::string id;
    Host* host = nullptr;
};

}  // namespace

TEST_F(RomLoader, DownloadOfTheExpectedImageStartsTheBurner)
{
    // The sizes sit on the block edges: 2049 needs a second block of one byte, 4096 fills two
    // blocks exactly, and 1 is a single tiny block.
    for (size_t size : {2049u, 4096u, 1u}) {
        // The previous round left the device running the burner. Plugging it anew brings the ROM
        // back, and the old Host must be replaced because its handle belongs to the device that
        // left.
        kw_unplug(id.c_str());
        kw_plug_port(1);
        delete host;
        host = new Host(id);
        std::vector<uint8_t> image = Pattern(size, (uint32_t)size);
        kw_set_burner_image(image.data(), (uint32_t)image.size());
        EXPECT_EQ(KW_STATE_ROM, kw_device_state(id.c_str()));
        EXPECT_TRUE(Download(*host, image)) << size;
        EXPECT_EQ(KW_STATE_BURNER, kw_device_state(id.c_str())) << size;
        std::vector<uint8_t> ram(size);
        uint32_t len = 0;
        kw_rom_image(id.c_str(), ram.data(), (uint32_t)size, &len);
        EXPECT_EQ(size, len);
        EXPECT_EQ(image, ram);
        // the burner answers on the same device id, without a new enumeration
        EXPECT_EQ((uint32_t)KW_RESP_SUCCESS, CommandExchange(*host, Command(KW_CMD_SYNC)).code);
    }
}

TEST_F(RomLoader, AnotherImageIsRefusedFatallyAndTheRomStays)
{
    std::vector<uint8_t> good = Pattern(3000, 1), bad = good;
    // Byte 2500 lies in the second block, at offset 452. Both blocks are still accepted, since
    // their packets are well formed, and the difference comes out only at the end packet.
    bad[2500] ^= 1;
    kw_set_burner_image(good.data(), (uint32_t)good.size());
    ASSERT_EQ(0, RomExchange(*host, MemBegin(3000)));
    ASSERT_EQ(0, RomExchange(*host, MemData(&bad[0], 2048, 0)));
    ASSERT_EQ(0, RomExchange(*host, MemData(&bad[2048], 952, 1)));
    EXPECT_EQ(KW_ROM_ERR_IMAGE, RomExchange(*host, MemEnd()));
    EXPECT_EQ(KW_STATE_ROM, kw_device_state(id.c_str()));
    EXPECT_TRUE(Download(*host, good));  // a new download from the start is accepted
}

TEST_F(RomLoader, PacketsThatBreakTheRulesGetTheirStatus)
{
    // 5000 bytes make blocks of 2048, 2048 and 904, numbered 0 to 2. With block 0 accepted below,
    // the ROM expects block 1.
    std::vector<uint8_t> image = Pattern(5000, 2);
    ASSERT_EQ(0, RomExchange(*host, MemBegin(5000)));
    ASSERT_EQ(0, RomExchange(*host, MemData(&image[0], 2048, 0)));

    std::vector<uint8_t> wrong_sum = MemData(&image[2048], 2048, 1);
    wrong_sum[4] ^= 0x40;
    std::vector<uint8_t> wrong_dir = MemData(&image[2048], 2048, 1);
    wrong_dir[0] = 1;
    std::vector<uint8_t> wrong_size = MemData(&image[2048], 2048, 1);
    // One byte is dropped after the packet was built, so its size field now promises one byte more
    // than arrives.
    wrong_size.pop_back();
    std::vector<uint8_t> begin_blocks = MemBegin(5000);
    begin_blocks[12] = 2;  // 5000 bytes are 3 blocks
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        int status;
    } cases[] = {
        {"checksum", wrong_sum, KW_ROM_ERR_CHECKSUM},
        {"direction", wrong_dir, KW_ROM_ERR_FORMAT},
        {"size field", wrong_size, KW_ROM_ERR_FORMAT},
        {"sequence skipped", MemData(&image[4096], 904, 2), KW_ROM_ERR_SEQUENCE},
        {"short middle block", MemData(&image[2048], 1000, 1), KW_ROM_ERR_PARAM},
        {"end too early", MemEnd(), KW_ROM_ERR_STATE},
        {"same block again", MemData(&image[0], 2048, 0), KW_ROM_OK},
        {"next block", MemData(&image[2048], 2048, 1), KW_ROM_OK},
        {"begin with a wrong block count", begin_blocks, KW_ROM_ERR_PARAM},
    };
    // The order of the cases matters. After the refused packets and a repeat of block 0, block 1
    // must still count as the next one, which shows that none of them moved the sequence. The
    // wrong begin comes last.
    for (const Case& c : cases) EXPECT_EQ(c.status, RomExchange(*host, c.packet)) << c.what;
    EXPECT_EQ(KW_STATE_ROM, kw_device_state(id.c_str()));
}

TEST_F(RomLoader, ScriptedStatuses)
{
    std::vector<uint8_t> image = Pattern(100, 3);
    // resend statuses for the next 3 packets, then a fatal one
    Fault(KW_FAULT_STATUS, KW_T_ROM_ANY, 3, 0x05);
    Fault(KW_FAULT_STATUS, KW_T_ROM(KW_ROM_MEM_END), 1, 0xF3);
    // The scripted status uses up its three turns here, so the fourth begin gets the ROM's own
    // answer. The fault on the end packet waits until such a packet comes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0x05, RomExchange(*host, MemBegin(100)));
    EXPECT_EQ(0, RomExchange(*host, MemBegin(100)));
    EXPECT_EQ(0, RomExchange(*host, MemData(image.data(), 100, 0)));
    EXPECT_EQ(0xF3, RomExchange(*host, MemEnd()));
    EXPECT_EQ(0u, kw_fault_remaining(id.c_str()));
    EXPECT_EQ(0, RomExchange(*host, MemEnd()));  // the fatal status changed nothing
    KW_DEVICE_STATS st;
    kw_device_stats(id.c_str(), &st);
    // Four begins, one data packet and two ends: packets answered with a scripted status are
    // counted as well.
    EXPECT_EQ(7u, st.rom_packets);
}

TEST_F(RomLoader, AnswersThatGoMissingShortOrLate)
{
    // Three faults on the same target take their turns in the order they were added, one for each
    // packet sent below.
    Fault(KW_FAULT_SHORT, KW_T_ROM_ANY, 1, 8);
    Fault(KW_FAULT_NO_ANSWER, KW_T_ROM_ANY, 1);
    // Late by far more than the short read waits, even on a loaded machine.
    Fault(KW_FAULT_LATE, KW_T_ROM_ANY, 1, 1500);

    std::vector<uint8_t> s;
    ASSERT_TRUE(host->Write(KW_EP_DATA_OUT, MemBegin(10), 200));
    EXPECT_TRUE(host->Read(KW_EP_CMD_IN, &s, 10, 200));
    EXPECT_EQ(8u, s.size());  // a short status ends the read with what came

    EXPECT_EQ(-1, RomExchange(*host, MemBegin(10), 50));  // nothing at all

    ASSERT_TRUE(host->Write(KW_EP_DATA_OUT, MemBegin(10), 200));
    DWORD err;
    // The read gives up after 50 ms, but the status due at 1500 ms is not lost with it; the next
    // read receives it.
    EXPECT_FALSE(host->Read(KW_EP_CMD_IN, &s, 10, 50, &err));  // not there yet
    EXPECT_EQ((DWORD)ERROR_CANCELLED, err);
    EXPECT_TRUE(host->Read(KW_EP_CMD_IN, &s, 10, 5000));      // the late status comes
    ASSERT_EQ(10u, s.size());
    EXPECT_EQ(0, s[8]);
}

TEST_F(RomLoader, StatusThatComesAgainWaitsUntilReadOrFlushed)
{
    Fault(KW_FAULT_STATUS_AGAIN, KW_T_ROM(KW_ROM_MEM_BEGIN), 1, 30);
    Fault(KW_FAULT_STATUS_AGAIN, KW_T_ROM(KW_ROM_MEM_BEGIN), 1, 0);
    EXPECT_EQ(0, RomExchange(*host, MemBegin(10)));
    std::vector<uint8_t> s;
    EXPECT_TRUE(host->Read(KW_EP_CMD_IN, &s, 10, 5000));  // the same status, later
    ASSERT_EQ(10u, s.size());
    EXPECT_EQ(1, s[0]);
    EXPECT_EQ(KW_ROM_MEM_BEGIN, s[1]);
    EXPECT_EQ(0, s[8]);

    EXPECT_EQ(0, RomExchange(*host, MemBegin(10)));
    EXPECT_TRUE(Lib().UsbK_FlushPipe(host->handle(), KW_EP_CMD_IN));
    DWORD err = 0;
    EXPECT_FALSE(host->Read(KW_EP_CMD_IN, &s, 10, 20, &err));
    EXPECT_EQ((DWORD)ERROR_CANCELLED, err);
    KW_DEVICE_STATS st;
    kw_device_stats(id.c_str(), &st);
    EXPECT_EQ(2u, st.rom_packets);
}

TEST_F(RomLoader, AnAnswerInTwoPartsFillsTwoReads)
{
    // The rest comes far later than the first read waits, even on a loaded machine.
    Fault(KW_FAULT_SPLIT, KW_T_ROM_ANY, 1, 6, 1500);
    ASSERT_TRUE(host->Write(KW_EP_DATA_OUT, MemBegin(10), 200));
    std::vector<uint8_t> first, rest;
    DWORD err;
    EXPECT_FALSE(host->Read(KW_EP_CMD_IN, &first, 10, 50, &err));
    EXPECT_EQ((DWORD)ERROR_CANCELLED, err);
    EXPECT_EQ(6u, first.size());
    EXPECT_TRUE(host->Read(KW_EP_CMD_IN, &rest, 4, 5000));
    ASSERT_EQ(4u, rest.size());
    EXPECT_EQ(0, rest[2]);  // DATA0 of the status
}

TEST_F(RomLoader, StalledWritesDeliverNothingAndFlushesDropWhatArrived)
{
    Fault(KW_FAULT_WRITE_STALL, KW_T_ROM_ANY, 2);
    // Starts at 1 so that the 0 checked below must have been written by the failed call.
    UINT moved = 1;
    DWORD err = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(host->Write(KW_EP_DATA_OUT, MemBegin(10), 30, &moved, &err));
        EXPECT_EQ((DWORD)ERROR_CANCELLED, err);
        EXPECT_EQ(0u, moved);
    }
    KW_DEVICE_STATS st;
    kw_device_stats(id.c_str(), &st);
    // The stalled packets did not reach the ROM, so it counted none.
    EXPECT_EQ(0u, st.rom_packets);

    ASSERT_TRUE(host->Write(KW_EP_DATA_OUT, MemBegin(10), 200));
    // The status of the begin packet is already queued when the flush runs, so the read that
    // follows finds nothing and times out.
    EXPECT_TRUE(Lib().UsbK_FlushPipe(host->handle(), KW_EP_CMD_IN));
    std::vector<uint8_t> s;
    EXPECT_FALSE(host->Read(KW_EP_CMD_IN, &s, 10, 20));
    kw_device_stats(id.c_str(), &st);
    // The counters are indexed by the endpoint number, the low four bits of the address without
    // its direction bit.
    EXPECT_EQ(1u, st.flushes[KW_EP_CMD_IN & 0x0F]);
}

TEST_F(RomLoader, RemovalInTheMiddleFailsTheTransferAndLaterOnes)
{
    std::vector<uint8_t> image = Pattern(6000, 4);
    // The last argument skips one data packet: block 0 passes and block 1 removes the device
    // during its write.
    Fault(KW_FAULT_REMOVE, KW_T_ROM(KW_ROM_MEM_DATA), 1, 0, 0, 1);
    ASSERT_EQ(0, RomExchange(*host, MemBegin(6000)));
    ASSERT_EQ(0, RomExchange(*host, MemData(&image[0], 2048, 0)));
    UINT moved;
    DWORD err;
    EXPECT_FALSE(host->Write(KW_EP_DATA_OUT, MemData(&image[2048], 2048, 1), 200, &moved, &err));
    EXPECT_EQ(KW_ERROR_REMOVED, err);
    EXPECT_EQ(KW_STATE_ABSENT, kw_device_state(id.c_str()));
    std::vector<uint8_t> s;
    EXPECT_FALSE(host->Read(KW_EP_CMD_IN, &s, 10, 200, &err));
    EXPECT_EQ(KW_ERROR_REMOVED, err);
    // the same id plugged again is a fresh ROM, and old handles stay dead
    ASSERT_EQ(KW_OK, kw_plug_port(1));
    // The handle stays tied to the device that left, even though the same id is present again;
    // only a new open reaches the new device.
    EXPECT_FALSE(host->Read(KW_EP_CMD_IN, &s, 10, 200, &err));
    EXPECT_EQ(KW_ERROR_REMOVED, err);
    Host again(id);
    ASSERT_TRUE(again.ok());
    // The new ROM has seen no begin packet, so even block 0 is refused. Nothing of the earlier
    // download was carried over.
    EXPECT_EQ(KW_ROM_ERR_STATE, RomExchange(again, MemData(&image[0], 2048, 0)));
}
