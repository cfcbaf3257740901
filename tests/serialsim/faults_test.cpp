// The simulated device's scripted faults, seen from the COM port.
#include <functional>

#include "simfixture.h"

using namespace simtest;
using serialsim::Fault;

namespace {

// Without further arguments the fault hits one request of any command, starting with the first.
// What `p1` and `p2` mean depends on the kind: for FAULT_SPLIT below they are the gap in
// milliseconds and the size of the first part.
Fault MakeFault(serialsim::FaultKind kind, uint8_t command = serialsim::CMD_ANY, uint32_t p1 = 0,
                uint32_t p2 = 0, int32_t count = 1, uint32_t skip = 0) {
    Fault f;
    f.kind = kind;
    f.command = command;
    f.p1 = p1;
    f.p2 = p2;
    f.count = count;
    f.skip = skip;
    return f;
}

using SerialSimFaults = SimDeviceTest;

// Each row shapes the answer to one ROM_SYNC; the check looks at the raw bytes that came.
TEST_F(SerialSimFaults, AnswerShapes) {
    struct Row {
        const char* what;
        Fault fault;
        // An ASSERT that fails in here leaves only this lambda, so the loop below still goes on to
        // the plain exchange and the next row.
        std::function<void(const Bytes& wire)> check;
    } rows[] = {
        {"silence", MakeFault(serialsim::FAULT_SILENCE),
         [](const Bytes& w) { EXPECT_TRUE(w.empty()); }},
        {"garbage first", MakeFault(serialsim::FAULT_GARBAGE, SYNC, 8),
         [](const Bytes& w) {
             ASSERT_GE(w.size(), 8u);
             // Garbage free of C0 can't be mistaken for an opening delimiter, so Unslip skips it
             // and still finds the frame.
             for (int i = 0; i < 8; ++i)
                 EXPECT_NE(0xC0, w[i]);
             EXPECT_EQ(0xC0, w[8]);
             Bytes f;
             EXPECT_TRUE(Unslip(w, &f));
         }},
        {"bad escape", MakeFault(serialsim::FAULT_BAD_ESCAPE),
         [](const Bytes& w) {
             Bytes f;
             EXPECT_FALSE(Unslip(w, &f));
             // The closing C0 did arrive, so Unslip fails on the escape and not for want of an
             // end.
             EXPECT_EQ(0xC0, w.back());
         }},
        {"over-long", MakeFault(serialsim::FAULT_OVERLONG, SYNC, 80),
         [](const Bytes& w) {
             Bytes f;
             ASSERT_TRUE(Unslip(w, &f));
             EXPECT_EQ(80u, f.size());
             EXPECT_EQ(SYNC, f[1]);
         }},
        {"short", MakeFault(serialsim::FAULT_SHORT, SYNC, 8),
         [](const Bytes& w) {
             Bytes f;
             ASSERT_TRUE(Unslip(w, &f));
             // Eight bytes are the header alone, without the two status bytes that Status::ok
             // needs.
             EXPECT_EQ(8u, f.size());
         }},
        {"truncated", MakeFault(serialsim::FAULT_TRUNCATE, SYNC, 0, 6),
         [](const Bytes& w) {
             // The six bytes are counted on the wire, opening C0 included; with no closing C0,
             // Unslip runs off the end.
             EXPECT_EQ(6u, w.size());
             Bytes f;
             EXPECT_FALSE(Unslip(w, &f));
         }},
        {"wrong COM", MakeFault(serialsim::FAULT_REFUSE, SYNC, serialsim::REFUSE_WRONG_COM),
         [](const Bytes& w) {
             Bytes f;
             ASSERT_TRUE(Unslip(w, &f));
             // Only the top bit of COM differs, and both status bytes are 0, so COM alone marks
             // this answer as wrong.
             EXPECT_EQ(SYNC ^ 0x80, f[1]);
             EXPECT_EQ(0, f[8] | f[9]);
         }},
        {"DIR 0", MakeFault(serialsim::FAULT_REFUSE, SYNC, serialsim::REFUSE_DIR0),
         [](const Bytes& w) {
             Bytes f;
             ASSERT_TRUE(Unslip(w, &f));
             EXPECT_EQ(0, f[0]);
         }},
        {"DATA0", MakeFault(serialsim::FAULT_REFUSE, SYNC, serialsim::REFUSE_DATA0, 0x42),
         [](const Bytes& w) {
             Bytes f;
             ASSERT_TRUE(Unslip(w, &f));
             EXPECT_EQ(0x42, f[8]);
             EXPECT_EQ(0, f[9]);
         }},
        {"DATA1", MakeFault(serialsim::FAULT_REFUSE, SYNC, serialsim::REFUSE_DATA1),
         [](const Bytes& w) {
             Bytes f;
             ASSERT_TRUE(Unslip(w, &f));
             EXPECT_EQ(0, f[8]);
             EXPECT_EQ(1, f[9]);
         }},
    };
    ASSERT_TRUE(line.Open(com, 115200));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(Sim().addFault(dev, r.fault));
        PurgeComm(line.handle(), PURGE_RXCLEAR);
        ASSERT_TRUE(line.Write(Slip(SyncPacket())));
        // The checks need the raw bytes, which Exchange doesn't return. The silence row takes the
        // whole 1000 ms; the others end once the line has been quiet for 150 ms.
        r.check(line.ReadFor(1000, 150));
        // one request only: the next is answered plainly
        EXPECT_TRUE(Exchange(line, SyncPacket()).ok(SYNC));
    }
}

