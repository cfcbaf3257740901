// The archive's byte source: its buffered reads must give exactly what the file holds,
// wherever the core seeks and however much it asks for.
#include "zipsource.h"

#include "testutil.h"
#include "zipfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

class ZipSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        content = zipfixture::Noise(50000, 17);
        ASSERT_TRUE(testutil::WriteBytes(dir / L"data.bin", content));
        source = ZipSourceOpen(dir / L"data.bin");
        ASSERT_NE(nullptr, source);
        ASSERT_TRUE(source->seekable);
    }
    void TearDown() override { ZipSourceClose(source); }

    // What a read of size bytes at pos must give.
    std::string Expected(unsigned long long pos, size_t size) const
    {
        if (pos >= content.size()) return std::string();
        return content.substr(static_cast<size_t>(pos), size);
    }

    testutil::TempDir dir;
    std::string content;
    ZipSource* source = nullptr;
};

// Reads of every size from single fields to whole blocks, from every kind of seek, in
// an order fixed by a seed, compared with the file's bytes.
TEST_F(ZipSourceTest, ReadsMatchTheFileWhereverTheCoreSeeks)
{
    unsigned long long pos = 0;
    unsigned x = 12345;
    auto next = [&x](unsigned bound) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % bound;
    };
    const size_t sizes[] = {1, 2, 4, 22, 46, 300, 8191, 8192, 8193, 16384, 30000};
    for (int step = 0; step < 3000; ++step) {
        switch (next(4)) {
        case 0:
            pos = next(static_cast<unsigned>(content.size() + 100));
            ASSERT_EQ(0, ZipSourceSeek(source, pos, ZLIB_FILEFUNC_SEEK_SET));
            break;
        case 1: {
            unsigned long long by = next(9000);
            ASSERT_EQ(0, ZipSourceSeek(source, by, ZLIB_FILEFUNC_SEEK_CUR));
            pos += by;
            break;
        }
        case 2:
            ASSERT_EQ(0, ZipSourceSeek(source, 0, ZLIB_FILEFUNC_SEEK_END));
            pos = content.size();
            break;
        default:
            break;
        }
        ASSERT_EQ(pos, ZipSourceTell(source)) << step;
        size_t size = sizes[next(sizeof(sizes) / sizeof(sizes[0]))];
        std::string got(size, '\0');
        uLong n = ZipSourceRead(source, &got[0], static_cast<uLong>(size));
        got.resize(n);
        ASSERT_EQ(Expected(pos, size), got) << "step " << step << " at " << pos << " size " << size;
        pos += n;
        ASSERT_EQ(pos, ZipSourceTell(source)) << step;
    }
    EXPECT_FALSE(source->readError);
}

TEST_F(ZipSourceTest, ReadAtKeepsThePositionAndUnknownOriginsAreRefused)
{
    ASSERT_EQ(0, ZipSourceSeek(source, 9000, ZLIB_FILEFUNC_SEEK_SET));
    char four[4];
    ASSERT_TRUE(ZipSourceReadAt(source, 49996, four, 4));
    EXPECT_EQ(content.substr(49996), std::string(four, 4));
    EXPECT_FALSE(ZipSourceReadAt(source, 49998, four, 4));  // two bytes short
    EXPECT_EQ(9000u, ZipSourceTell(source));
    ASSERT_EQ(4u, ZipSourceRead(source, four, 4));
    EXPECT_EQ(content.substr(9000, 4), std::string(four, 4));

    EXPECT_EQ(19, ZipSourceSeek(source, 0, 7));
    EXPECT_EQ(9004u, ZipSourceTell(source));
}

}  // namespace
