// The simulated serial device over real COM ports under Wine: the loaders, the line speed
// and its pacing, raw mode, many devices, unplugging.
#include <algorithm>
#include <thread>

#include "simfixture.h"

using namespace simtest;
using serialsim::Counters;

namespace simtest {

// Drives the simulated serial device the way a flashing host would and compares its answers,
// counters, RAM and flash with what was sent. Tests built on the fixture get a fresh device each
// and talk to it through a COM port, while the simulator object is used on the side to set modes
// and read state back. Sim() starts one simulator on its first call and shares it from then on; it
// is never deleted, and the outcome of start() shows up through running(), which the fixture
// checks. A download runs in order: begin, blocks by sequence number, end.
serialsim::SerialSim& Sim() {
    static serialsim::SerialSim* sim = [] {
        auto* s = new serialsim::SerialSim;
        s->start();
        return s;
    }();
    return *sim;
}

}  // namespace simtest

namespace {

using SerialSimLoaders = SimDeviceTest;

TEST_F(SerialSimLoaders, RomThenRamLoaderWriteTheFlash) {
    Bytes ram = Pattern(5000, 1);
    ASSERT_TRUE(Sim().setRamLoaderImage(dev, ram));
    ASSERT_TRUE(line.Open(com, 115200)) << GetLastError();

    EXPECT_TRUE(Exchange(line, SyncPacket()).ok(SYNC));
    // The four words are total size, block count, block size and offset. 5000 bytes in blocks of
    // 2048 need 3 blocks, and the device refuses a count that does not fit.
    EXPECT_TRUE(Exchange(line, Packet(MEM_BEGIN, Cat({Le32(5000), Le32(3), Le32(2048), Le32(0)}))).ok(MEM_BEGIN));
    for (uint32_t seq = 0; seq < 3; ++seq) {
        // The end is capped at the image size, so the blocks are 2048, 2048 and 904 bytes; only
        // the last may be short.
        Bytes block(ram.begin() + seq * 2048, ram.begin() + std::min<size_t>(5000, (seq + 1) * 2048));
        EXPECT_TRUE(Exchange(line, DataPacket(MEM_DATA, seq, block)).ok(MEM_DATA)) << seq;
    }
    EXPECT_TRUE(Exchange(line, Packet(MEM_END, Cat({Le32(0), Le32(0)}))).ok(MEM_END));
    Counters c = Snapshot();
    EXPECT_EQ(serialsim::STATE_RAM_LOADER, c.state);
    EXPECT_EQ(1, c.ramImageOk);
    Bytes got;
    ASSERT_TRUE(Sim().readRam(dev, &got));
    EXPECT_TRUE(got == ram);

    // the RAM loader listens at 115200 (the default), then moves to 3000000
    EXPECT_TRUE(Exchange(line, SyncPacket()).ok(SYNC));
    // The first word is the new speed, the second the speed in use now. The answer still comes at
    // 115200, so the host changes its own speed only after reading it.
    EXPECT_TRUE(Exchange(line, Packet(CHANGE_BAUDRATE, Cat({Le32(3000000), Le32(115200)}))).ok(CHANGE_BAUDRATE));
    ASSERT_TRUE(line.SetSpeed(3000000));

    Bytes image = Pattern(10000, 2);
    image[100] = 0xC0;  // bytes that need escaping on the way
    image[101] = 0xDB;
    const uint32_t offset = 0x1000;
    EXPECT_TRUE(Exchange(line, FlashBegin(offset, 10000)).ok(FLASH_BEGIN));
    for (uint32_t seq = 0; seq < 3; ++seq) {
        Bytes block(image.begin() + seq * 4096, image.begin() + std::min<size_t>(10000, (seq + 1) * 4096));
        EXPECT_TRUE(Exchange(line, DataPacket(FLASH_DATA, seq, block)).ok(FLASH_DATA)) << seq;
    }
    // The digest request takes its address in a window that starts at 0x80000000, while
    // FLASH_BEGIN took the plain flash offset.
    Status md5 = Exchange(line, FlashMd5(0x80000000u + offset, 10000));
    ASSERT_TRUE(md5.ok(FLASH_MD5));
    // The digest fills the frame from byte 10 to its end: 10 + 16 bytes of MD5 = 26.
    ASSERT_EQ(26u, md5.frame.size());
    EXPECT_TRUE(Bytes(md5.frame.begin() + 10, md5.frame.end()) == Md5(image));
    EXPECT_TRUE(Exchange(line, Packet(FLASH_END, Le32(2))).ok(FLASH_END));

    Bytes flash;
    ASSERT_TRUE(Sim().readFlash(dev, 0, 8u << 20, &flash));
    ASSERT_EQ(8u << 20, flash.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + offset));
    // Counts the 0xFF bytes outside the image. There must be 8388608 - 10000 = 8378608 of them,
    // which means that every byte around the image is still erased.
    EXPECT_EQ(flash.size() - image.size(),
              (size_t)std::count(flash.begin(), flash.end(), 0xFF) -
                  (size_t)std::count(image.begin(), image.end(), 0xFF));