TEST_F(SerialSimFaults, LateAndSplitAnswersKeepTheirTiming) {
    ASSERT_TRUE(line.Open(com, 115200));
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_LATE, SYNC, 250)));
    // Clears the counters so the times read below belong to this exchange alone.
    ASSERT_TRUE(Sim().resetCounters(dev));
    Status s = Exchange(line, SyncPacket(), 2000);
    EXPECT_TRUE(s.ok(SYNC));
    serialsim::Counters c = Snapshot();
    // The delay is taken from the simulator's own microsecond times, so slow scheduling of the
    // test can't distort it: 250 ms is 250000.
    EXPECT_GE(c.txLastUs - c.rxLastUs, 250000u);

    // split with a 1 s gap: a read that ends on a quiet line gets the first half only (the
    // gap is far longer than the read's interval, even on a loaded machine)
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_SPLIT, SYNC, 1000, 5)));
    PurgeComm(line.handle(), PURGE_RXCLEAR);
    ASSERT_TRUE(line.Write(Slip(SyncPacket())));
    // The 100 ms interval ends this read inside the 1000 ms gap. The next read's interval starts
    // only at its first byte, so it can wait out the rest of the gap within its 5000 ms total.
    Bytes first = line.ReadOnce(100, 5000);
    EXPECT_EQ(5u, first.size());
    Bytes rest = line.ReadOnce(100, 5000);
    Bytes f;
    EXPECT_TRUE(Unslip(Cat({first, rest}), &f));
    // Eight header bytes and two status bytes.
    EXPECT_EQ(10u, f.size());
}

TEST_F(SerialSimFaults, BusyDeviceAnswersOneRequestAtATime) {
    ASSERT_TRUE(line.Open(com, 115200));
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_BUSY, SYNC, 200, 0, 2)));
    ASSERT_TRUE(Sim().resetCounters(dev));
    // two requests in one write: the second answer comes 200 ms after the first one's end,
    // not straight behind it (device clock)
    PurgeComm(line.handle(), PURGE_RXCLEAR);
    ASSERT_TRUE(line.Write(Cat({Slip(SyncPacket()), Slip(SyncPacket())})));
    Bytes got;
    for (int i = 0; i < 20 && got.size() < 24; ++i) {
        Bytes b = line.ReadOnce(100, 3000);
        got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(24u, got.size()) << "two 10-byte answers in their frames";
    serialsim::Counters c = Snapshot();
    EXPECT_EQ(2u, c.answers);
    EXPECT_GE(c.txLastUs - c.rxLastUs, 400000u - 5000u)
        << "the second request is worked on only after the first answer has gone";
}

TEST_F(SerialSimFaults, SkipAndCountChooseTheRequests) {
    ASSERT_TRUE(line.Open(com, 115200));
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_REFUSE, SYNC, serialsim::REFUSE_DATA1, 0, 2, 1)));
    // A count of -1 keeps the fault active until clearFaults. It names MEM_BEGIN, so the SYNC
    // requests in between neither meet it nor use it up.
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_SILENCE, MEM_BEGIN, 0, 0, -1)));
    // With a skip of 1 and a count of 2, the first request passes, the second and third are
    // refused, and the rest pass.
    bool expected[] = {true, false, false, true, true};
    for (bool e : expected)
        EXPECT_EQ(e, Exchange(line, SyncPacket()).ok(SYNC));
    // Each of these waits out its full time-out, hence the short 300 ms.
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(Exchange(line, Packet(MEM_BEGIN, Cat({Le32(1), Le32(1), Le32(2048), Le32(0)})), 300).answered);
    ASSERT_TRUE(Sim().clearFaults(dev));
    EXPECT_TRUE(Exchange(line, Packet(MEM_BEGIN, Cat({Le32(1), Le32(1), Le32(2048), Le32(0)}))).ok(MEM_BEGIN));
}

