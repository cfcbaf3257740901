// Handshake, line speed and flash downloads on the scripted line.
#include "uartfixture.h"

#include "flash_loader.h"
#include "testutil.h"

#include "mbedtls/md5.h"

using fakeline::Bytes;
using fakeline::Reply;
using fakeline::Request;

namespace {

Bytes Md5(const Bytes& data)
{
    Bytes d(16);
    mbedtls_md5_ret(data.data(), data.size(), d.data());
    return d;
}

// Gives the suites below a temporary directory for image files and a recorder for the session's
// callbacks. A test must attach calls itself before it can expect progress or errors in it.
class FlashLoader : public UartTest {
protected:
    // Writes an image into the test's directory and returns its path as the narrow string the
    // download call takes. Two images used in one test need different names, or the second takes
    // the place of the first.
    std::string File(const Bytes& bytes, const wchar_t* name = L"image.bin")
    {
        CString path = dir / name;
        EXPECT_TRUE(testutil::WriteBytes(path, std::string(bytes.begin(), bytes.end())));
        return std::string(CStringA(path));
    }
    std::vector<uint8_t> Commands()
    {
        std::vector<uint8_t> c;
        for (auto& r : reqs()) c.push_back(r.com);
        return c;
    }
    testutil::TempDir dir;
    Calls calls;
};

// The alias gives these tests a suite name of their own while they share the fixture; the same is
// done for the two suites further down.
typedef FlashLoader Handshake;

TEST_F(Handshake, FindsTheLoaderAtItsSpeed)
{
    dev().listenBaud = 1536000;
    ASSERT_EQ(0, flash_loader_handshake(s));
    std::vector<uint32_t> at;
    for (auto& r : reqs()) at.push_back(r.baud);
    // One request goes out per speed, and the search ends at the first speed that answers, so the
    // fourth speed is not tried here.
    EXPECT_EQ((std::vector<uint32_t>{115200, 1024000, 1536000}), at);
    EXPECT_EQ(1536000u, s->baud);
    // The search shortens the read constant to 100 so that silent speeds cost little, then puts
    // 1000 back for the requests that follow.
    EXPECT_EQ((std::vector<uint32_t>{100, 1000}), dev().readConstants);
    EXPECT_EQ(1000u, s->readConstant);
}

TEST_F(Handshake, NoAnswerAtAnySpeed)
{
    dev().listenBaud = 9600;
    EXPECT_EQ(-1, flash_loader_handshake(s));
    // Seven passes over four speeds make 28 requests. The port is left at the last speed tried,
    // 3000000, and the retry count is back at 0 despite the failure.
    EXPECT_EQ(28u, reqs().size());
    EXPECT_TRUE(fakeline::Traced("HANDSHAKE ERROR\n"));
    EXPECT_EQ(0, s->flashRetries);
    EXPECT_EQ(3000000u, s->baud);
    EXPECT_EQ(1000u, dev().readConstants.back());
}

TEST_F(Handshake, FailedPassesCountAgainstTheSpeedChange)
{
    // three silent passes, then the loader answers; the speed change then gives up at its
    // 4th counted failure
    dev().script = [](const Request& r, size_t i) {
        // Indexes 0 to 11 are three passes of four speeds. Request 12 opens the fourth pass at
        // 115200 and is the first to be answered.
        if (r.com == 0x08) return i >= 12 ? Reply::Ok() : Reply::Silent();
        return Reply::Silent();
    };
    calls.Attach(s);
    ASSERT_EQ(0, flash_loader_handshake(s));
    EXPECT_EQ(3, s->flashRetries);
    EXPECT_EQ(115200u, s->baud);
    size_t before = reqs().size();
    EXPECT_EQ(-1, flash_loader_change_baudrate(s, 3000000));
    // The three failed passes are still counted, so four more failures reach the limit of seven: 3
    // + 4 = 7.
    EXPECT_EQ(4u, reqs().size() - before);
    ASSERT_EQ(1u, calls.errors.size());
    EXPECT_EQ(-1, calls.errors[0].first);
    EXPECT_EQ(L"RECEIVE OVERTIME......", calls.errors[0].second);
}

TEST_F(Handshake, AbortBeforeEachSpeed)
{
    // The stop is requested before the handshake starts and must still hold once it runs; a
    // handshake that cleared it on entry would send requests here.
    uart_request_stop(s);
    EXPECT_EQ(-1, flash_loader_handshake(s));
    EXPECT_TRUE(reqs().empty());
}

typedef FlashLoader SpeedChange;

TEST_F(SpeedChange, AcceptedMovesThePort)
{
    s->baud = 1024000;
    ASSERT_EQ(0, flash_loader_change_baudrate(s, 3000000));
    // The request carries the new speed first and the current one second, which is why the test
    // sets s->baud to a value other than the default.
    EXPECT_EQ(Le({3000000, 1024000}), reqs()[0].data);
    EXPECT_EQ(3000000u, s->baud);
    EXPECT_EQ(3000000u, dev().speeds.back());
}

TEST_F(SpeedChange, GivesUpAtTheSeventhFailureWithItsKind)
{
    struct Case {
        bool mixed;  // time-outs and refusals alternate before the 7th
        Reply last;
        int want;
    } cases[] = {{false, Reply::Silent(), -1}, {true, Reply::Silent(), -1}, {true, Reply::Refused(), -2}};
    for (const Case& c : cases) {
        // Each case starts on a new device, so the port, speed and retry count that the session
        // keeps are set back by hand to match it.
        fakeline::Reset();
        s->port = fakeline::Handle();
        s->baud = 115200;
        s->flashRetries = 0;
        Calls local;
        local.Attach(s);
        // The script takes copies, because it is stored in the device and must not refer to this
        // iteration's variables.
        Reply last = c.last;
        bool mixed = c.mixed;
        // time-outs and refusals count together; the 7th decides the code
        dev().script = [last, mixed](const Request&, size_t i) {
            // Index 6 is the seventh request. In the mixed cases the six before it go silent,
            // refused, silent, refused, silent, refused, so both kinds must add to one count to
            // stop at seven.
            return i == 6 ? last : (mixed && i % 2 ? Reply::Refused() : Reply::Silent());
        };
        EXPECT_EQ(c.want, flash_loader_change_baudrate(s, 3000000));
        EXPECT_EQ(7u, reqs().size());
        ASSERT_EQ(1u, local.errors.size());
        EXPECT_EQ(c.want, local.errors[0].first);
        if (c.want == -1) {
            EXPECT_EQ(L"RECEIVE OVERTIME......", local.errors[0].second);
        } else {
            EXPECT_FALSE(local.errors[0].second.empty());
        }
        EXPECT_EQ(115200u, s->baud) << "the port stays at the old speed";
        // The port may move only after the device accepts; changing it earlier would leave the two
        // ends at different speeds after a failure.
        EXPECT_TRUE(dev().speeds.empty());
        EXPECT_EQ(0, s->flashRetries);
    }
}

typedef FlashLoader FlashWrite;

TEST_F(FlashWrite, WindowEdges)
{
    std::string small = File(Pattern(16));
    std::string big = File(Pattern(0x1000), L"4k.bin");
    // The window runs from 0x80000000 up to but not including 0x80800000. The 4096-byte image
    // placed at the end minus 0x1000 ends exactly on the limit and passes; one byte higher it is
    // refused.
    struct Case {
        const char* name;
        uint32_t address;
        const std::string* path;
        int want;
    } cases[] = {
        {"window start", 0x80000000u, &small, 0},
        {"default SN address", 0x80000000u + 0x7FF004u, &small, 0},
        {"last 4 KiB", 0x80800000u - 0x1000u, &big, 0},
        {"runs past the end", 0x80800000u - 0xFFFu, &big, -1},
        {"window end", 0x80800000u, &small, -1},
        {"below the window", 0x7FFFFFFFu, &small, -1},
        {"RAM window", 0xE0000000u, &small, -1},
        {"zero", 0, &small, -1},
    };
    for (const Case& c : cases) {
        // Clearing the list makes reqs()[0] the first request of this case, and leaves it empty
        // when the address is refused.
        dev().requests.clear();
        calls = Calls();
        calls.Attach(s);
        EXPECT_EQ(c.want, flash_loader_download_file(s, c.path->c_str(), c.address, 2, 1)) << c.name;
        // A bad address is refused before anything is sent, and by return value alone: the error
        // callback stays quiet.
        if (c.want != 0) {
            EXPECT_TRUE(reqs().empty()) << c.name;
            EXPECT_TRUE(calls.errors.empty()) << c.name;
        } else {
            // The first request holds the offset into the window, not the address: 0x807FF004 is
            // sent as 0x7FF004.
            EXPECT_EQ(c.address - 0x80000000u, reqs()[0].Word(3)) << c.name;
        }
        EXPECT_EQ(nullptr, s->imageReader.file);
    }
    // a buffer follows the same window rule
    Bytes sn = {'S', 'N', '1'};
    // Three bytes starting two below the end run one byte over; starting three below they just
    // fit.
    EXPECT_EQ(-1, flash_loader_download_buffer(s, sn.data(), 3, 0x80800000u - 2, 2, 1, nullptr));
    EXPECT_EQ(0, flash_loader_download_buffer(s, sn.data(), 3, 0x80800000u - 3, 2, 1, nullptr));
}

TEST_F(FlashWrite, TenThousandByteImage)
{
    Bytes img = Pattern(10000, 3);
    std::string path = File(img);
    calls.Attach(s);
    ASSERT_EQ(0, flash_loader_download_file(s, path.c_str(), 0x80010000u, 2, 1));
    EXPECT_EQ((std::vector<uint8_t>{0x02, 0x03, 0x03, 0x03, 0x13, 0x04}), Commands());
    // The words are the image size, the block count, the block size and the offset. 10000 bytes
    // need three blocks: 4096 + 4096 + 1808.
    EXPECT_EQ(Le({10000, 3, 4096, 0x10000}), reqs()[0].data);
    uint32_t sizes[] = {4096, 4096, 1808};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sizes[i], reqs()[1 + i].Word(0));
        EXPECT_EQ(static_cast<uint32_t>(i), reqs()[1 + i].Word(1));
    }
    // Unlike the begin request, the digest request names the full address, not the offset into the
    // window.
    EXPECT_EQ(Le({0x80010000u, 10000, 0, 0}), reqs()[4].data);
    EXPECT_EQ(Le({2}), reqs()[5].data);
    // Progress counts blocks, not bytes: one of three is 33 and two of three are 66. Counted in
    // bytes, the first two steps would be 40 and 81.
    EXPECT_EQ((std::vector<int>{33, 66, 100}), calls.Percents());
    EXPECT_EQ(std::wstring(CString(path.c_str())), calls.progress[0].first);
    // The fake hashes the payloads it received, so a match also shows that the blocks carried the
    // right bytes in the right order.
    EXPECT_EQ(Md5(img), Bytes(s->deviceMd5, s->deviceMd5 + 16));
    // the digest step runs with the long read constant and restores the usual one
    EXPECT_EQ((std::vector<uint32_t>{10000, 1000}), dev().readConstants);
    EXPECT_EQ(nullptr, s->imageReader.file);
}

