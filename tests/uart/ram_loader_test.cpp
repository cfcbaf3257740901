// RAM loader download on the scripted line: blocks, progress, counting rule, aborts.
#include "uartfixture.h"

#include "ram_loader.h"
#include "testutil.h"

using fakeline::Bytes;
using fakeline::Reply;
using fakeline::Request;

namespace {

// Fixture that writes images to a temporary directory and reads back the commands the scripted
// device was sent.
class RamLoader : public UartTest {
protected:
    std::string Image(const Bytes& bytes)
    {
        CString path = dir / L"flash_proxy.img";
        EXPECT_TRUE(testutil::WriteBytes(path, std::string(bytes.begin(), bytes.end())));
        // Converted to a narrow string because ram_loader_download_path takes a char path.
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

TEST_F(RamLoader, ThreeBlocksWithProgress)
{
    testutil::MakeDirs(dir / L"ramloader");
    Bytes img = Pattern(5000);
    ASSERT_TRUE(testutil::WriteBytes(dir / L"ramloader\\flash_proxy.img", std::string(img.begin(), img.end())));
    // ram_loader_download takes no path and looks for ramloader/flash_proxy.img below the current
    // directory, so the test has to run from the temporary one.
    testutil::ScopedCurrentDir cwd(dir.path());
    calls.Attach(s);
    ASSERT_EQ(0, ram_loader_download(s));
    // 0x08 synchronises, 0x05 announces the image, each 0x07 carries a block and 0x06 ends the
    // download. 5000 bytes make three blocks: 2048 + 2048 + 904.
    EXPECT_EQ((std::vector<uint8_t>{0x08, 0x05, 0x07, 0x07, 0x07, 0x06}), Commands());
    // The announcement holds the image length, the number of blocks, the block size and a 0.
    EXPECT_EQ(Le({5000, 3, 2048, 0}), reqs()[1].data);
    Bytes sent;
    for (int i = 0; i < 3; ++i) {
        // The first two requests are the sync and the announcement, so block i is request 2 + i.
        // Its data starts at byte 16, after a header with the length in word 0 and the block
        // number in word 1.
        const Request& r = reqs()[2 + i];
        EXPECT_EQ(static_cast<uint32_t>(i), r.Word(1));
        EXPECT_EQ(i < 2 ? 2048u : 904u, r.Word(0));
        sent.insert(sent.end(), r.data.begin() + 16, r.data.end());
    }
    EXPECT_EQ(img, sent);
    EXPECT_EQ(Le({0, 0}), reqs()[5].data);
    // Whole-number percentages after each block: 100 / 3 = 33, 200 / 3 = 66, 300 / 3 = 100.
    EXPECT_EQ((std::vector<int>{33, 66, 100}), calls.Percents());
    EXPECT_EQ(L"ramloader/flash_proxy.img", calls.progress[0].first);
    EXPECT_TRUE(calls.errors.empty()) << "the RAM download never reports errors itself";
    EXPECT_EQ(nullptr, s->ramReader.file);
    EXPECT_EQ(0, s->ramRetries);
}

TEST_F(RamLoader, RefusedAnswersCountToTheSeventh)
{
    struct Case {
        uint8_t com;
        size_t refusals;
        int want;
    } cases[] = {{0x08, 6, 0}, {0x08, 7, -1}, {0x05, 6, 0}, {0x05, 7, -1},
                 {0x07, 6, 0}, {0x07, 7, -1}, {0x06, 6, 0}, {0x06, 7, -1}};
    std::string path = Image(Pattern(2000));
    for (const Case& c : cases) {
        fakeline::Reset();
        // Set again after each fakeline::Reset, so the session uses the current fake handle.
        s->port = fakeline::Handle();
        size_t left = c.refusals;
        uint8_t com = c.com;
        // left is captured by reference so that the count goes down across calls; the next round
        // installs a new script before the old variable could be used again.
        dev().script = [&left, com](const Request& r, size_t) {
            if (r.com == com && left > 0) {
                --left;
                return Reply::Refused();
            }
            return Reply::Ok();
        };
        EXPECT_EQ(c.want, ram_loader_download_path(s, path.c_str())) << int(c.com) << " x" << c.refusals;
        // Both cases send the command seven times: six refusals and the accepted try, or seven
        // refusals with no eighth try.
        EXPECT_EQ(c.refusals + (c.want == 0 ? 1 : 0), dev().Count(c.com)) << int(c.com);
        EXPECT_EQ(0, s->ramRetries);
        // 0x06 is excluded because it is the refused command itself there and has been sent seven
        // times.
        if (c.want != 0 && c.com != 0x06) {
            EXPECT_EQ(0u, dev().Count(0x06)) << "no later step after giving up";
        }
    }
    EXPECT_TRUE(fakeline::Traced("END COMMAND FORMAT ERROR, SEND AGAIN\n"));
}

TEST_F(RamLoader, RefusalsOfOneStepDoNotCountAgainstTheNext)
{
    // 3000 bytes make two blocks, 2048 + 952.
    std::string path = Image(Pattern(3000));
    // six refusals at every step still succeed: each step starts counting from 0
    std::map<uint8_t, int> left{{0x08, 6}, {0x05, 6}, {0x07, 6}, {0x06, 6}};
    dev().script = [&left](const Request& r, size_t) {
        // All six 0x07 refusals fall on block 0; block 1 is accepted at its first try.
        if (left[r.com] > 0 && !(r.com == 0x07 && r.Word(1) == 1)) {
            --left[r.com];
            return Reply::Refused();
        }
        return Reply::Ok();
    };
    EXPECT_EQ(0, ram_loader_download_path(s, path.c_str()));
}

TEST_F(RamLoader, SilentAnswerEndsAtOnce)
{
    std::string path = Image(Pattern(5000));
    for (uint8_t com : {0x08, 0x05, 0x07, 0x06}) {
        fakeline::Reset();
        s->port = fakeline::Handle();
        dev().script = [com](const Request& r, size_t) { return r.com == com ? Reply::Silent() : Reply::Ok(); };
        EXPECT_EQ(-1, ram_loader_download_path(s, path.c_str())) << int(com);
        // Unlike a refusal, which is answered by a resend, a missing answer ends the download
        // after a single try.
        EXPECT_EQ(1u, dev().Count(com)) << "no resend after silence";
        EXPECT_EQ(com, reqs().back().com);
        EXPECT_EQ(nullptr, s->ramReader.file);
    }
    EXPECT_TRUE(fakeline::Traced("RECEIVE OVERTIME......\n"));
}

TEST_F(RamLoader, TimeOutLeavesTheRefusalCount)
{
    std::string path = Image(Pattern(100));
    // i is the number of the request, so the sync is refused three times and the fourth try gets
    // no answer.
    dev().script = [](const Request& r, size_t i) { return i < 3 ? Reply::Refused() : Reply::Silent(); };
    EXPECT_EQ(-1, ram_loader_download_path(s, path.c_str()));
    // Success and giving up after seven refusals both leave this at 0; a time-out keeps the
    // refusals counted so far.
    EXPECT_EQ(3, s->ramRetries);
    EXPECT_TRUE(fakeline::Traced("CONNECT OVERTIME......\n"));
    EXPECT_TRUE(fakeline::Traced("SYNC FORMAT ERROR, CONNECT AGAIN\n"));
    // the next call's sync step goes on counting from there: 4 more refusals give up
    fakeline::Reset();
    s->port = fakeline::Handle();
    dev().script = [](const Request&, size_t) { return Reply::Refused(); };
    EXPECT_EQ(-1, ram_loader_download_path(s, path.c_str()));
    // Three refusals carried over plus four new ones reach the limit of seven.
    EXPECT_EQ(4u, reqs().size());
}

TEST_F(RamLoader, AbortBeforeTheCallSendsNothing)
{
    std::string path = Image(Pattern(5000));
    // The download does not clear a stop that was requested before it began; it returns before the
    // first sync.
    uart_request_stop(s);
    EXPECT_EQ(-1, ram_loader_download_path(s, path.c_str()));
    EXPECT_TRUE(reqs().empty());
    EXPECT_EQ(nullptr, s->ramReader.file);
}

TEST_F(RamLoader, AbortBetweenBlocks)
{
    std::string path = Image(Pattern(5000));
    calls.Attach(s);
    // Replaces the callback set by Attach. It runs after the first block has been accepted, so the
    // stop takes effect before block 1 is sent.
    s->progressCallback = [](UART_SESSION* x, const CString*, int) { uart_request_stop(x); };
    EXPECT_EQ(-1, ram_loader_download_path(s, path.c_str()));
    EXPECT_EQ(0x07, reqs().back().com) << "nothing after the block that was being sent";
    EXPECT_EQ(1u, dev().Count(0x07));
}

TEST_F(RamLoader, EmptyAndMissingImages)
{
    calls.Attach(s);
    std::string path = Image({});
    EXPECT_EQ(0, ram_loader_download_path(s, path.c_str()));
    // An empty image is valid: it is announced with length 0 and 0 blocks, no 0x07 follows, and
    // the end command is still sent.
    EXPECT_EQ((std::vector<uint8_t>{0x08, 0x05, 0x06}), Commands());
    EXPECT_EQ(Le({0, 0, 2048, 0}), reqs()[1].data);
    EXPECT_TRUE(calls.progress.empty());

    // Cleared so that the check below sees just the requests of the second call.
    dev().requests.clear();
    std::string missing = std::string(CStringA(dir / L"none.img"));
    // A file that cannot be opened fails the call before even the sync is sent.
    EXPECT_EQ(-1, ram_loader_download_path(s, missing.c_str()));
    EXPECT_TRUE(reqs().empty());
}

}  // namespace
