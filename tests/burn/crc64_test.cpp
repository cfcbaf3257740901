// CRC-64: the check values, the table and the piecewise forms over data and files.
#include "crc64.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(Crc64, CheckValuesAndTable)
{
    EXPECT_EQ(0xE9C6D914C4B8D9CAULL, crc64(0, "123456789", 9));
    EXPECT_EQ(0x4431BB39B27363A7ULL, crc64(0, "abc", 3));
    EXPECT_EQ(0x1234ULL, crc64(0x1234, "", 0));  // no bytes: the start value
    EXPECT_EQ(0x7AD870C830358979ULL, crc64_table_entry(1));
    EXPECT_EQ(0x95AC9329AC4BC9B5ULL, crc64_table_entry(128));
    // the start value chains pieces
    EXPECT_EQ(crc64(0, "123456789", 9), crc64(crc64(0, "1234", 4), "56789", 5));
}

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
    return s;
}

TEST(Crc64, DataAndFileFormsAgreeWithOnePass)
{
    testutil::TempDir dir;
    for (size_t n : {size_t(0), size_t(1), size_t(4096), size_t(8192), size_t(10000)}) {
        const std::string data = Pattern(n);
        const uint64_t whole = crc64(0, data.data(), data.size());
        uint64_t got = 1;
        ASSERT_EQ(1, calc_crc64_of_data(data.data(), static_cast<uint32_t>(n), &got));
        EXPECT_EQ(whole, got) << n;

        const CString path = dir / L"image.bin";
        ASSERT_TRUE(testutil::WriteBytes(path, data));
        FILE* f = _wfopen(path, L"rb");
        ASSERT_NE(nullptr, f);
        fseek(f, 3, SEEK_SET);  // the file form starts from the beginning wherever it is
        got = 1;
        EXPECT_EQ(1, calc_crc64_of_file(f, &got));
        EXPECT_EQ(whole, got) << n;
        EXPECT_EQ(static_cast<long>(n), ftell(f));
        fclose(f);
    }
}

TEST(Crc64, FileThatCannotBeReadStoresNothing)
{
    testutil::TempDir dir;
    const CString path = dir / L"w.bin";
    ASSERT_TRUE(testutil::WriteBytes(path, Pattern(5000)));
    FILE* f = _wfopen(path, L"ab");  // open for writing only: every read fails
    ASSERT_NE(nullptr, f);
    uint64_t got = 77;
    EXPECT_EQ(0, calc_crc64_of_file(f, &got));
    EXPECT_EQ(77u, got);
    fclose(f);
}

}  // namespace