TEST_F(FlashWrite, BufferAndEmptyImage)
{
    Bytes data = Pattern(5000, 9);
    CString name(L"SN=ABC");
    calls.Attach(s);
    // The 5000 bytes split into 4096 and 904. The name passed in is what the progress callback
    // reports, where a file download reports its path.
    ASSERT_EQ(0, flash_loader_download_buffer(s, data.data(), 5000, 0x807FF004u - 0x1000u, 2, 1, &name));
    EXPECT_EQ(4096u, reqs()[1].Word(0));
    EXPECT_EQ(904u, reqs()[2].Word(0));
    EXPECT_EQ(Md5(data), Bytes(s->deviceMd5, s->deviceMd5 + 16));
    EXPECT_EQ(L"SN=ABC", calls.progress.back().first);
    EXPECT_EQ(100, calls.progress.back().second);

    dev().requests.clear();
    std::string empty = File({}, L"empty.bin");
    ASSERT_EQ(0, flash_loader_download_file(s, empty.c_str(), 0x80000000u, 2, 1));
    // With no data there are no block requests, yet begin, digest and end are still sent. The
    // begin request makes the fake drop the 5000 bytes from before, so its digest is that of empty
    // input.
    EXPECT_EQ((std::vector<uint8_t>{0x02, 0x13, 0x04}), Commands());
    EXPECT_EQ(0u, reqs()[0].Word(1));
    EXPECT_EQ(Md5({}), Bytes(s->deviceMd5, s->deviceMd5 + 16));

    dev().requests.clear();
    ASSERT_EQ(0, flash_loader_download_file(s, empty.c_str(), 0x80000000u, 2, 0));
    EXPECT_EQ((std::vector<uint8_t>{0x02, 0x04}), Commands()) << "no digest step without md5";
}