    c = Snapshot();
    EXPECT_EQ(3000000u, c.speed);
    EXPECT_EQ(3000000u, c.ttySpeed);
    EXPECT_EQ(2u, c.lastEndFlag);
    EXPECT_EQ(0u, c.refusals);
    std::vector<serialsim::Transfer> t;
    ASSERT_TRUE(Sim().transfers(dev, &t));
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(5000u, t[0].received);
    EXPECT_EQ(10000u, t[1].received);
    EXPECT_EQ(offset, t[1].offset);
    EXPECT_EQ(1u, t[1].md5Asked);
    EXPECT_TRUE(t[0].ended && t[1].ended);
    // on the device's clock each download took at least its payload's wire time
    EXPECT_GE(t[0].endUs - t[0].beginUs, 5000ull * 10 * 1000000 / 115200);
    // With 10 bits a byte the two floors are 434027 us for the RAM loader at 115200 and 33333 us
    // for the flash image at 3000000.
    EXPECT_GE(t[1].endUs - t[1].beginUs, 10000ull * 10 * 1000000 / 3000000);
}

// The ROM accepts the block and MEM_END, since the transfer itself is in order; the mismatch with
// the expected image shows only afterwards, as silence and the crashed state.
TEST_F(SerialSimLoaders, AnotherRamLoaderThanExpectedNeverAnswers) {
    ASSERT_TRUE(Sim().setRamLoaderImage(dev, Pattern(100, 3)));
    ASSERT_TRUE(line.Open(com, 115200));
    Bytes other = Pattern(100, 4);
    EXPECT_TRUE(Exchange(line, Packet(MEM_BEGIN, Cat({Le32(100), Le32(1), Le32(2048), Le32(0)}))).ok(MEM_BEGIN));
    EXPECT_TRUE(Exchange(line, DataPacket(MEM_DATA, 0, other)).ok(MEM_DATA));
    EXPECT_TRUE(Exchange(line, Packet(MEM_END, Cat({Le32(0), Le32(0)}))).ok(MEM_END));
    EXPECT_FALSE(Exchange(line, SyncPacket(), 400).answered);
    Counters c = Snapshot();
    EXPECT_EQ(serialsim::STATE_CRASHED, c.state);
    EXPECT_EQ(0, c.ramImageOk);
}

