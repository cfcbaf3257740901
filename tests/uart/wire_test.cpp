// Exchanges over a real COM port against the simulated device: every command, the wire's
// troubles, stale answers, and the pacing of the line.
#include "simfixture.h"

#include "flash_loader.h"
#include "header_configure.h"
#include "serialport.h"
#include "testutil.h"
#include "uartfixture.h"

#include <vector>

using namespace serialsim;

namespace {

class Wire : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        if (HasFatalFailure()) return;
        s = uart_create_session();
        uart_open_port(s, CString(com.c_str()));
        ASSERT_NE(INVALID_HANDLE_VALUE, s->port);
    }
    void TearDown() override
    {
        uart_destroy_session(s);
        SimTest::TearDown();
    }
    // The RAM loader at 3000000 baud, as after the handshake and the speed change.
    void FastRamLoader()
    {
        ASSERT_TRUE(sim->setHandshakeSpeed(dev, 3000000));
        ASSERT_TRUE(sim->startInRamLoader(dev));
        s->baud = 3000000;
        ASSERT_EQ(1, serial_set_state(s->port, s->baud, 0, 0));
        ASSERT_EQ(1, uart_set_read_timeouts(s, UART_READ_CONSTANT));
    }
    UART_SESSION* s = nullptr;
    testutil::TempDir dir;
};

TEST_F(Wire, EveryCommandAccepted)
{
    std::vector<uint8_t> ram(3000, 0x11);  // XON bytes throughout
    ram[100] = 0x13;
    ram[200] = 0xC0;
    ram[300] = 0xDB;
    ASSERT_TRUE(sim->setRamLoaderImage(dev, ram));
    EXPECT_EQ(0, uart_send_sync_command(s));
    EXPECT_EQ(0, uart_send_mem_begin_command(s, 0, 3000));
    EXPECT_EQ(0, uart_send_mem_data_command(s, ram.data(), 2048));
    EXPECT_EQ(0, uart_send_mem_data_command(s, ram.data() + 2048, 952));
    EXPECT_EQ(0, uart_send_mem_end_command(s, 0, 0));
    serialsim::Counters c = Snapshot();
    EXPECT_EQ(1, c.ramImageOk);
    EXPECT_EQ(STATE_RAM_LOADER, c.state);

    EXPECT_EQ(0, uart_send_sync_command(s));
    EXPECT_EQ(0, uart_send_change_baudrate_command(s, 3000000, 115200));
    s->baud = 3000000;
    serial_set_state(s->port, s->baud, 0, 0);
    std::vector<uint8_t> img(6000);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(0, uart_send_flash_begin_command(s, 0x1000, 6000));
    EXPECT_EQ(0, uart_send_flash_data_command(s, img.data(), 4096));
    EXPECT_EQ(0, uart_send_flash_data_command(s, img.data() + 4096, 1904));
    EXPECT_EQ(1, uart_set_read_timeouts(s, UART_MD5_READ_CONSTANT));
    EXPECT_EQ(0, uart_send_flash_md5_command(s, 0x80001000, 6000));
    EXPECT_EQ(0, uart_send_flash_end_command(s, 2));
    std::vector<uint8_t> flash;
    ASSERT_TRUE(sim->readFlash(dev, 0x1000, 6000, &flash));
    EXPECT_EQ(img, flash);
    c = Snapshot();
    EXPECT_EQ(2u, c.lastEndFlag);
    EXPECT_EQ(0u, c.checksumErrors + c.sequenceErrors + c.markerErrors);
}

