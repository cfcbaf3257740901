// The run log's file sink: CR LF lines, whole lines from concurrent threads, a fresh file
// at every start, and the debugger echo.
#include "korvelfactorytooldlg.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Runs FileLogPrinter in a fixed log environment and compares exact bytes in the file and in the
// debug echo. The fixture installs the environment before a test and takes it and the printer away
// afterwards; the echo is collected in a shared vector under a lock. Tests either log through LogI
// and LogE with the printer installed, or call print directly.
std::vector<std::string> g_debug;
// The echo hook can run on several threads at once, as in the concurrent test, and an unguarded
// push_back would be a data race.
CRITICAL_SECTION g_debugLock;

// SYSTEMTIME has the day of the week as its third field, so the 0 is that and the time reads
// 2026-01-02 03:04:05 006.
const LogEnvironment kEnv = {
    [](SYSTEMTIME* now) { *now = SYSTEMTIME{2026, 1, 0, 2, 3, 4, 5, 6}; },
    []() -> DWORD { return 1; },
    []() -> DWORD { return 2; },
    [](const char* text) {
        EnterCriticalSection(&g_debugLock);
        g_debug.push_back(text);
        LeaveCriticalSection(&g_debugLock);
    },
};

class FileLogPrinterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeCriticalSection(&g_debugLock); }
    void SetUp() override
    {
        g_debug.clear();
        SetLogEnvironment(&kEnv);
    }
    void TearDown() override
    {
        SetLogPrinter(nullptr);
        SetLogEnvironment(nullptr);
    }
    testutil::TempDir dir;
};

}  // namespace

TEST_F(FileLogPrinterTest, LinesEndInCrLfAndEchoToDebugOutput)
{
    CStringA path(dir / L"run.log");
    {
        FileLogPrinter printer(path.str());
        ASSERT_TRUE(printer.isOpen());
        SetLogPrinter(&printer);
        LogI("t", 1, "one");
        LogE("t", 2, "two\n");
        // The printer has to be uninstalled before the scope destroys it, or the log would keep a
        // dangling pointer.
        SetLogPrinter(nullptr);
    }
    std::string file = testutil::ReadBytes(dir / L"run.log");
    std::string h1 = "[2026-01-02 03:04:05 006] [P0x00000001] [T0x00000002] I/t(line 1)";
    std::string h2 = "[2026-01-02 03:04:05 006] [P0x00000002] [T0x00000002] E/t(line 2)";
    h2.replace(h2.find("P0x00000002"), 11, "P0x00000001");
    // Headers are filled with blanks to 80 columns: h1 has 65 characters and gets 15, so messages
    // start at the same column.
    auto pad = [](const std::string& h) { return h + std::string(80 - h.size(), ' ') + " :"; };
    // The newline inside the second message is kept and the line end is added after it, hence the
    // two CR LF pairs.
    EXPECT_EQ(file, pad(h1) + "one\r\n" + pad(h2) + "two\r\n\r\n");
    ASSERT_EQ(g_debug.size(), 2u);
    EXPECT_EQ(g_debug[0], pad(h1) + "one\n");
}

TEST_F(FileLogPrinterTest, EachStartEmptiesTheFile)
{
    CString path = dir / L"run.log";
    ASSERT_TRUE(testutil::WriteBytes(path, "previous run\r\n"));
    {
        FileLogPrinter printer(CStringA(path).str());
        printer.print(0, "fresh");
    }
    EXPECT_EQ(testutil::ReadBytes(path), "fresh\r\n");
    // other programs can read the file while the printer has it open
    FileLogPrinter printer(CStringA(path).str());
    printer.print(0, "x");
    EXPECT_EQ(testutil::ReadBytes(path), "x\r\n");
}

TEST_F(FileLogPrinterTest, MissingFolderMeansDebugOutputOnly)
{
    FileLogPrinter printer(CStringA(dir / L"no_such_folder\\run.log").str());
    EXPECT_FALSE(printer.isOpen());
    printer.print(0, "line");
    ASSERT_EQ(g_debug.size(), 1u);
    EXPECT_EQ(g_debug[0], "line\n");
}

TEST_F(FileLogPrinterTest, ConcurrentLinesNeverMix)
{
    CString path = dir / L"run.log";
    const int kThreads = 8, kLines = 400;
    {
        FileLogPrinter printer(CStringA(path).str());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&printer, t] {
                // Thread 0 writes 300 times 'a', thread 7 writes 307 times 'h'. Length and letter
                // both identify the writer, so a torn or merged line cannot match.
                std::string line(300 + t, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) printer.print(0, line);
            });
        }
        for (auto& th : threads) th.join();
    }
    std::string file = testutil::ReadBytes(path);
    std::vector<int> counts(kThreads, 0);
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = file.substr(pos, end - pos);
        ASSERT_FALSE(line.empty());
        int t = line[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(line, std::string(300 + t, line[0]));
        ++counts[t];
        pos = end + 2;
    }
    // Whole lines alone are not enough: a dropped line would show up here as a count below 400.
    for (int c : counts) EXPECT_EQ(c, kLines);
}
