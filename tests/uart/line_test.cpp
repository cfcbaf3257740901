// The serial line layer on real COM ports under Wine (a simulated device at the far end).
#include "simfixture.h"

#include "serialport.h"

#include <vector>

namespace {

// Fixture for tests on an open port. Each test keeps its handle in port, so TearDown can release
// it even when an ASSERT ends the test early.
class SerialLine : public SimTest {
protected:
    void TearDown() override
    {
        // Closing comes before the base class teardown. A test that closes the port itself must
        // set it back to INVALID_HANDLE_VALUE, or it would be closed twice.
        if (port != INVALID_HANDLE_VALUE) serial_close(port);
        SimTest::TearDown();
    }
    // What an earlier program may leave on the line: flow control, XON/XOFF in both
    // directions, NUL stripping, abort on error. Wine keeps it in the tty after closing.
    void DirtyLine()
    {
        // Opened with plain CreateFileW, not serial_open, so that nothing resets the line before
        // the unwanted settings go in.
        HANDLE dirty = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, dirty);
        DCB d = {};
        d.DCBlength = sizeof(d);
        ASSERT_TRUE(GetCommState(dirty, &d));
        d.fOutX = d.fInX = TRUE;
        d.fOutxCtsFlow = TRUE;
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
        d.fNull = TRUE;
        d.fAbortOnError = TRUE;
        SetCommState(dirty, &d);
        CloseHandle(dirty);
    }
    HANDLE port = INVALID_HANDLE_VALUE;
};

// The table fits ten times the whole milliseconds a 10-bit byte takes, with 10 as the lowest
// value: 2400 baud needs 4.17 ms and gives 40, 5000 needs 2 ms and gives 20, and 9600 and faster
// give 10.
TEST(SerialLineUnits, TimeOutUnit)
{
    struct Case {
        int baud;
        DWORD t;
    } cases[] = {{115200, 10}, {1024000, 10}, {1536000, 10}, {3000000, 10}, {5000, 20}, {2400, 40}, {9600, 10}};
    for (const Case& c : cases) EXPECT_EQ(c.t, serial_timeout_unit(c.baud)) << c.baud;
    // the write time-out follows the line's byte time, not 10 ms a byte
    EXPECT_LT(serial_write_timeout(3000000), 1100u);
    EXPECT_LT(serial_write_timeout(115200), 3000u);
    // The lower bound is 1000 ms plus the time for 10240 bytes of 10 bits: 102400000 / 115200 is
    // 888 in whole numbers, so the result must lie above 1888 and, by the line before, below 3000.
    EXPECT_GT(serial_write_timeout(115200), 1000u + 10240u * 10 * 1000 / 115200);
}

TEST_F(SerialLine, OpenAtEachSpeedSetsARawLineAndItsTimeOuts)
{
    for (int baud : {115200, 1024000, 1536000, 3000000}) {
        // Dirtied again in every round, because the previous round's serial_open left clean
        // settings that would let a missing reset go unnoticed.
        DirtyLine();

        port = serial_open(path, baud, 0, 0);
        ASSERT_NE(INVALID_HANDLE_VALUE, port) << baud;
        COMMTIMEOUTS to = {};
        ASSERT_TRUE(GetCommTimeouts(port, &to));
        EXPECT_EQ(10u, to.ReadIntervalTimeout) << baud;
        EXPECT_EQ(0u, to.ReadTotalTimeoutMultiplier) << baud;
        // With a multiplier of 0 the total read time-out is 1000 ms whatever count is asked for.
        EXPECT_EQ(1000u, to.ReadTotalTimeoutConstant) << baud;
        // The whole write allowance sits in the constant, so it does not grow with the number of
        // bytes in a call.
        EXPECT_EQ(0u, to.WriteTotalTimeoutMultiplier) << baud;
        EXPECT_EQ(serial_write_timeout(baud), to.WriteTotalTimeoutConstant) << baud;
        DCB now = {};
        now.DCBlength = sizeof(now);
        ASSERT_TRUE(GetCommState(port, &now));
        EXPECT_EQ(8, now.ByteSize);
        EXPECT_FALSE(now.fOutX);
        EXPECT_FALSE(now.fInX);
        EXPECT_FALSE(now.fOutxCtsFlow);
        EXPECT_NE(RTS_CONTROL_HANDSHAKE, static_cast<int>(now.fRtsControl));
        EXPECT_FALSE(now.fNull);
        EXPECT_FALSE(now.fAbortOnError);
        if (baud == 115200 || baud == 3000000) {
            EXPECT_EQ(static_cast<DWORD>(baud), now.BaudRate);
        }

        // After this call the read time-out depends on the count: a 64-byte read may take 10 * 64
        // + 100 = 740 ms in total.
        ASSERT_EQ(1, serial_set_timeouts(port, baud, 100));
        ASSERT_TRUE(GetCommTimeouts(port, &to));
        EXPECT_EQ(10u, to.ReadIntervalTimeout);
        EXPECT_EQ(10u, to.ReadTotalTimeoutMultiplier);
        EXPECT_EQ(100u, to.ReadTotalTimeoutConstant);
        serial_close(port);
        // Marks the port as closed, so TearDown leaves it alone if this was the last round.
        port = INVALID_HANDLE_VALUE;
    }
}