TEST_F(Wire, AnswerTroubles)
{
    FastRamLoader();
    struct Case {
        const char* name;
        FaultKind kind;
        uint32_t p1, p2;
        int want;
    } cases[] = {
        {"silence", FAULT_SILENCE, 0, 0, -1},
        {"late past the time-out", FAULT_LATE, 1500, 0, -1},
        {"late within the time-out", FAULT_LATE, 300, 0, 0},
        {"cut with a gap, completed", FAULT_SPLIT, 60, 5, 0},
        {"cut far past the time-out", FAULT_TRUNCATE, 0, 5, -1},
        {"garbage before the frame", FAULT_GARBAGE, 20, 0, 0},
        {"bad escape", FAULT_BAD_ESCAPE, 0, 0, -1},
        {"over-long frame", FAULT_OVERLONG, 80, 0, -1},
        {"short frame", FAULT_SHORT, 8, 0, -2},
        {"wrong COM", FAULT_REFUSE, REFUSE_WRONG_COM, 0, -2},
        {"DIR 0", FAULT_REFUSE, REFUSE_DIR0, 0, -2},
        {"DATA0", FAULT_REFUSE, REFUSE_DATA0, 0, -2},
        {"DATA1", FAULT_REFUSE, REFUSE_DATA1, 0, -2},
    };
    for (const Case& c : cases) {
        Fault(c.kind, CMD_FLASH_END, 1, c.p1, c.p2);
        EXPECT_EQ(c.want, uart_send_flash_end_command(s, 2)) << c.name;
        // whatever is still on its way must not reach the next request's judgement
        Sleep(c.kind == FAULT_LATE ? 1600 : 20);
        Fault(FAULT_REFUSE, CMD_FLASH_END, 1, REFUSE_DATA0);
        EXPECT_EQ(-2, uart_send_flash_end_command(s, 2)) << "after " << c.name;
        EXPECT_EQ(0, uart_send_flash_end_command(s, 2)) << "after " << c.name;
    }
}

TEST_F(Wire, StaleAnswerOfTheSameCommandIsNotTakenForTheNext)
{
    FastRamLoader();
    // the first request's answer comes after the exchange gave up, while the second
    // request is already out: the second exchange sees its own (refused) answer
    // late by twice the read time-out, so even a loaded machine gives up before it comes
    Fault(FAULT_LATE, CMD_FLASH_END, 1, 2 * UART_READ_CONSTANT);
    Fault(FAULT_REFUSE, CMD_FLASH_END, 1, REFUSE_DATA1, 0, 1);
    const uint64_t sentBefore = Snapshot().txBytes;
    EXPECT_EQ(-1, uart_send_flash_end_command(s, 2));
    // the late answer is in the receive queue once the device has sent it
    for (int i = 0; i < 1000 && Snapshot().txBytes == sentBefore; ++i) Sleep(10);
    ASSERT_LT(sentBefore, Snapshot().txBytes) << "the late answer never came";
    Sleep(100);  // its last bytes through the pseudo-terminal
    EXPECT_EQ(-2, uart_send_flash_end_command(s, 2));
}

