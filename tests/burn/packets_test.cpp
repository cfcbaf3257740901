// ROM-loader packets: the checksum and the three builders, byte for byte.
#include "fw_download.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Compares the packets made for the ROM loader with bytes worked out by hand. Each builder fills a
// buffer given by the caller and returns the packet's length, or 0 when it refuses its arguments.
// A packet is an 8-byte header (command, size, checksum) followed by little-endian words and, for
// data, the payload at offset 24. Buffers are often filled with 0xAA first, so a zero the builder
// failed to write would show.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Copies the bytes instead of casting the pointer, so the word may lie at an unaligned offset.
uint32_t Word(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }

TEST(RomChecksum, StartsAtEFAndEmptyGivesZero)
{
    const uint8_t two[] = {0x01, 0x02};
    // 0xEF ^ 0x01 ^ 0x02 = 0xEC.
    EXPECT_EQ(0xEC, calc_checksum(two, 2));
    EXPECT_EQ(0, calc_checksum(two, 0));
    EXPECT_EQ(0, calc_checksum(nullptr, 5));
    const uint8_t one[] = {0xEF};
    EXPECT_EQ(0, calc_checksum(one, 1));  // not the "empty" 0 by accident: 0xEF ^ 0xEF
}

TEST(MemBegin, MatchesTheWireExample)
{
    uint8_t buf[FW_DOWNLOAD_BUF_LEN];
    ASSERT_EQ(24u, build_mem_begin_command(buf, sizeof buf, 5000));
    // 5000 is 0x1388, stored low byte first. It needs 3 blocks of 0x800 bytes (2 x 2048 = 4096 is
    // too few), and the size field 0x10 counts the four words after the header.
    const uint8_t expected[] = {0x00, 0x05, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00,
                                0x03, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(expected, sizeof expected), Bytes(buf, 24));
}

TEST(MemBegin, CountsAStartedBlock)
{
    // For the largest length, len + 2047 would wrap in 32 bits and give 0 blocks; the right count
    // is 0x200000.
    const struct { uint32_t len, blocks; } cases[] = {
        {1, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {4097, 3}, {0xFFFFFFFFu, 0x200000}};
    for (const auto& c : cases) {
        // Exactly the packet's length: the smallest capacity that must be accepted.
        uint8_t buf[24];
        ASSERT_EQ(24u, build_mem_begin_command(buf, sizeof buf, c.len));
        EXPECT_EQ(c.len, Word(buf + 8));
        EXPECT_EQ(c.blocks, Word(buf + 12)) << c.len;
        EXPECT_EQ(0x800u, Word(buf + 16));
    }
}

TEST(MemData, HeaderSubHeaderAndChecksumOfThePayload)
{
    uint8_t buf[FW_DOWNLOAD_BUF_LEN];
    memset(buf, 0xAA, sizeof buf);
    const uint8_t payload[] = {0x01, 0x02};
    // a payload elsewhere is copied behind the header
    ASSERT_EQ(26u, build_mem_data_command(buf, sizeof buf, payload, 2, 7));
    // The size field is 16 + 2 = 0x12 and counts the sub-header, while the checksum 0xEC covers
    // the two payload bytes only.
    const uint8_t expected[] = {0x00, 0x07, 0x12, 0x00, 0xEC, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02};
    EXPECT_EQ(Bytes(expected, sizeof expected), Bytes(buf, 26));
}

TEST(MemData, PayloadAlreadyInPlaceAndTheLastByteOfAnImage)
{
    uint8_t buf[FW_DOWNLOAD_BUF_LEN];
    for (uint32_t i = 0; i < ROM_BLOCK_SIZE; ++i) buf[24 + i] = static_cast<uint8_t>(i * 7);
    // The payload already lies where the packet wants it, so the header must be written without
    // disturbing it.
    ASSERT_EQ(24u + 2048u, build_mem_data_command(buf, sizeof buf, buf + 24, 2048, 0));
    EXPECT_EQ(2048u + 16u, static_cast<uint32_t>(buf[2] | buf[3] << 8));
    EXPECT_EQ(calc_checksum(buf + 24, 2048), Word(buf + 4));
    EXPECT_EQ(static_cast<uint8_t>(2047 * 7), buf[24 + 2047]);

    // the second block of a 2049-byte image: one byte, SIZE 17
    buf[24] = 0x5A;
    ASSERT_EQ(25u, build_mem_data_command(buf, sizeof buf, buf + 24, 1, 1));
    EXPECT_EQ(17, buf[2]);
    EXPECT_EQ(1u, Word(buf + 8));
    EXPECT_EQ(1u, Word(buf + 12));
    // The word is 0xEF ^ 0x5A = 0xB5; nothing of the 2048 bytes still in the buffer from the block
    // before may enter it.
    EXPECT_EQ(0xEFu ^ 0x5Au, Word(buf + 4));
}

TEST(MemEnd, SixteenBytesWithTwoZeroWords)
{
    uint8_t buf[32];
    memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(16u, build_mem_end_command(buf, sizeof buf));
    const uint8_t expected[] = {0x00, 0x06, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(expected, sizeof expected), Bytes(buf, 16));
}

TEST(RomBuilders, RefuseArgumentsOutsideTheirPreconditions)
{
    uint8_t buf[FW_DOWNLOAD_BUF_LEN];
    uint8_t one = 1;
    EXPECT_EQ(0u, build_mem_begin_command(nullptr, 24, 10));
    EXPECT_EQ(0u, build_mem_begin_command(buf, 24, 0));
    EXPECT_EQ(0u, build_mem_begin_command(buf, 23, 10));
    // The capacity is one byte short: 24 + 100 are needed and 123 given.
    EXPECT_EQ(0u, build_mem_data_command(buf, 24 + 99, buf + 24, 100, 0));
    EXPECT_EQ(0u, build_mem_data_command(buf, sizeof buf, &one, 0, 0));
    EXPECT_EQ(0u, build_mem_data_command(buf, sizeof buf, nullptr, 1, 0));
    EXPECT_EQ(0u, build_mem_end_command(buf, 15));
    EXPECT_EQ(0u, build_mem_end_command(nullptr, 16));
    std::string err;
    // The packet is refused before anything is sent, which is why a null USB handle can be passed.
    EXPECT_EQ(FW_ERROR_BAD_PACKET, send_mem_end_command(buf, 15, nullptr, nullptr, err));
    EXPECT_FALSE(err.empty());
}

}  // namespace
