// The run log's line layout, byte for byte, with a fixed clock and fixed ids.
#include "logutil.h"

#include "logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The clock and the debug sink go through globals because the lambdas in kFixed capture nothing.
// SetUp resets both before each test, so no line or time carries over.
SYSTEMTIME g_now;
std::vector<std::string> g_debug;

const LogEnvironment kFixed = {
    [](SYSTEMTIME* now) { *now = g_now; },
    []() -> DWORD { return 0x1a2b; },
    []() -> DWORD { return 0xc0ffee; },
    [](const char* text) { g_debug.push_back(text); },
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The third field of SYSTEMTIME is the day of the week, so the 5 after the month means
        // Friday and 18 is the day.
        g_now = SYSTEMTIME{2026, 12, 5, 18, 14, 5, 37, 42};
        g_debug.clear();
        SetLogEnvironment(&kFixed);
    }
    void TearDown() override { SetLogEnvironment(nullptr); }
    std::string Header(const std::string& body)
    {
        // The body may have at most 80 characters: the subtraction is unsigned, so a longer one
        // would wrap to a huge count and the string constructor would throw. The result is 82
        // characters long.
        return body + std::string(80 - body.size(), ' ') + " :";
    }
    testutil::LogCapture capture;
};

}  // namespace

TEST_F(LogTest, LineLayoutByteForByte)
{
    LogI("BurnAgent", 123, "burn %s at 0x%lx", "flashboot.bin", 0x10000L);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].first, 0);
    // hour, minutes, seconds in that order; the milliseconds of the same reading
    EXPECT_EQ(capture.Lines()[0].second,
              Header("[2026-12-18 14:05:37 042] [P0x00001a2b] [T0x00c0ffee] I/BurnAgent(line 123)") +
                  "burn flashboot.bin at 0x10000");
}

TEST_F(LogTest, LevelsAndLetters)
{
    LogD("t", 1, "d");
    LogE("t", 2, "e");
    ASSERT_EQ(capture.Lines().size(), 2u);
    EXPECT_EQ(capture.Lines()[0].first, 1);
    EXPECT_NE(capture.Lines()[0].second.find("] D/t(line 1)"), std::string::npos);
    EXPECT_EQ(capture.Lines()[1].first, 3);
    EXPECT_NE(capture.Lines()[1].second.find("] E/t(line 2)"), std::string::npos);
    // Levels are looked up directly here, including 4 and -1 just outside the range, which must
    // give an empty string.
    EXPECT_STREQ(LogLevelLetter(2), "W");
    EXPECT_STREQ(LogLevelLetter(4), "");
    EXPECT_STREQ(LogLevelLetter(-1), "");
}

TEST_F(LogTest, TagIsCutToTwelveCharacters)
{
    LogI("korvel_device", 7, "x");
    // The tag has 13 characters, so just the final "e" is lost.
    EXPECT_NE(capture.Lines()[0].second.find("I/korvel_devic(line 7)"), std::string::npos);
    EXPECT_EQ(capture.Lines()[0].second.find("korvel_device"), std::string::npos);
}

TEST_F(LogTest, HeaderPaddingAtAndAroundEightyColumns)
{
    // The fixed part is 69 characters with a one-letter tag and a one-digit line.
    const std::string fixed = "[2026-12-18 14:05:37 042] [P0x00001a2b] [T0x00c0ffee] I/";
    struct Case {
        std::string tag;
        int line;
    } cases[] = {{"a", 1}, {"abcdefghijkl", 1}, {"abcdefghijkl", 12345}, {"abcdefghijkl", 1234567}};
    for (const Case& c : cases) {
        capture.Clear();
        LogI(c.tag, c.line, "msg");
        std::string header = fixed + c.tag + "(line " + std::to_string(c.line) + ")";
        SCOPED_TRACE(header.size());
        // With the twelve-letter tag the headers are 76, 80 and 82 characters long. The first gets
        // four spaces of padding, the other two none, and the branch keeps the 82 away from
        // Header, which cannot take it.
        std::string expected = header.size() >= 80 ? header + " :msg" : Header(header) + "msg";
        EXPECT_EQ(capture.Lines()[0].second, expected);
    }
    // a header of exactly 80 characters is followed directly by " :"
    capture.Clear();
    LogI("abcdefghijkl", 12345, "%s", "");
    ASSERT_EQ((fixed + "abcdefghijkl(line 12345)").size(), 80u);
    EXPECT_EQ(capture.Lines()[0].second, fixed + "abcdefghijkl(line 12345) :");
}

TEST_F(LogTest, MessageIsCutAt10239Characters)
{
    std::string big(20000, 'm');
    LogI("t", 1, "%s", big.c_str());
    const std::string line = capture.Lines()[0].second;
    // The colons in the time follow digits, so the first space and colon together mark the end of
    // the header.
    size_t colon = line.find(" :");
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(line.size() - (colon + 2), 10239u);
    EXPECT_EQ(line.find_first_not_of('m', colon + 2), std::string::npos);

    capture.Clear();
    std::string exact(10239, 'n');
    LogI("t", 1, "%s", exact.c_str());
    // A message of exactly the limit loses nothing: 80 header columns, two for the separator, then
    // all 10239 characters.
    EXPECT_EQ(capture.Lines()[0].second.size(), 82u + 10239u);
}

TEST_F(LogTest, WithoutPrinterLinesGoToDebugOutputOnce)
{
    SetLogPrinter(nullptr);
    LogI("t", 9, "hello");
    ASSERT_EQ(g_debug.size(), 1u);
    // Debug output gets a newline after the message, which captured lines do not have.
    EXPECT_EQ(g_debug[0], Header("[2026-12-18 14:05:37 042] [P0x00001a2b] [T0x00c0ffee] I/t(line 9)") + "hello\n");
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(LogTest, TrailingNewlineStaysInTheMessage)
{
    LogI("t", 1, "done\n");
    LogI("t", 1, "%s", "");
    // A newline added by the logger would shift this five-character tail to "one" and two
    // newlines.
    EXPECT_EQ(capture.Lines()[0].second.substr(capture.Lines()[0].second.size() - 5), "done\n");
    EXPECT_EQ(capture.Lines()[1].second.substr(capture.Lines()[1].second.size() - 2), " :");
}