TEST_F(FlashWrite, DigestWrongInItsLastByte)
{
    std::string path = File(Pattern(5000));
    calls.Attach(s);
    dev().script = [](const Request& r, size_t) {
        Reply ok = Reply::Ok();
        if (r.com == 0x13) {
            // The correct digest is fetched from the model and one bit of its last byte is
            // flipped, so a comparison that stops short of all 16 bytes would pass it.
            ok.extra = fakeline::Dev().Model(r).extra;
            ok.extra[15] ^= 1;
        }
        return ok;
    };
    EXPECT_EQ(-5, flash_loader_download_file(s, path.c_str(), 0x80000000u, 2, 1));
    // A mismatch in a well-formed answer is final. It does not go through the resend path that
    // silence and refusals take.
    EXPECT_EQ(0x13, reqs().back().com) << "no FLASH_END after a wrong digest";
    EXPECT_EQ(1u, dev().Count(0x13)) << "no retry";
    ASSERT_EQ(1u, calls.errors.size());
    EXPECT_EQ(-5, calls.errors[0].first);
    EXPECT_EQ(L"MD5 CHECK ERROR", calls.errors[0].second);
    EXPECT_TRUE(fakeline::Traced("MD5 CHECK ERROR\n"));
}

TEST_F(FlashWrite, DigestFailuresCountAgainstTheEndStep)
{
    std::string path = File(Pattern(100));
    calls.Attach(s);
    // Three refused digest requests and a fourth that succeeds leave the count at 3. The end step
    // then has four failures left before it reaches seven, so both commands are seen four times.
    size_t md5Refusals = 3;
    dev().script = [&](const Request& r, size_t) {
        if (r.com == 0x13 && md5Refusals > 0) {
            --md5Refusals;
            return Reply::Refused();
        }
        if (r.com == 0x04) return Reply::Refused();
        return Reply::Ok();
    };
    EXPECT_EQ(-2, flash_loader_download_file(s, path.c_str(), 0x80000000u, 2, 1));
    EXPECT_EQ(4u, dev().Count(0x13));
    EXPECT_EQ(4u, dev().Count(0x04));
    ASSERT_EQ(1u, calls.errors.size());
    EXPECT_EQ(L"END COMMAND FORMAT ERROR", calls.errors[0].second);
}