// Boards wire reset and boot mode to DTR and RTS, so the raw line keeps both as an earlier
// program left them and only turns their handshake modes (flow control) into "enable".
// (Wine reports DTR and RTS on a pseudo-terminal as enabled whatever was set, so this is
// checked on the device-control block itself.)
TEST(SerialLineUnits, RawLineKeepsDtrAndRtsButTheirHandshake)
{
    struct Case {
        DWORD dtrBefore, rtsBefore, dtrAfter, rtsAfter;
    } cases[] = {
        {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
        {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
        {DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE},
        {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE},
    };
    for (const Case& c : cases) {
        DCB d = {};
        d.DCBlength = sizeof(d);
        d.BaudRate = 115200;
        d.ByteSize = 8;
        d.fDtrControl = c.dtrBefore;
        d.fRtsControl = c.rtsBefore;
        d.fOutxCtsFlow = d.fOutxDsrFlow = d.fDsrSensitivity = TRUE;
        d.fOutX = d.fInX = d.fNull = d.fAbortOnError = d.fErrorChar = TRUE;
        serial_raw_line(&d);
        EXPECT_EQ(c.dtrAfter, d.fDtrControl) << "DTR found " << c.dtrBefore;
        EXPECT_EQ(c.rtsAfter, d.fRtsControl) << "RTS found " << c.rtsBefore;
        EXPECT_FALSE(d.fOutxCtsFlow || d.fOutxDsrFlow || d.fDsrSensitivity);
        EXPECT_FALSE(d.fOutX || d.fInX || d.fNull || d.fAbortOnError || d.fErrorChar);
        EXPECT_TRUE(d.fBinary);
        EXPECT_EQ(115200u, d.BaudRate);
    }
}

TEST_F(SerialLine, AllByteValuesBothWays)
{
    ASSERT_TRUE(sim->setRawMode(dev, true, 115200)) << sim->lastError();
    DirtyLine();
    port = serial_open(path, 115200, 0, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    std::vector<uint8_t> all;
    // The first round counts up and the second counts down, giving 512 bytes in which each value
    // appears twice.
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(round ? 255 - b : b));
    ASSERT_EQ(static_cast<int>(all.size()), serial_write(port, all.data(), static_cast<uint32_t>(all.size())));
    std::vector<uint8_t> back;
    // One byte more than is asked for, because serial_read writes a terminator behind the data.
    uint8_t buf[65];
    // idle counts empty reads in total and is not reset by data, so lost bytes end the loop after
    // five silent reads and the comparison below reports them.
    for (int idle = 0; back.size() < all.size() && idle < 5;) {
        int n = serial_read(port, buf, 64);
        ASSERT_GE(n, 0);
        if (n == 0) ++idle;
        back.insert(back.end(), buf, buf + n);
    }
    EXPECT_EQ(all, back) << "the echo came back intact, 0x11 and 0x13 included";
    std::vector<uint8_t> taken;
    // Checking what the device received tells the two directions apart: if this matches and the
    // echo does not, the bytes were lost on the way back.
    ASSERT_TRUE(sim->rawReceived(dev, &taken));
    EXPECT_EQ(all, taken);
}

TEST_F(SerialLine, ReadOfExactlyTheCountAndASilentLine)
{
    ASSERT_TRUE(sim->setRawMode(dev, false, 115200)) << sim->lastError();
    port = serial_open(path, 115200, 0, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_TRUE(sim->rawSend(dev, bytes));
    uint8_t buf[17];
    // Filled with a non-zero value so that a 0 in buf[16] can only have been written by
    // serial_read.
    memset(buf, 0xAA, sizeof(buf));
    int got = 0;
    while (got < 16) {
        // A read may return part of the data, so each one asks just for the rest. This also keeps
        // the terminator within the 17 bytes.
        int n = serial_read(port, buf + got, 16 - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(0, memcmp(buf, bytes.data(), 16));
    EXPECT_EQ(0, buf[16]) << "the terminator lands in the extra byte";
    // Shortens the wait on the silent line: the read of 16 gives up after 10 * 16 + 50 = 210 ms
    // instead of 1000.
    ASSERT_EQ(1, serial_set_timeouts(port, 115200, 50));
    EXPECT_EQ(0, serial_read(port, buf, 16)) << "silence is 0, not a failure";
}

TEST_F(SerialLine, FailedStateChangeKeepsTheSpeed)
{
    port = serial_open(path, 115200, 0, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    // The speed is new and valid but the stop-bit code is not, so a change applied in parts would
    // show up as 3000000 below.
    EXPECT_EQ(0, serial_set_state(port, 3000000, 9 /* no such stop-bit code */, 0));
    DCB now = {};
    now.DCBlength = sizeof(now);
    ASSERT_TRUE(GetCommState(port, &now));
    EXPECT_EQ(115200u, now.BaudRate);
    // The same speed with a valid code succeeds, which shows that the stop-bit code caused the
    // failure above.
    EXPECT_EQ(1, serial_set_state(port, 3000000, 0, 0));
    ASSERT_TRUE(GetCommState(port, &now));
    EXPECT_EQ(3000000u, now.BaudRate);
}

TEST_F(SerialLine, PortHeldElsewhere)
{
    port = serial_open(path, 115200, 0, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    // Cleared first and read straight after the open, so err belongs to the second serial_open and
    // to no other call.
    SetLastError(0);
    HANDLE second = serial_open(path, 115200, 0, 0);
    DWORD err = GetLastError();
    if (second != INVALID_HANDLE_VALUE) {
        // The fixture closes port only, so the second handle has to be released here before the
        // skip leaves the test.
        serial_close(second);
        // Windows refuses an unshared COM port that is already open; Wine 8 does not keep
        // COM ports exclusive (a second open succeeds, in this process or another).
        GTEST_SKIP() << "this system does not hold COM ports exclusively";
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), err);
}

TEST(SerialLineClosed, MissingPortAndUnopenedHandle)
{
    EXPECT_EQ(INVALID_HANDLE_VALUE, serial_open(L"\\\\.\\COM250", 115200, 0, 0));
    // the calls on a port that is not open fail with their failure values
    uint8_t b[2];
    // Reads and writes fail with -1 because 0 already means silence, while the two setters fail
    // with 0 and succeed with 1.
    EXPECT_EQ(-1, serial_read(INVALID_HANDLE_VALUE, b, 1));
    EXPECT_EQ(-1, serial_write(INVALID_HANDLE_VALUE, b, 1));
    EXPECT_EQ(0, serial_set_state(INVALID_HANDLE_VALUE, 115200, 0, 0));
    EXPECT_EQ(0, serial_set_timeouts(INVALID_HANDLE_VALUE, 115200, 100));
}

}  // namespace
