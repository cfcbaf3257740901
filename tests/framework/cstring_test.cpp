// CString and CStringA: searching, slicing, formatting, code-page conversion, thread copies.
#include "afxstr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(CStringTest, FindAndSlices)
{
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
    s.Format(L"%S|%c|%08x", "narrow", L'w', 0xabcu);
    EXPECT_EQ(s, L"narrow|w|00000abc");
    CString longText(L'x', 5000);
    s.Format(L"[%s]", longText.GetString());
    EXPECT_EQ(s.GetLength(), 5002);
}

TEST(CStringTest, AnsiConversionUsesTheCodePage)
{
    CString ascii("SN001,0");
    EXPECT_EQ(ascii, L"SN001,0");
    EXPECT_EQ(CStringA(CString(L"abc")).str(), "abc");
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
    s.ReleaseBuffer();
    EXPECT_EQ(s, L"abc");
    EXPECT_EQ(s.GetLength(), 3);
}

TEST(CStringTest, ManyThreadsCopyOneString)
{
    const CString shared(L".\\temp_image\\flashboot.bin");
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                CString copy = shared;
                copy += L"x";
                if (copy.Left(copy.GetLength() - 1) != shared) ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
    EXPECT_EQ(shared, L".\\temp_image\\flashboot.bin");
}