// A device that works on one request at a time answers a block late, past the read
// time-out: that answer must not be taken for the resend's, or every later acknowledgement
// would belong to the block before (and a refusal would hit the wrong block). Each case
// ends in a whole image checked by its digest and the SN written after it, every block sent
// at most twice and nothing refused or asked again that the faults did not cause.
TEST_F(Wire, LateAnswerNeverShiftsTheAcknowledgements)
{
    FastRamLoader();
    const uint32_t kLateBlock = 2;
    struct Case {
        const char* name;
        FaultKind fault;       // on the first try of block kLateBlock
        bool refuseLater;      // block kLateBlock + 2 refused once as well
    } cases[] = {
        {"late answer", FAULT_LATE, false},
        {"late answer, a later block refused once", FAULT_LATE, true},
        {"request really dropped", FAULT_DROP_BLOCK, false},
    };
    std::vector<uint8_t> img(8 * 4096 - 1000);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 13 + i / 4096);
    const uint32_t blocks = 8;
    CString imgPath = dir / L"image.bin";
    ASSERT_TRUE(testutil::WriteBytes(imgPath, std::string(img.begin(), img.end())));
    const std::string sn = "KV2026123100042";
    const uint32_t snOffset = 0x7FF004;
    for (const Case& c : cases) {
        ASSERT_TRUE(sim->clearFaults(dev));
        ASSERT_TRUE(sim->eraseFlash(dev));
        ASSERT_TRUE(sim->resetCounters(dev));
        Fault(FAULT_BUSY, CMD_FLASH_DATA, -1, 100);
        Fault(c.fault, CMD_FLASH_DATA, 1, 1500, 0, kLateBlock);
        // requests before it: the blocks up to the late one, its resend and the block after
        if (c.refuseLater) Fault(FAULT_REFUSE, CMD_FLASH_DATA, 1, REFUSE_DATA0, 0, kLateBlock + 3);
        Calls calls;
        calls.Attach(s);

        EXPECT_EQ(0, flash_loader_download_file(s, CStringA(imgPath), 0x80000000u, 2, 1)) << c.name;
        CString name(L"SN=");
        name += CString(sn.c_str());
        EXPECT_EQ(0, flash_loader_download_buffer(s, reinterpret_cast<const uint8_t*>(sn.data()),
                                                  static_cast<uint32_t>(sn.size()),
                                                  0x80000000u + snOffset, 2, 1, &name))
            << c.name;
        EXPECT_TRUE(calls.errors.empty()) << c.name;

        std::vector<uint8_t> flash;
        ASSERT_TRUE(sim->readFlash(dev, 0, static_cast<uint32_t>(img.size()), &flash));
        EXPECT_TRUE(img == flash) << c.name;
        ASSERT_TRUE(sim->readFlash(dev, snOffset, static_cast<uint32_t>(sn.size()), &flash));
        EXPECT_EQ(sn, std::string(flash.begin(), flash.end())) << c.name;

        serialsim::Counters n = Snapshot();
        const uint32_t resends = 1 + (c.refuseLater ? 1 : 0);
        EXPECT_EQ(blocks + resends + 1, n.flashDatas) << c.name << ": each block at most twice";
        EXPECT_EQ(resends, n.resentBlocks) << c.name;
        EXPECT_EQ(c.fault == FAULT_LATE ? 1u : 0u, n.duplicateBlocks) << c.name;
        EXPECT_EQ(c.refuseLater ? 1u : 0u, n.refusals) << c.name;
        EXPECT_EQ(0u, n.sequenceErrors + n.markerErrors) << c.name;
        EXPECT_EQ(2u, n.flashMd5s) << c.name << ": one digest question for each download";
        EXPECT_EQ(2u, n.flashEnds) << c.name;
    }
}

TEST_F(Wire, DevicePacesTheLine)
{
    ASSERT_TRUE(sim->setRawMode(dev, false, 3000000));
    ASSERT_EQ(1, serial_set_state(s->port, 3000000, 0, 0));
    ASSERT_TRUE(sim->resetCounters(dev));
    std::vector<uint8_t> bytes(300000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    size_t sent = 0;
    while (sent < bytes.size()) {
        int n = serial_write(s->port, bytes.data() + sent, 8192 < bytes.size() - sent ? 8192 : uint32_t(bytes.size() - sent));
        ASSERT_GT(n, 0);
        sent += n;
    }
    ASSERT_TRUE(sim->waitRxBytes(dev, bytes.size(), 20000));
    serialsim::Counters c = Snapshot();
    double wire = (c.rxLastUs - c.rxFirstUs) / 1e6;
    // The device never takes bytes faster than the wire allows; a writer stalled by a busy
    // machine can only stretch the time, so the upper bound is a wide guard, not a speed.
    EXPECT_GE(wire, 0.9) << "300,000 bytes at 3,000,000 baud take a second on the wire";
    EXPECT_LT(wire, 5.0) << "the paced line stalled";
}

TEST_F(Wire, HandshakeAtAWrongSpeedGetsNoAnswer)
{
    ASSERT_TRUE(sim->setHandshakeSpeed(dev, 3000000));
    ASSERT_TRUE(sim->startInRamLoader(dev));
    ASSERT_EQ(1, uart_set_read_timeouts(s, UART_HANDSHAKE_READ_CONSTANT));
    EXPECT_EQ(-1, uart_send_sync_command(s));
    serialsim::Counters c = Snapshot();
    EXPECT_GT(c.rxWrongSpeedBytes, 0u);
    EXPECT_EQ(0u, c.answers);
    // the engine's handshake finds it at its speed
    EXPECT_EQ(0, flash_loader_handshake(s));
    EXPECT_EQ(3000000u, s->baud);
}

}  // namespace