TEST_F(FlashWrite, EachStepGivesUpWithItsCodeAndText)
{
    std::string path = File(Pattern(5000));
    // The callback text and the trace line are listed apart because they can differ: a silent
    // digest step reports RECEIVE OVERTIME to the callback but traces CONNECT OVERTIME.
    struct Case {
        uint8_t com;
        bool silent;
        int code;
        const wchar_t* text;
        const char* trace;
    } cases[] = {
        {0x02, true, -1, L"RECEIVE OVERTIME......", "RECEIVE OVERTIME......\n"},
        {0x02, false, -2, L"BEGIN COMMAND FORMAT ERROR", "BEGIN COMMAND FORMAT ERROR, SEND AGAIN\n"},
        {0x03, true, -1, L"RECEIVE OVERTIME......", "RECEIVE OVERTIME......\n"},
        {0x03, false, -2, L"DATA COMMAND FORMAT ERROR", "DATA COMMAND FORMAT ERROR, SEND AGAIN\n"},
        {0x13, true, -1, L"RECEIVE OVERTIME......", "CONNECT OVERTIME......\n"},
        {0x13, false, -2, L"MD5 FORMAT ERROR", "MD5 FORMAT ERROR, CONNECT AGAIN\n"},
        {0x04, true, -1, L"RECEIVE OVERTIME......", "RECEIVE OVERTIME......\n"},
        {0x04, false, -2, L"END COMMAND FORMAT ERROR", "END COMMAND FORMAT ERROR, SEND AGAIN\n"},
    };
    for (const Case& c : cases) {
        fakeline::Reset();
        s->port = fakeline::Handle();
        Calls local;
        local.Attach(s);
        uint8_t com = c.com;
        bool silent = c.silent;
        dev().script = [com, silent](const Request& r, size_t) {
            // Every step but the one under test succeeds, so the download gets as far as that step
            // with no failures counted and all seven tries belong to it.
            if (r.com != com) return Reply::Ok();
            return silent ? Reply::Silent() : Reply::Refused();
        };
        EXPECT_EQ(c.code, flash_loader_download_file(s, path.c_str(), 0x80000000u, 2, 1)) << int(com);
        EXPECT_EQ(7u, dev().Count(com)) << int(com);
        EXPECT_EQ(com, reqs().back().com) << "nothing after giving up";
        ASSERT_EQ(1u, local.errors.size());
        EXPECT_EQ(c.code, local.errors[0].first);
        EXPECT_EQ(c.text, local.errors[0].second);
        EXPECT_TRUE(fakeline::Traced(c.trace)) << c.trace;
        // The count is cleared on giving up, so the next operation on this session starts with its
        // full number of tries.
        EXPECT_EQ(0, s->flashRetries);
        EXPECT_EQ(nullptr, s->imageReader.file) << "closed before the callback";
    }
}

