// Session defaults and lifetime, and the image-file reader's block rules.
#include "uartfixture.h"

#include "testutil.h"
#include "uarttrace.h"

#include <stdio.h>

namespace {

TEST(Session, FreshSessionDefaults)
{
    UART_SESSION* s = uart_create_session();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(115200u, s->baud);
    EXPECT_EQ(0u, s->stopBits);
    EXPECT_EQ(0u, s->parity);
    // The packet pointer starts at the session's own buffer, not at null.
    EXPECT_EQ(s->txBuffer, s->txPacket);
    EXPECT_EQ(nullptr, s->port);
    EXPECT_EQ(0u, uart_is_stopped(s));
    EXPECT_EQ(SLIP_IDLE, s->slipDecoder.state);
    EXPECT_EQ(0, s->slipDecoder.pos);
    EXPECT_EQ(0, s->resendFlag);
    EXPECT_EQ(nullptr, s->progressCallback);
    EXPECT_EQ(nullptr, s->imageReader.file);
    uart_request_stop(s);
    EXPECT_EQ(1u, uart_is_stopped(s));
    uart_destroy_session(s);
    // A null session counts as stopped, so a loop that polls the flag ends; destroying null is
    // accepted too.
    EXPECT_EQ(1u, uart_is_stopped(nullptr));
    uart_destroy_session(nullptr);
}

TEST(Session, PortThatDidNotOpen)
{
    fakeline::Reset();
    UART_SESSION* s = uart_create_session();
    // the path buffer holds "\\.\" and 95 characters
    uart_open_port(s, std::wstring(96, L'A').c_str());
    // A refused name leaves INVALID_HANDLE_VALUE, unlike the null port of a fresh session, and a
    // command on it fails with -1.
    EXPECT_EQ(INVALID_HANDLE_VALUE, s->port);
    EXPECT_EQ(-1, uart_send_sync_command(s));
    uart_destroy_session(s);  // closes nothing, frees the session
    UART_SESSION* t = uart_create_session();
    // One character shorter than the refused name: with the four-character prefix it makes 99 and
    // just fits.
    uart_open_port(t, std::wstring(95, L'A').c_str());
    EXPECT_EQ(fakeline::Handle(), t->port);
    uart_destroy_session(t);
}

// The reader is zeroed before each test, so TearDown can close it even when a test never opened it
// or the open failed.
class FileReader : public ::testing::Test {
protected:
    void SetUp() override { memset(&r, 0, sizeof(r)); }
    void TearDown() override { file_reader_close(&r); }
    std::string Make(const char* name, const std::vector<uint8_t>& bytes)
    {
        CString path = dir / CString(name);
        EXPECT_TRUE(testutil::WriteBytes(path, std::string(bytes.begin(), bytes.end())));
        return std::string(CStringA(path));
    }
    testutil::TempDir dir;
    FILE_READER r;
};

TEST_F(FileReader, BlocksOfAWholeFile)
{
    std::vector<uint8_t> data = Pattern(10000);
    std::string path = Make("img.bin", data);
    ASSERT_TRUE(file_reader_open(&r, path.c_str()));
    EXPECT_EQ(10000u, file_reader_size(&r));
    std::vector<uint8_t> got;
    std::vector<uint32_t> sizes;
    for (;;) {
        // count goes in as the size wanted and comes back as the size read. It must be set again
        // on each pass, or the pass after a short block would ask for too little.
        uint32_t count = 4096;
        const uint8_t* p = static_cast<const uint8_t*>(file_reader_read(&r, &count));
        // The end of the file is a non-null pointer with a count of 0; null is kept for a failed
        // read.
        ASSERT_NE(nullptr, p);
        if (count == 0) break;
        sizes.push_back(count);
        // Copied before the next read, because the pointer belongs to the reader.
        got.insert(got.end(), p, p + count);
    }
    // 10000 = 4096 + 4096 + 1808, so only the last block is short.
    EXPECT_EQ((std::vector<uint32_t>{4096, 4096, 1808}), sizes);
    EXPECT_EQ(data, got);
}

TEST_F(FileReader, CountLargerThanTheFile)
{
    std::string path = Make("small.bin", Pattern(300));
    ASSERT_TRUE(file_reader_open(&r, path.c_str()));
    uint32_t count = 100000;
    ASSERT_NE(nullptr, file_reader_read(&r, &count));
    EXPECT_EQ(300u, count);
    count = 100000;
    file_reader_read(&r, &count);
    EXPECT_EQ(0u, count);
}

TEST_F(FileReader, EmptyFileOpensWithNoBlocks)
{
    std::string path = Make("empty.bin", {});
    ASSERT_TRUE(file_reader_open(&r, path.c_str()));
    EXPECT_EQ(0u, file_reader_size(&r));
    uint32_t count = 4096;
    file_reader_read(&r, &count);
    EXPECT_EQ(0u, count);
}

TEST_F(FileReader, MissingFileLeavesTheReaderClosed)
{
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    EXPECT_FALSE(file_reader_open(&r, std::string(CStringA(dir / L"none.bin")).c_str()));
    EXPECT_EQ(nullptr, r.file);
    EXPECT_EQ(nullptr, r.buffer);
    EXPECT_FALSE(file_reader_open(&r, nullptr));
    file_reader_close(&r);
    file_reader_close(&r);  // twice is harmless
}

TEST_F(FileReader, ShortReadBeforeTheEndFails)
{
    // The file shrinks under the open reader: the block that cannot be read whole is a
    // fault, not a shorter last block.
    std::string path = Make("shrinks.bin", Pattern(10000));
    ASSERT_TRUE(file_reader_open(&r, path.c_str()));
    uint32_t count = 4096;
    ASSERT_NE(nullptr, file_reader_read(&r, &count));
    // The reader still has the file open, so the share flags must admit its access or this open
    // would fail.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // The first read took 4096 bytes, so only 904 remain on disk where the reader, opened at 10000
    // bytes, expects another full block.
    LONG keep = 5000;
    SetFilePointer(h, keep, nullptr, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);
    count = 4096;
    EXPECT_EQ(nullptr, file_reader_read(&r, &count));
    EXPECT_LT(count, 4096u);
}

// Trace lines name their source file and line and read the project's one format dialect
// (C99 for narrow formats, %s a wide text in wide ones); wide texts reach the debugger in
// the ANSI code page.
TEST(Trace, LinesNameTheirSourceAndReadTheProjectsFormats)
{
    fakeline::Reset();
    // The first value does not fit in 32 bits, so a format that read %lld as a 32-bit number would
    // print something else.
    UART_TRACE("%lld %zu %hhu %s\n", -5000000000LL, sizeof(uint32_t), static_cast<unsigned char>(44), "end");
    uart_trace_wide(__FILE__, 7, L"%s=%d, %S\n", L"\u7aef\u53e3", 3, "narrow");
    std::vector<std::string> t = fakeline::Traces();
    ASSERT_EQ(2u, t.size());
    // A find result of 0 means the line begins with this text: the bare file name, without the
    // directories __FILE__ may carry.
    EXPECT_EQ(0u, t[0].find("[session_test.cpp:")) << t[0];
    EXPECT_NE(std::string::npos, t[0].find("] -5000000000 4 44 end\n")) << t[0];
    // The expected text passes through the same code page, so the check also holds where that page
    // lacks these two characters.
    EXPECT_EQ("[session_test.cpp:7] " + WideToMultiByte(CP_ACP, L"\u7aef\u53e3=3, narrow\n"), t[1]);
}

}  // namespace