TEST_F(SerialSimFaults, FlashFaults) {
    RamLoaderAt(3000000);
    // Together 4096 + 4096 + 1000 = 9192 bytes, the length given to FlashBegin, FlashMd5 and
    // readFlash.
    Bytes a = Pattern(4096, 11), b = Pattern(4096, 12), last = Pattern(1000, 13);
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_DROP_BLOCK)));
    // skip counts every FLASH_DATA taken, resends included: the 3rd fails, the 6th is corrupted
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_FLASH_WRITE_ERROR, serialsim::CMD_ANY, 0, 0, 1, 2)));
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_FLASH_CORRUPT, serialsim::CMD_ANY, 7, 0, 1, 5)));
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_WRONG_MD5, serialsim::CMD_ANY, 15)));

    EXPECT_TRUE(Exchange(line, FlashBegin(0x2000, 9192)).ok(FLASH_BEGIN));  // faults wait
    // The dropped block still counts as the first FLASH_DATA, which makes the first send of `b`
    // the third and `last` the sixth. Adding or removing a send here moves the faults set by
    // `skip`.
    EXPECT_FALSE(Exchange(line, DataPacket(FLASH_DATA, 0, a), 300).answered);  // dropped
    EXPECT_TRUE(Exchange(line, DataPacket(FLASH_DATA, 0, a, kMarker)).ok(FLASH_DATA));
    Status we = Exchange(line, DataPacket(FLASH_DATA, 1, b));
    EXPECT_EQ(serialsim::ERR_WRITE_FAILED, we.data1());
    // Block 1 was refused with a write error, so this resend is its first successful write and not
    // a duplicate. The next one repeats a block already written.
    EXPECT_TRUE(Exchange(line, DataPacket(FLASH_DATA, 1, b, kMarker)).ok(FLASH_DATA));
    EXPECT_TRUE(Exchange(line, DataPacket(FLASH_DATA, 1, b, kMarker)).ok(FLASH_DATA));  // lost ack
    EXPECT_TRUE(Exchange(line, DataPacket(FLASH_DATA, 2, last)).ok(FLASH_DATA));  // corrupted

    Bytes written = Cat({a, b, last});
    Status md5 = Exchange(line, FlashMd5(0x80002000u, 9192));
    ASSERT_TRUE(md5.ok(FLASH_MD5));
    Bytes real;
    ASSERT_TRUE(Sim().readFlash(dev, 0x2000, 9192, &real));
    // The digest follows the 8 header and 2 status bytes, so a full answer is 10 + 16 = 26 bytes.
    Bytes digest(md5.frame.begin() + 10, md5.frame.end());
    Bytes truth = Md5(real);
    // The expected digest comes from the flash as read back, corruption included, and not from
    // what was sent. Only byte 15, chosen by the fault's `p1`, may differ.
    EXPECT_TRUE(Bytes(digest.begin(), digest.end() - 1) == Bytes(truth.begin(), truth.end() - 1));
    EXPECT_EQ(truth[15] ^ 0xFF, digest[15]);
    // the corruption is in the flash itself: byte 7 of the last block
    EXPECT_EQ(written[8192 + 7] ^ 0xFF, real[8192 + 7]);
    // Undoing the one flipped byte lets the full comparison show that nothing else in the three
    // blocks changed.
    real[8192 + 7] ^= 0xFF;
    EXPECT_TRUE(real == written);
    EXPECT_TRUE(Exchange(line, FlashMd5(0x80002000u, 9192)).frame.size() == 26);
    serialsim::Counters c = Snapshot();
    // Three blocks were sent with kMarker: block 0 once and block 1 twice. Only the second of
    // those for block 1 found it already written.
    EXPECT_EQ(1u, c.duplicateBlocks);
    EXPECT_EQ(3u, c.resentBlocks);
    EXPECT_EQ(0u, c.markerErrors);
}

TEST_F(SerialSimFaults, UnplugAtARequest) {
    ASSERT_TRUE(line.Open(com, 115200));
    // The skip of 1 lets the first MEM_DATA through, so the device goes away at the second, in the
    // middle of a transfer.
    ASSERT_TRUE(Sim().addFault(dev, MakeFault(serialsim::FAULT_UNPLUG, MEM_DATA, 0, 0, 1, 1)));
    // Three blocks of 2048 hold the 6000 bytes announced, so a transfer is still open when the
    // device disappears.
    EXPECT_TRUE(Exchange(line, Packet(MEM_BEGIN, Cat({Le32(6000), Le32(3), Le32(2048), Le32(0)}))).ok(MEM_BEGIN));
    EXPECT_TRUE(Exchange(line, DataPacket(MEM_DATA, 0, Pattern(2048, 1))).ok(MEM_DATA));
    EXPECT_FALSE(Exchange(line, DataPacket(MEM_DATA, 1, Pattern(2048, 2)), 300).answered);
    serialsim::Counters c = Snapshot();
    EXPECT_EQ(serialsim::STATE_UNPLUGGED, c.state);
    EXPECT_EQ(0u, c.mapped);
    DWORD n = 0;
    uint8_t byte = 0;
    // The handle is still open on this side, yet writing to it must now fail. ComLine::Write would
    // return false for a time-out as well, so WriteFile is called directly.
    EXPECT_FALSE(WriteFile(line.handle(), &byte, 1, &n, NULL));
}

}  // namespace
