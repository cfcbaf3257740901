// CString and CStringA: searching, slicing, formatting, code-page conversion, thread copies.
#include "afxstr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Pins down the behaviour of CString and CStringA through small literal cases: searching and
// slicing, comparing, formatting, case mapping, code-page conversion, direct buffer access and
// copying across threads. The tests share no state. Those on Chinese text in the ANSI code page
// need code page 936 and are skipped elsewhere.
TEST(CStringTest, FindAndSlices)
{
    // The backslashes are at 2 and 5 and the last character is at 7, so a search from 3 finds 5
    // and one from 9 starts beyond the end.
    CString s(L"ab\\cd\\ef");
    EXPECT_EQ(s.GetLength(), 8);
    EXPECT_EQ(s.Find(L'\\'), 2);
    EXPECT_EQ(s.Find(L'\\', 3), 5);
    EXPECT_EQ(s.Find(L'\\', 9), -1);
    EXPECT_EQ(s.Find(L"cd"), 3);
    EXPECT_EQ(s.Find(L"zz"), -1);
    EXPECT_EQ(s.Find(L""), 0);
    EXPECT_EQ(s.ReverseFind(L'\\'), 5);
    EXPECT_EQ(s.ReverseFind(L'x'), -1);
    EXPECT_EQ(s.Left(2), L"ab");
    EXPECT_EQ(s.Left(100), s);
    // Counts outside the string are clamped: a negative one gives an empty string and one too
    // large gives the whole.
    EXPECT_EQ(s.Left(-1), L"");
    EXPECT_EQ(s.Mid(6), L"ef");
    EXPECT_EQ(s.Mid(3, 2), L"cd");
    EXPECT_EQ(s.Mid(7, 10), L"f");
    EXPECT_EQ(s.Mid(20), L"");
    EXPECT_EQ(s.Right(2), L"ef");
    EXPECT_EQ(s.Right(50), s);
}

TEST(CStringTest, ConcatenationAndComparison)
{
    CString a(L"temp"), b(L"_image");
    CString c = a + b + L'\\';
    EXPECT_EQ(c, L"temp_image\\");
    EXPECT_TRUE(CString(L"Abc") != CString(L"abc"));
    EXPECT_EQ(CString(L"Abc").CompareNoCase(L"aBC"), 0);
    EXPECT_LT(CString(L"a"), CString(L"b"));
    EXPECT_TRUE(CString().IsEmpty());
    CString d = c;
    d += L"x";
    EXPECT_EQ(c, L"temp_image\\");   // copies are independent
}

TEST(CStringTest, FormatKeepsWideMeaningOfPercentS)
{
    CString s;
    s.Format(L"ShellExecute, path=%s, ret=%d", L"drivers\\InstallDriver.exe", 2);
    EXPECT_EQ(s, L"ShellExecute, path=drivers\\InstallDriver.exe, ret=2");
    // In a wide format %S takes a narrow string, the opposite of %s.
    s.Format(L"%S|%c|%08x", "narrow", L'w', 0xabcu);
    EXPECT_EQ(s, L"narrow|w|00000abc");
    CString longText(L'x', 5000);
    s.Format(L"[%s]", longText.GetString());
    // 5000 characters and two brackets; a fixed-size formatting buffer would cut this short.
    EXPECT_EQ(s.GetLength(), 5002);
}

// One dialect on every Windows: 64-bit and size_t conversions come from the printf linked
// into the program (XP's msvcrt has neither %lld nor %zu), strings keep the wide meaning.
TEST(CStringTest, FormatConversionsAreTheSameOnEveryWindows)
{
    // Each lambda is called on the spot, so the table holds finished text. The lowest 64-bit value
    // is written as a subtraction because its digits alone do not fit a signed literal, and %hhu
    // keeps just the low byte of 0x1FF, which is 255.
    const struct {
        const wchar_t* expected;
        CString text;
    } cases[] = {
        {L"-9223372036854775808|18446744073709551615", [] { CString s; s.Format(L"%lld|%llu", (-9223372036854775807LL - 1), 18446744073709551615ULL); return s; }()},
        {L"4294967295|-5|255", [] { CString s; s.Format(L"%zu|%I64d|%hhu", static_cast<size_t>(0xFFFFFFFFu), -5LL, 0x1FF); return s; }()},
        {L"[  abc][w   ][xy][wide][n]", [] { CString s; s.Format(L"[%5s][%-4c][%.2S][%ls][%hs]", L"abc", L'w', "xyz", L"wide", "n"); return s; }()},
        {L"100% 3.14 0x1f  -7", [] { CString s; s.Format(L"100%% %.2f %#x %3d", 3.14159, 31, -7); return s; }()},
        {L"\u56FA\u4EF6=1", [] { CString s; s.Format(L"%s=%d", L"\u56FA\u4EF6", 1); return s; }()},
    };
    for (const auto& c : cases) EXPECT_EQ(CString(c.expected), c.text);

    CString s(L"a");
    s.AppendFormat(L"%d%s", 1, L"b");
    EXPECT_EQ(CString(L"a1b"), s);
}

TEST(CStringTest, CaseMappingCoversMoreThanAscii)
{
    CString s(L"Flash\u00C4\u0394.BIN");
    // The mapping runs on a temporary copy, so s still has its mixed case for the upper-case
    // check.
    EXPECT_EQ(CString(L"flash\u00E4\u03B4.bin"), CString(s).MakeLower());
    EXPECT_EQ(CString(L"FLASH\u00C4\u0394.BIN"), CString(s).MakeUpper());
    EXPECT_EQ(CString(), CString().MakeLower());
}

TEST(CStringTest, AnsiConversionUsesTheCodePage)
{
    CString ascii("SN001,0");
    EXPECT_EQ(ascii, L"SN001,0");
    EXPECT_EQ(CStringA(CString(L"abc")).str(), "abc");
    // The ASCII checks above hold on any system; the bytes below mean these two characters only in
    // GBK.
    if (GetACP() != 936) GTEST_SKIP() << "code page " << GetACP() << ", not 936";
    const char gbk[] = "\xD6\xD0\xCE\xC4";   // two Chinese characters in GBK
    CString wide(gbk);
    ASSERT_EQ(wide.GetLength(), 2);
    EXPECT_EQ(wide[0], 0x4E2D);
    EXPECT_EQ(wide[1], 0x6587);
    EXPECT_EQ(CStringA(wide).str(), std::string(gbk));
}

TEST(CStringTest, BufferAccess)
{
    CString s;
    wchar_t* p = s.GetBuffer(10);
    wcscpy(p, L"abc");
    // The text was written behind the string's back, so ReleaseBuffer has to find the terminator
    // and set the length to 3.
    s.ReleaseBuffer();
    EXPECT_EQ(s, L"abc");
    EXPECT_EQ(s.GetLength(), 3);
}

TEST(CStringTest, ManyThreadsCopyOneString)
{
    const CString shared(L".\\temp_image\\flashboot.bin");
    std::vector<std::thread> threads;
    // One counter per thread, so that the threads need no lock to report. t is captured by value
    // because the loop goes on changing it.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                CString copy = shared;
                copy += L"x";
                // Dropping the added character must give back the shared text; a mismatch means
                // that a copy or its append went wrong.
                if (copy.Left(copy.GetLength() - 1) != shared) ++bad[t];
            }
        });
    }
    // All threads must have ended before bad is read and before the locals they refer to go away.
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
    EXPECT_EQ(shared, L".\\temp_image\\flashboot.bin");
}
