// Request layouts, acceptance of answers, and the exchanges on a scripted line.
#include "uartfixture.h"

#include "rom_cmd.h"

using fakeline::Bytes;
using fakeline::Reply;
using fakeline::Request;

namespace {

// Checks the engine's request bytes, its judgement of answers, and whole exchanges against the
// scripted line. Tests call the engine's send functions on the fixture's session, then compare the
// recorded requests, the return code and the session's counters. Head and Cat assemble the
// expected packets by hand, so a layout is not checked against the engine's own packing. Across
// the tests 0 means accepted, -1 that no usable frame came or the write failed, and -2 that a
// frame came but was refused.
Bytes Head(uint8_t com, uint16_t size, uint32_t check)
{
    Bytes h{0, com, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
    Bytes c = Le({check});
    h.insert(h.end(), c.begin(), c.end());
    return h;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

typedef UartTest Packets;

// The commands run in table order on one session. Block counts round up: 10000 bytes in 4096-byte
// flash blocks and 5000 bytes in 2048-byte RAM blocks both give 3. The data commands put four
// words before the payload, so 2 payload bytes make a SIZE of 18, and their sequence word is 0
// because no block was sent before.
TEST_F(Packets, EveryCommandsLayout)
{
    const uint8_t payload[] = {1, 2};
    struct Case {
        const char* name;
        std::function<int(UART_SESSION*)> send;
        Bytes packet;
    } cases[] = {
        {"FLASH_BEGIN", [](UART_SESSION* x) { return uart_send_flash_begin_command(x, 0x7FF004, 10000); },
         Cat(Head(0x02, 16, 0), Le({10000, 3, 4096, 0x7FF004}))},
        {"FLASH_END", [](UART_SESSION* x) { return uart_send_flash_end_command(x, 2); },
         Cat(Head(0x04, 4, 0), Le({2}))},
        {"MEM_BEGIN", [](UART_SESSION* x) { return uart_send_mem_begin_command(x, 0, 5000); },
         Cat(Head(0x05, 16, 0), Le({5000, 3, 2048, 0}))},
        {"MEM_END", [](UART_SESSION* x) { return uart_send_mem_end_command(x, 0, 1); },
         Cat(Head(0x06, 8, 0), Le({0, 1}))},
        {"MEM_DATA", [&](UART_SESSION* x) { return uart_send_mem_data_command(x, payload, 2); },
         Cat(Cat(Head(0x07, 18, 0xEC), Le({2, 0, 0, 0})), {1, 2})},
        {"FLASH_DATA", [&](UART_SESSION* x) { return uart_send_flash_data_command(x, payload, 2); },
         Cat(Cat(Head(0x03, 18, 0xEC), Le({2, 0, 0, 0})), {1, 2})},
        {"CHANGE_BAUDRATE", [](UART_SESSION* x) { return uart_send_change_baudrate_command(x, 3000000, 115200); },
         Cat(Head(0x0F, 8, 0), Le({3000000, 115200}))},
        {"FLASH_MD5", [](UART_SESSION* x) { return uart_send_flash_md5_command(x, 0x80000000, 10000); },
         Cat(Head(0x13, 16, 0), Le({0x80000000, 10000, 0, 0}))},
    };
    for (const Case& c : cases) {
        dev().requests.clear();
        EXPECT_EQ(0, c.send(s)) << c.name;
        // Asserted rather than expected, because the next lines index the first request.
        ASSERT_EQ(1u, reqs().size()) << c.name;
        EXPECT_EQ(c.packet, reqs()[0].packet) << c.name;
        // The packet comparison covers the fields; this one covers delimiters and escapes, using
        // the fake line's separate encoder.
        EXPECT_EQ(fakeline::Frame(c.packet), reqs()[0].wire) << c.name;
    }
}

TEST_F(Packets, LengthThatDoesNotFitTheBufferIsRefused)
{
    // 10244 bytes of transmit buffer: a data command's 24-byte header or another command's
    // 8-byte header, and the data behind it
    static uint8_t data[10300];
    struct Case {
        uint8_t com;
        uint16_t length;
        uint32_t want;
    } cases[] = {
        {0x03, 10220, 10244}, {0x03, 10221, UART_PACK_REFUSED}, {0x07, 10221, UART_PACK_REFUSED},
        {0x04, 10236, 10244}, {0x04, 10237, UART_PACK_REFUSED}, {0x13, 0xFFFF, UART_PACK_REFUSED},
    };
    for (const Case& c : cases) {
        s->ramSize = 0x12345678;  // the field behind the buffer
        EXPECT_EQ(c.want, pack_send_package(s, data, c.com, c.length)) << int(c.com) << " " << c.length;
        EXPECT_EQ(0x12345678u, s->ramSize);
    }
    // an exchange with such a length fails without writing anything
    EXPECT_EQ(-1, uart_send_flash_data_command(s, data, 10221));
    EXPECT_EQ(-1, uart_send_mem_data_command(s, data, 0xFFFF));
    EXPECT_TRUE(reqs().empty());
}

TEST_F(Packets, RomSyncIs44Bytes)
{
    EXPECT_EQ(0, uart_send_sync_command(s));
    ASSERT_EQ(1u, reqs().size());
    Bytes body{0x07, 0x07, 0x12, 0x20};
    body.insert(body.end(), 32, 0x55);
    // SIZE counts the body alone, 4 + 32 = 36; the 8-byte header brings the packet to 44.
    EXPECT_EQ(Cat(Head(0x08, 36, 0), body), reqs()[0].packet);
    EXPECT_EQ(44u, reqs()[0].packet.size());
}

// The sizes sit on and just past block borders: 4096 bytes need 1 flash block, 4097 need 2, and
// 2049 bytes need 2 RAM blocks. Zero bytes give zero blocks. The count is checked both in the
// session and in word 1 of the request.
TEST_F(Packets, BlockCounts)
{
    struct Case {
        bool flash;
        uint32_t size, blocks;
    } cases[] = {{true, 4096, 1}, {true, 4097, 2}, {true, 0, 0}, {true, 8u << 20, 2048},
                 {false, 2049, 2}, {false, 2048, 1}, {false, 0, 0}};
    for (const Case& c : cases) {
        dev().requests.clear();
        if (c.flash) {
            uart_send_flash_begin_command(s, 0, c.size);
            EXPECT_EQ(c.blocks, s->flashBlocks) << c.size;
        } else {
            uart_send_mem_begin_command(s, 0, c.size);
            EXPECT_EQ(c.blocks, s->ramBlocks) << c.size;
        }
        EXPECT_EQ(c.blocks, reqs()[0].Word(1)) << c.size;
    }
}

TEST_F(Packets, DataCountersAndResendMarker)
{
    const Bytes block = Pattern(4096);
    uart_send_flash_begin_command(s, 0, 3 * 4096);
    // The index counts requests from the test's start, and FLASH_BEGIN was number 0. So 2 is the
    // second data block, left unanswered, and 3 is its first resend, which is refused.
    dev().script = [](const Request&, size_t i) { return i == 2 ? Reply::Silent() : i == 3 ? Reply::Refused() : Reply::Ok(); };
    EXPECT_EQ(0, uart_send_flash_data_command(s, block.data(), 4096));   // seq 0
    EXPECT_EQ(-1, uart_send_flash_data_command(s, block.data(), 4096));  // seq 1, no answer
    EXPECT_EQ(1u, s->flashSeq);
    EXPECT_EQ(1, s->resendFlag);
    // The refusal leaves the resend flag raised, so the following attempt is marked too and keeps
    // sequence 1.
    EXPECT_EQ(-2, uart_send_flash_data_command(s, block.data(), 4096));  // resend, refused
    EXPECT_EQ(0, uart_send_flash_data_command(s, block.data(), 4096));   // resend, taken
    EXPECT_EQ(0, uart_send_flash_data_command(s, block.data(), 4096));   // seq 2
    ASSERT_EQ(6u, reqs().size());
    struct Want {
        uint32_t seq, mark;
    } want[] = {{0, 0}, {1, 0}, {1, 0x55555555}, {1, 0x55555555}, {2, 0}};
    for (int i = 0; i < 5; ++i) {
        // Skips FLASH_BEGIN at index 0.
        const Request& r = reqs()[i + 1];
        EXPECT_EQ(4096u, r.Word(0)) << i;
        EXPECT_EQ(want[i].seq, r.Word(1)) << i;
        EXPECT_EQ(want[i].mark, r.Word(2)) << i;
        EXPECT_EQ(want[i].mark, r.Word(3)) << i;
        EXPECT_EQ(uart_calc_checksum(block.data(), 4096), r.check) << i;
    }
    // Five data requests went out but three blocks were taken, and the counters follow the blocks
    // taken.
    EXPECT_EQ(3u, s->flashSeq);
    EXPECT_EQ(3u * 4096, s->flashBytesSent);
    EXPECT_EQ(0, s->resendFlag);
    // MEM_DATA never carries the marker, and its counters move only when taken
    uart_send_mem_begin_command(s, 0, 4096);
    dev().script = [](const Request&, size_t) { return Reply::Refused(); };
    EXPECT_EQ(-2, uart_send_mem_data_command(s, block.data(), 2048));
    EXPECT_EQ(0u, s->ramSeq);
    EXPECT_EQ(0u, reqs().back().Word(2));
}

TEST_F(Packets, FlashBeginResetsCountersButNotTheResendFlag)
{
    const Bytes block = Pattern(100);
    uart_send_flash_begin_command(s, 0, 100);
    dev().script = [](const Request&, size_t) { return Reply::Silent(); };
    uart_send_flash_data_command(s, block.data(), 100);
    // Returns to the default model, so the second FLASH_BEGIN is accepted and what remains of the
    // timeout is the session's own state.
    dev().script = nullptr;
    uart_send_flash_begin_command(s, 4096, 100);
    EXPECT_EQ(0u, s->flashSeq);
    EXPECT_EQ(4096u, s->flashOffset);
    // This block was not sent before in the new download. It carries the marker because the flag
    // from the unanswered block outlives FLASH_BEGIN, while the sequence number starts again at 0.
    uart_send_flash_data_command(s, block.data(), 100);
    EXPECT_EQ(0x55555555u, reqs().back().Word(2)) << "the next download's first block is marked";
}

typedef UartTest Acceptance;

// Feeds decoded frames straight to the check, with no line involved. A frame holds DIR, COM, two
// SIZE bytes, four VALUE bytes, then DATA0 and DATA1, so 10 bytes is the shortest that can be
// accepted. The expected COM is 0x05, and the failing cases each break one condition.
TEST_F(Acceptance, StatusRules)
{
    struct Case {
        const char* name;
        Bytes frame;
        int want;
    } cases[] = {
        {"accepted", {1, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"SIZE and VALUE ignored", {1, 0x05, 0xFF, 0xFF, 1, 2, 3, 4, 0, 0}, 0},
        {"longer answer", {1, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9}, 0},
        {"DIR 0", {0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}, -2},
        {"other COM", {1, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}, -2},
        {"DATA0", {1, 0x05, 0, 0, 0, 0, 0, 0, 1, 0}, -2},
        {"DATA1", {1, 0x05, 0, 0, 0, 0, 0, 0, 0, 7}, -2},
        {"9 bytes", {1, 0x05, 0, 0, 0, 0, 0, 0, 0}, -2},
        {"empty", {}, -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, unpack_receive_package(s, c.frame.data(), static_cast<int>(c.frame.size()), 0x05))
            << c.name;
}

TEST_F(Acceptance, ShortFrameIsNotJudgedOnAnEarlierFramesBytes)
{
    // A full accepted answer leaves its bytes in the decoder's buffer; a following 8-byte
    // frame must not borrow DATA0 and DATA1 from it.
    EXPECT_EQ(0, uart_send_flash_end_command(s, 2));
    dev().script = [](const Request&, size_t) {
        // DIR and COM are right here, so the missing status bytes are the one reason to refuse the
        // frame.
        return Reply::Wire({fakeline::Frame(Bytes{1, 0x04, 0, 0, 0, 0, 0, 0})});
    };
    EXPECT_EQ(-2, uart_send_flash_end_command(s, 2));
}

TEST_F(Acceptance, Md5DigestIsCopiedBeforeTheCheck)
{
    Bytes digest = Pattern(16, 7);
    dev().script = [&](const Request&, size_t) {
        Reply r = Reply::Refused(0, 3);
        // Setting extra keeps the fake line from filling in the model's digest, so the bytes
        // compared below are surely these.
        r.extra = digest;
        return r;
    };
    EXPECT_EQ(-2, uart_send_flash_md5_command(s, 0x80000000, 0));
    EXPECT_EQ(digest, Bytes(s->deviceMd5, s->deviceMd5 + 16));
    // an answer too short to hold a digest is refused and leaves none behind
    dev().script = [](const Request&, size_t) {
        // The status says accepted and 4 bytes follow it, 14 in total where a digest answer has
        // 26, so the length alone causes the refusal.
        return Reply::Wire({fakeline::Frame(Cat(fakeline::Status(0x13), Bytes(4, 0xAA)))});
    };
    EXPECT_EQ(-2, uart_send_flash_md5_command(s, 0x80000000, 0));
    // The previous call left a digest in this field; zeros show that it was cleared and not kept.
    EXPECT_EQ(Bytes(16, 0), Bytes(s->deviceMd5, s->deviceMd5 + 16));
}

typedef UartTest Exchanges;

TEST_F(Exchanges, WireTroubles)
{
    Bytes ok = fakeline::Frame(fakeline::Status(0x04));
    // The frame is 12 bytes on the wire, 10 of status and two delimiters. The cut after 5 leaves
    // the head without a closing delimiter.
    Bytes head(ok.begin(), ok.begin() + 5), tail(ok.begin() + 5, ok.end());
    struct Case {
        const char* name;
        std::vector<Bytes> bursts;
        int want;
    } cases[] = {
        {"silence", {}, -1},
        {"answer in two bursts", {head, tail}, 0},
        {"one byte per burst", {}, 0},
        {"garbage before the frame", {Cat(Bytes{0x11, 0x13, 0x00, 0xFF, 0xDB}, ok)}, 0},
        {"cut and never completed", {head}, -1},
        {"bad escape", {Bytes{0xC0, 1, 4, 0xDB, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xC0}}, -1},
        {"over-long frame", {fakeline::Frame(Cat(fakeline::Status(0x04), Bytes(60, 0)))}, -1},
        {"empty frame", {Bytes{0xC0, 0xC0}}, -2},
    };
    // Taken by value because the one-byte case fills in its bursts here; the table cannot, since
    // they depend on the frame built above.
    for (Case c : cases) {
        if (std::string(c.name) == "one byte per burst")
            for (uint8_t b : ok) c.bursts.push_back(Bytes{b});
        // Replaces the device, which drops leftover bursts and the old script. The new script must
        // therefore be set after this call.
        fakeline::Reset();
        s->port = fakeline::Handle();
        std::vector<Bytes> bursts = c.bursts;
        dev().script = [bursts](const Request&, size_t) { return Reply::Wire(bursts); };
        EXPECT_EQ(c.want, uart_send_flash_end_command(s, 2)) << c.name;
    }
}

TEST_F(Exchanges, ReturnsAtTheClosingDelimiterWithoutAnotherRead)
{
    // the answer followed by more bytes in the same burst: the exchange reads exactly the
    // frame and stops, so it never waits out an interval time-out after the frame
    Bytes ok = fakeline::Frame(fakeline::Status(0x04));
    dev().script = [&](const Request&, size_t) { return Reply::Wire({Cat(ok, Bytes(20, 0x77))}); };
    EXPECT_EQ(0, uart_send_flash_end_command(s, 2));
    // The fake counts a read even when it returns nothing, so an extra wait for more bytes would
    // show up as 2.
    EXPECT_EQ(1u, dev().reads);
    // the MD5 answer is read in one go too (26 bytes decoded, 28 on the wire)
    dev().script = nullptr;
    dev().reads = 0;
    // No blocks were sent, so the digest is that of empty input. It holds no byte that needs an
    // escape, which keeps the wire length at 10 + 16 + 2 = 28.
    EXPECT_EQ(0, uart_send_flash_md5_command(s, 0x80000000, 0));
    EXPECT_EQ(1u, dev().reads);
}

TEST_F(Exchanges, StaleAnswersAreNeverTakenForTheNextRequest)
{
    // a late answer to the first request arrives after its exchange gave up; the second
    // request's exchange starts with an empty queue and a clean decoder
    dev().script = [](const Request&, size_t i) {
        if (i == 0) {
            Reply r = Reply::Ok();
            r.kind = Reply::kLate;
            return r;
        }
        return Reply::Silent();
    };
    EXPECT_EQ(-1, uart_send_flash_end_command(s, 2));
    EXPECT_FALSE(dev().queue.empty()) << "the late answer is waiting";
    // The script is silent now, so a 0 here could come only from the late answer of the first
    // request.
    EXPECT_EQ(-1, uart_send_flash_end_command(s, 2));

    // half a frame left in the decoder by an earlier exchange is dropped as well
    fakeline::Reset();
    s->port = fakeline::Handle();
    Bytes ok = fakeline::Frame(fakeline::Status(0x04));
    dev().script = [&](const Request&, size_t i) {
        // The two parts together make a valid frame. If the decoder kept these 4 bytes, the 8 sent
        // next would complete it and the second call would return 0.
        if (i == 0) return Reply::Wire({Bytes(ok.begin(), ok.begin() + 4)});
        return Reply::Wire({Bytes(ok.begin() + 4, ok.end())});
    };
    EXPECT_EQ(-1, uart_send_flash_end_command(s, 2));
    EXPECT_EQ(-1, uart_send_flash_end_command(s, 2)) << "the tail of the old frame is no answer";
}

// An answer is only ever taken for the request it answers: after an exchange that got no
// whole answer, the next one first drops what arrives until the line has been quiet for a
// read time-out (the one in force, at most the ordinary 1000 ms), and only then writes.
TEST_F(Exchanges, AnswerOfAnExchangeThatGaveUpIsNeverTakenForTheNext)
{
    struct Case {
        const char* name;
        uint32_t readConstant;
        Reply first, second;
        int wantFirst, wantSecond;
        // the read constant of each read that found silence: the first exchange's own, then
        // the one quiet read of the line settling before the second request
        std::vector<uint32_t> quiet;
    } cases[] = {
        {"answer still on its way when the next request goes", 1000, Reply::InFlight(1),
         Reply::Refused(), -1, -2, {1000, 1000}},
        {"request really dropped: resent after one quiet read", 1000, Reply::Silent(),
         Reply::Ok(), -1, 0, {1000, 1000}},
        {"digest step: the line is quiet after the ordinary time-out", UART_MD5_READ_CONSTANT,
         Reply::Silent(), Reply::Ok(), -1, 0, {10000, 1000}},
        {"whole answer: nothing to wait for", 1000, Reply::Ok(), Reply::Refused(), 0, -2, {}},
        {"refused answer: nothing to wait for", 1000, Reply::Refused(), Reply::Ok(), -2, 0, {}},
    };
    for (const Case& c : cases) {
        fakeline::Reset();
        uart_destroy_session(s);
        s = uart_create_session();
        uart_open_port(s, L"COM7");
        ASSERT_EQ(1, uart_set_read_timeouts(s, c.readConstant));
        Reply first = c.first, second = c.second;
        dev().script = [first, second](const Request&, size_t i) { return i == 0 ? first : second; };
        EXPECT_EQ(c.wantFirst, uart_send_flash_end_command(s, 2)) << c.name;
        EXPECT_EQ(c.wantSecond, uart_send_flash_end_command(s, 2)) << c.name;
        ASSERT_EQ(2u, reqs().size()) << c.name;
        EXPECT_EQ(c.quiet, dev().silentReads) << c.name;
        EXPECT_EQ(c.readConstant, reqs()[1].readConstant) << c.name << ": the phase's own again";
        EXPECT_EQ(c.readConstant, s->readConstant) << c.name;
    }
}

TEST_F(Exchanges, ReadConstantChangesOnlyWhenTheLineTookIt)
{
    ASSERT_EQ(1000u, s->readConstant);
    dev().timeoutsFail = true;
    EXPECT_EQ(0, uart_set_read_timeouts(s, UART_MD5_READ_CONSTANT));
    EXPECT_EQ(1000u, s->readConstant) << "the line still has the old time-outs";
    dev().timeoutsFail = false;
    EXPECT_EQ(1, uart_set_read_timeouts(s, UART_MD5_READ_CONSTANT));
    EXPECT_EQ(UART_MD5_READ_CONSTANT, s->readConstant);
}

TEST_F(Exchanges, ShortOrFailedWriteFailsWithoutReading)
{
    // The fake still queues a full answer after a short write, so an exchange that ignored the
    // reported count would read it and succeed.
    dev().shortWriteBy = 1;
    EXPECT_EQ(-1, uart_send_sync_command(s));
    EXPECT_EQ(0u, dev().reads);
    dev().writeFails = true;
    EXPECT_EQ(-1, uart_send_sync_command(s));
    EXPECT_EQ(0u, dev().reads);
    EXPECT_TRUE(fakeline::Traced("Unpack receive package trigger error\n"));
    // an unopened port fails the same way
    s->port = INVALID_HANDLE_VALUE;
    // Cleared so that the invalid handle is the sole reason left for the write to fail.
    dev().writeFails = false;
    EXPECT_EQ(-1, uart_send_flash_end_command(s, 2));
}

}  // namespace