// Requests the device must refuse, in order, each with the error it names; a refused
// request changes nothing, so the accepted ones around them still line up.
TEST_F(SerialSimLoaders, DeviceChecksWhatItIsSent) {
    ASSERT_TRUE(line.Open(com, 115200));
    Bytes badSync = SyncPacket();
    badSync.back() = 0x54;
    Bytes block = Pattern(2048, 5);
    Bytes badSum = DataPacket(MEM_DATA, 0, block);
    badSum[4] ^= 1;
    // This packet breaks two rules at once. The expected error is the format one, so the frame's
    // SIZE has to be checked before the block's length.
    Bytes badSize = DataPacket(MEM_DATA, 1, Bytes(100, 1));  // short block that is not the last
    badSize[2] += 1;  // SIZE one more than the frame holds
    struct Row {
        const char* what;
        Bytes packet;
        uint8_t com;
        uint8_t error;  // 0: accepted
    } rom[] = {
        {"sync body", badSync, SYNC, serialsim::ERR_BAD_FORMAT},
        {"sync", SyncPacket(), SYNC, 0},
        {"flash command to the ROM", FlashBegin(0, 10), FLASH_BEGIN, serialsim::ERR_BAD_COMMAND},
        {"data before begin", DataPacket(MEM_DATA, 0, block), MEM_DATA, serialsim::ERR_BAD_SEQUENCE},
        {"block count", Packet(MEM_BEGIN, Cat({Le32(4096), Le32(3), Le32(2048), Le32(0)})), MEM_BEGIN, serialsim::ERR_BAD_SIZE},
        {"begin", Packet(MEM_BEGIN, Cat({Le32(4096), Le32(2), Le32(2048), Le32(0)})), MEM_BEGIN, 0},
        {"checksum", badSum, MEM_DATA, serialsim::ERR_BAD_CHECKSUM},
        {"sequence ahead", DataPacket(MEM_DATA, 1, block), MEM_DATA, serialsim::ERR_BAD_SEQUENCE},
        {"reserved words", DataPacket(MEM_DATA, 0, block, kMarker), MEM_DATA, serialsim::ERR_BAD_MARKER},
        {"block 0", DataPacket(MEM_DATA, 0, block), MEM_DATA, 0},
        {"block 0 again", DataPacket(MEM_DATA, 0, block), MEM_DATA, 0},
        {"SIZE against the frame", badSize, MEM_DATA, serialsim::ERR_BAD_FORMAT},
        {"short block not last", DataPacket(MEM_DATA, 1, Bytes(100, 1)), MEM_DATA, serialsim::ERR_BAD_SIZE},
        {"end too early", Packet(MEM_END, Cat({Le32(0), Le32(0)})), MEM_END, serialsim::ERR_NOT_COMPLETE},
        {"block 1", DataPacket(MEM_DATA, 1, block), MEM_DATA, 0},
        {"end", Packet(MEM_END, Cat({Le32(0), Le32(0)})), MEM_END, 0},
    };
    for (const Row& r : rom) {
        Status s = Exchange(line, r.packet);
        // Stops at the first silent row, because later rows depend on the state the earlier ones
        // left: block 1 is accepted only after block 0, and the end only after both.
        ASSERT_TRUE(s.answered) << r.what;
        EXPECT_EQ(1, s.dir()) << r.what;
        EXPECT_EQ(r.com, s.com()) << r.what;
        // A refusal has 1 in the first data byte and the error code in the second; an accepted
        // request has 0 in both.
        EXPECT_EQ(r.error ? 1 : 0, s.data0()) << r.what;
        EXPECT_EQ(r.error, s.data1()) << r.what;
    }
    Counters c = Snapshot();
    EXPECT_EQ(1u, c.checksumErrors);
    EXPECT_EQ(1u, c.duplicateBlocks);
    EXPECT_EQ(serialsim::STATE_RAM_LOADER, c.state);
    // Clears the ROM half's counts, so that the totals checked at the end belong to the RAM
    // loader's rows alone.
    ASSERT_TRUE(Sim().resetCounters(dev));

    Bytes fblock = Pattern(4096, 6);
    Bytes fbadSum = DataPacket(FLASH_DATA, 0, fblock);
    fbadSum[4] ^= 1;
    // The ranges sit right at the end of the 8 MiB flash: 0x7FF000 + 0x1001 is one byte past
    // 0x800000 and is refused, 0x7FE000 + 8192 ends exactly there and is accepted. After a refused
    // block the next one must carry the marker in both reserved words, which is why the plain
    // resend fails and the marked one passes.
    Row ram[] = {
        {"memory command to the RAM loader", Packet(MEM_END, Cat({Le32(0), Le32(0)})), MEM_END, serialsim::ERR_BAD_COMMAND},
        {"speed change from a wrong speed", Packet(CHANGE_BAUDRATE, Cat({Le32(3000000), Le32(921600)})), CHANGE_BAUDRATE, serialsim::ERR_BAD_SPEED},
        {"past the flash end", FlashBegin(0x7FF000, 0x1001), FLASH_BEGIN, serialsim::ERR_OUT_OF_RANGE},
        {"block size", Packet(FLASH_BEGIN, Cat({Le32(8192), Le32(4), Le32(2048), Le32(0)})), FLASH_BEGIN, serialsim::ERR_BAD_SIZE},
        {"begin", FlashBegin(0x7FE000, 8192), FLASH_BEGIN, 0},
        {"checksum", fbadSum, FLASH_DATA, serialsim::ERR_BAD_CHECKSUM},
        {"resend without the marker", DataPacket(FLASH_DATA, 0, fblock), FLASH_DATA, serialsim::ERR_BAD_MARKER},
        {"resend", DataPacket(FLASH_DATA, 0, fblock, kMarker), FLASH_DATA, 0},
        {"unequal reserved words", Packet(FLASH_DATA, Cat({Le32(4096), Le32(1), Le32(kMarker), Le32(0), fblock}), Checksum(fblock)), FLASH_DATA, serialsim::ERR_BAD_MARKER},
        {"block 1 after a refusal", DataPacket(FLASH_DATA, 1, fblock, kMarker), FLASH_DATA, 0},
        {"sequence far off", DataPacket(FLASH_DATA, 0x10, fblock), FLASH_DATA, serialsim::ERR_BAD_SEQUENCE},
        {"digest outside the window", FlashMd5(0x7FE000, 8192), FLASH_MD5, serialsim::ERR_OUT_OF_RANGE},
        {"end", Packet(FLASH_END, Le32(2)), FLASH_END, 0},
    };
    for (const Row& r : ram) {
        Status s = Exchange(line, r.packet);
        ASSERT_TRUE(s.answered) << r.what;
        EXPECT_EQ(r.com, s.com()) << r.what;
        EXPECT_EQ(r.error ? 1 : 0, s.data0()) << r.what;
        EXPECT_EQ(r.error, s.data1()) << r.what;
    }
    c = Snapshot();
    EXPECT_EQ(2u, c.markerErrors);
    // Blocks 0 and 1 each went through with the marker after a refusal.
    EXPECT_EQ(2u, c.resentBlocks);
    Bytes flash;
    ASSERT_TRUE(Sim().readFlash(dev, 0x7FE000, 8192, &flash));
    EXPECT_TRUE(Cat({fblock, fblock}) == flash);
}