// The digest step waits longer for its answer; every way out of it puts the ordinary read
// constant back, so the requests that follow never wait 10 s each.
TEST_F(FlashWrite, DigestStepPutsTheOrdinaryReadConstantBackOnEveryWayOut)
{
    std::string path = File(Pattern(5000));
    enum Way { kAccepted, kSilent, kRefused, kAbort };
    struct Case {
        const char* name;
        Way way;
        int want;
    } cases[] = {
        {"accepted", kAccepted, 0},
        {"silent to the 7th try", kSilent, -1},
        {"refused to the 7th try", kRefused, -2},
        {"stopped while it waits", kAbort, -1},
    };
    for (const Case& c : cases) {
        // The device is replaced before the session is reopened, because opening the port acts on
        // the current device. A new session also keeps retries or a stop request from reaching the
        // next case.
        fakeline::Reset();
        uart_destroy_session(s);
        s = uart_create_session();
        uart_open_port(s, L"COM7");
        UART_SESSION* session = s;
        Way way = c.way;
        dev().script = [session, way](const Request& r, size_t) {
            if (r.com != 0x13 || way == kAccepted) return Reply::Ok();
            // The stop is raised while the request is being written, so it is already pending when
            // the wait for the answer begins.
            if (way == kAbort) uart_request_stop(session);
            return way == kRefused ? Reply::Refused() : Reply::Silent();
        };
        EXPECT_EQ(c.want, flash_loader_download_file(s, path.c_str(), 0x80000000u, 2, 1)) << c.name;
        // The fake notes the read constant as each request is written, so the long one has to be
        // in force before the digest request goes out, on resends too.
        for (auto& r : reqs())
            if (r.com == 0x13) EXPECT_EQ(UART_MD5_READ_CONSTANT, r.readConstant) << c.name;
        // Both copies are checked: the value last set on the line and the one the session
        // remembers. If they drifted apart, the session would misjudge its own waits.
        EXPECT_EQ(UART_READ_CONSTANT, dev().readConstant) << c.name;
        EXPECT_EQ(UART_READ_CONSTANT, s->readConstant) << c.name;
    }
}

TEST_F(FlashWrite, ResentBlockKeepsItsSequenceAndCarriesTheMarker)
{
    Bytes img = Pattern(9000);
    std::string path = File(img);
    dev().script = [](const Request& r, size_t) {
        static int n = 0;
        // The counter moves only for block 1, so its first two sends go unanswered and the third
        // is accepted. The 9000 bytes make three blocks, which leaves block 2 to show that the
        // sequence goes on normally.
        if (r.com == 0x03 && r.Word(1) == 1 && n++ < 2) return Reply::Silent();
        return Reply::Ok();
    };
    ASSERT_EQ(0, flash_loader_download_file(s, path.c_str(), 0x80000000u, 2, 1));
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (auto& r : reqs())
        if (r.com == 0x03) seen.emplace_back(r.Word(1), r.Word(2));
    // Word 2 is 0 on a first send and 0x55555555 on a resend, while word 1 stays at 1. Block 2 is
    // back to 0, so the marker does not stick.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{
                  {0, 0}, {1, 0}, {1, 0x55555555}, {1, 0x55555555}, {2, 0}}),
              seen);
}

TEST_F(FlashWrite, AbortWhileABlockIsResent)
{
    std::string path = File(Pattern(9000));
    calls.Attach(s);
    UART_SESSION* session = s;
    dev().script = [session](const Request& r, size_t) {
        if (r.com == 0x03 && r.Word(1) == 1) {
            uart_request_stop(session);  // the stop arrives while block 1 goes unanswered
            return Reply::Silent();
        }
        return Reply::Ok();
    };
    EXPECT_EQ(-1, flash_loader_download_file(s, path.c_str(), 0x80000000u, 2, 1));
    EXPECT_EQ(1u, reqs().back().Word(1));
    // One request for block 0 and one for block 1: the stop wins over the resend that silence
    // would otherwise cause.
    EXPECT_EQ(2u, dev().Count(0x03)) << "no further request after the stop";
    // A stop returns -1 just as a time-out does; the missing error callback is what tells the two
    // apart.
    EXPECT_TRUE(calls.errors.empty());
    EXPECT_EQ(nullptr, s->imageReader.file);
}

TEST_F(FlashWrite, RamWindowSendsNothing)
{
    // The test never creates this file, so the result of 0 does not depend on an image being
    // there.
    EXPECT_EQ(0, flash_loader_download_ram(s, "whatever.bin", 0x60000000u, 2));
    EXPECT_TRUE(reqs().empty());
}

}  // namespace