// The device hears only at its own speed. Each row: the speed the RAM loader starts at,
// and which of the handshake's speeds (tried in the engine's order) gets the answer.
TEST_F(SerialSimLoaders, HandshakeAnswersOnlyAtTheDevicesSpeed) {
    const DWORD order[] = {115200, 1024000, 1536000, 3000000};
    for (DWORD listening : order) {
        SCOPED_TRACE(listening);
        ASSERT_TRUE(Sim().setHandshakeSpeed(dev, listening));
        ASSERT_TRUE(Sim().startInRamLoader(dev));
        ASSERT_TRUE(Sim().resetCounters(dev));
        ASSERT_TRUE(line.Open(com, 115200));
        DWORD answeredAt = 0;
        for (DWORD speed : order) {
            ASSERT_TRUE(line.SetSpeed(speed));
            if (Exchange(line, SyncPacket(), 300).ok(SYNC)) {
                answeredAt = speed;
                break;
            }
        }
        EXPECT_EQ(listening, answeredAt);
        Counters c = Snapshot();
        EXPECT_EQ(1u, c.answers);
        // every request the handshake sent shows, taken or not
        int tries = int(std::find(order, order + 4, listening) - order);
        // The position of the answering speed in the order is the number of misses before it:
        // 3000000 is at index 3, so three frames arrived at a wrong speed.
        EXPECT_EQ((uint32_t)tries, c.wrongSpeedFrames);
        EXPECT_EQ(listening == 115200 ? 0u : 1u, c.rxWrongSpeedBytes > 0 ? 1u : 0u);
        line.Close();
    }
}

TEST_F(SerialSimLoaders, SpeedChangeMovesTheDevice) {
    RamLoaderAt(115200);
    EXPECT_TRUE(Exchange(line, Packet(CHANGE_BAUDRATE, Cat({Le32(1536000), Le32(115200)}))).ok(CHANGE_BAUDRATE));
    EXPECT_FALSE(Exchange(line, SyncPacket(), 300).answered);  // still at the old speed
    ASSERT_TRUE(line.SetSpeed(1536000));
    EXPECT_TRUE(Exchange(line, SyncPacket()).ok(SYNC));
    EXPECT_TRUE(Exchange(line, Packet(CHANGE_BAUDRATE, Cat({Le32(3000000), Le32(1536000)}))).ok(CHANGE_BAUDRATE));
    ASSERT_TRUE(line.SetSpeed(3000000));
    EXPECT_TRUE(Exchange(line, SyncPacket()).ok(SYNC));
    EXPECT_EQ(3000000u, Snapshot().lastNewBaud);
}

using SerialSimLine = SimDeviceTest;

// 300,000 bytes at 3,000,000 baud (10 bits a byte) are one second of wire.
TEST_F(SerialSimLine, PacesTheLineAtItsSpeed) {
    ASSERT_TRUE(Sim().setRawMode(dev, false, 3000000));
    ASSERT_TRUE(line.Open(com, 3000000));
    Bytes data = Pattern(300000, 7);
    ASSERT_TRUE(Sim().resetCounters(dev));
    ASSERT_TRUE(line.Write(data));
    ASSERT_TRUE(Sim().waitRxBytes(dev, data.size(), 30000)) << Sim().lastError();
    Counters c = Snapshot();
    double seconds = (c.rxLastUs - c.rxFirstUs) / 1e6;
    // Leaves 1 ms of slack below the one second; the upper limit catches a line that is paced too
    // slowly.
    EXPECT_GE(seconds, 0.999);
    EXPECT_LT(seconds, 1.5);
    Bytes got;
    ASSERT_TRUE(Sim().rawReceived(dev, &got));
    // the device takes the last bytes when their wire time has come
    for (int i = 0; i < 100 && got.size() < data.size(); ++i) {
        Sleep(10);
        Bytes more;
        Sim().rawReceived(dev, &more);
        // Each call must return only bytes not handed out before, or the joined data would hold
        // repeats.
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(got == data);
}

TEST_F(SerialSimLine, RawEchoCarriesEveryByteValue) {
    ASSERT_TRUE(Sim().setRawMode(dev, true, 115200));
    ASSERT_TRUE(line.Open(com, 115200));
    Bytes all;
    for (int round = 0; round < 2; ++round)
        for (int v = 0; v < 256; ++v)
            all.push_back((uint8_t)v);
    ASSERT_TRUE(line.Write(all));
    Bytes back = line.ReadFor(3000, 300);
    EXPECT_TRUE(back == all) << back.size();

    // Includes XON, XOFF, CR, LF and NUL, which a terminal line that is not raw may swallow or
    // change.
    Bytes told = {0x11, 0x13, 0x0D, 0x0A, 0x00, 0xFF, 0xC0};
    ASSERT_TRUE(Sim().rawSend(dev, told));
    EXPECT_TRUE(line.ReadFor(2000, 200) == told);
}

TEST_F(SerialSimLine, WrongSpeedBytesAreNotTaken) {
    ASSERT_TRUE(Sim().setRawMode(dev, false, 921600));
    ASSERT_TRUE(line.Open(com, 115200));
    ASSERT_TRUE(line.Write(Bytes(50, 0x41)));
    // until the device has read all 50, at whichever speed (a hang guard of 5 s)
    Counters c = Snapshot();
    // Both counters are summed so that the loop also ends if bytes are wrongly taken; the checks
    // below then tell which happened.
    for (int i = 0; i < 500 && c.rxBytes + c.rxWrongSpeedBytes < 50; ++i) {
        Sleep(10);
        c = Snapshot();
    }
    EXPECT_EQ(0u, c.rxBytes);
    EXPECT_EQ(50u, c.rxWrongSpeedBytes);
    EXPECT_EQ(115200u, c.ttySpeed);
}

TEST(SerialSimDevices, SixteenAtOnceOnTheirOwnPorts) {
    ASSERT_TRUE(Sim().running()) << Sim().lastError();
    std::string used;
    int first = Sim().createDeviceAuto(100, &used);
    ASSERT_GE(first, 0);
    // The first device still exists, so its name must be refused; a negative number means that no
    // device was made.
    EXPECT_LT(Sim().createDevice(used), 0);    // taken by us
    EXPECT_LT(Sim().createDevice("COM1"), 0);  // the prefix's own
    Sim().removeDevice(first);

    std::vector<int> devs(16);
    std::vector<std::string> names(16);
    for (int i = 0; i < 16; ++i) {
        devs[i] = Sim().createDeviceAuto(100, &names[i]);
        ASSERT_GE(devs[i], 0) << Sim().lastError();
        EXPECT_EQ(names[i], Sim().comName(devs[i]));
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::unique(sorted.begin(), sorted.end()));

    // One int per thread: each writes only its own element, and the values are read after the
    // joins, so no lock is needed. A vector<bool> would pack neighbours into shared bytes.
    std::vector<int> ok(16, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            ComLine l;
            // A port that does not open leaves its count at 0, which the check for 5 reports.
            if (!l.Open(names[i], 115200))
                return;
            int n = 0;
            for (int k = 0; k < 5; ++k)
                n += Exchange(l, SyncPacket()).ok(SYNC);
            ok[i] = n;
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(5, ok[i]) << names[i];
        Sim().removeDevice(devs[i]);
    }
    ComLine gone;
    EXPECT_FALSE(gone.Open(names[0], 115200));
}

using SerialSimPlug = SimDeviceTest;

TEST_F(SerialSimPlug, UnplugClosesTheLineAndReplugStartsInTheRom) {
    RamLoaderAt(115200);
    ASSERT_TRUE(Sim().unplug(dev));
    Sleep(50);
    // Starts at 1 so that n == 0 can only come from ReadFile.
    DWORD n = 1;
    uint8_t b[8];
    // Asks for a limit of 500 ms on the read and on the write, so that a line which stayed open by
    // mistake does not hang the test.
    COMMTIMEOUTS to = {0, 0, 500, 0, 500};
    SetCommTimeouts(line.handle(), &to);
    EXPECT_TRUE(ReadFile(line.handle(), b, sizeof b, &n, NULL) == FALSE || n == 0);
    EXPECT_FALSE(WriteFile(line.handle(), b, 1, &n, NULL));
    line.Close();
    ComLine again;
    EXPECT_FALSE(again.Open(com, 115200));
    EXPECT_EQ(serialsim::STATE_UNPLUGGED, Snapshot().state);

    ASSERT_TRUE(Sim().replug(dev)) << Sim().lastError();
    ASSERT_TRUE(again.Open(com, 115200)) << GetLastError();
    EXPECT_TRUE(Exchange(again, SyncPacket()).ok(SYNC));
    // RamLoaderAt() had left the device in the RAM loader; the refusal of a flash command shows
    // that replugging brought it back to the ROM.
    EXPECT_TRUE(Exchange(again, FlashBegin(0, 16)).data1() == serialsim::ERR_BAD_COMMAND);
    EXPECT_EQ(serialsim::STATE_ROM, Snapshot().state);
}

TEST(SerialSimLifetime, StoppingRemovesTheMappings) {
    // A simulator of its own, because stop() on the shared one would take the ports away from the
    // other tests.
    serialsim::SerialSim own;
    ASSERT_TRUE(own.start()) << own.lastError();
    std::string name;
    ASSERT_GE(own.createDeviceAuto(200, &name), 0) << own.lastError();
    {
        ComLine l;
        ASSERT_TRUE(l.Open(name, 115200));
    }
    own.stop();
    bool gone = false;
    // Tries for about 5 s, so the port may go away a little after stop() returns.
    for (int i = 0; i < 500 && !gone; ++i) {
        ComLine l;
        gone = !l.Open(name, 115200);
        if (!gone)
            Sleep(10);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
