// SLIP codec and checksum: the wire vectors, the 63/64-byte boundary and recovery.
#include "header_configure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

struct Decoder {
    SLIP_DECODER d;
    Decoder() { slip_decoder_reset(&d); }
    int Feed(const Bytes& in, Bytes* frame = nullptr)
    {
        const uint8_t* f = nullptr;
        int len = -1;
        int r = slip_decoder_feed(&d, in.data(), static_cast<int>(in.size()), &f, &len);
        if (frame) frame->assign(f && len > 0 ? f : nullptr, f && len > 0 ? f + len : nullptr);
        EXPECT_TRUE(r == SLIP_FRAME || len == 0) << "frame length must be 0 unless a frame completed";
        return r;
    }
};

TEST(SlipChecksum, Vectors)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    const uint8_t onetwo[] = {1, 2};
    EXPECT_EQ(0x8F, uart_calc_checksum(abc, 3));
    EXPECT_EQ(0xEC, uart_calc_checksum(onetwo, 2));
    EXPECT_EQ(0, uart_calc_checksum(abc, 0));
    EXPECT_EQ(0, uart_calc_checksum(nullptr, 3));
    const uint8_t one[] = {0xEF};
    EXPECT_EQ(0, uart_calc_checksum(one, 1)) << "a payload can sum to 0 like an empty one";
}

TEST(SlipEncode, Vectors)
{
    struct Case {
        Bytes in, out;
    } cases[] = {
        {{0xC0, 0xDB, 0x01}, {0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}},
        {{}, {0xC0, 0xC0}},
        {{0xDC, 0xDD, 0x00}, {0xC0, 0xDC, 0xDD, 0x00, 0xC0}},
        {{0xC0, 0xC0}, {0xC0, 0xDB, 0xDC, 0xDB, 0xDC, 0xC0}},
    };
    SLIP_ENCODER e;
    for (const Case& c : cases) {
        const uint8_t* f = nullptr;
        int len = 0;
        ASSERT_EQ(static_cast<int>(c.in.size()),
                  slip_encoder_run(&e, c.in.data(), static_cast<int>(c.in.size()), &f, &len));
        EXPECT_EQ(c.out, Bytes(f, f + len));
    }
}

TEST(SlipEncode, RefusesWhatDoesNotFitTheBuffer)
{
    SLIP_ENCODER e;
    const uint8_t* f = nullptr;
    int len = 0;
    // The largest request (4120 bytes) fits even when every byte needs escaping.
    Bytes worst(4120, 0xC0);
    EXPECT_EQ(4120, slip_encoder_run(&e, worst.data(), 4120, &f, &len));
    EXPECT_EQ(2 * 4120 + 2, len);
    // 5119 escaped bytes and both delimiters fill the 10240-byte buffer exactly; one more
    // byte does not fit, and nothing is written past the buffer.
    Bytes edge(5119, 0xDB);
    EXPECT_EQ(5119, slip_encoder_run(&e, edge.data(), 5119, &f, &len));
    EXPECT_EQ(10240, len);
    Bytes over(5120, 0xDB);
    EXPECT_EQ(-1, slip_encoder_run(&e, over.data(), 5120, &f, &len));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(0, len);
}

TEST(SlipDecode, Vectors)
{
    struct Case {
        const char* name;
        std::vector<Bytes> calls;
        int result;  // of the last call
        Bytes frame;
    } cases[] = {
        {"escapes", {{0xC0, 0x01, 0xDB, 0xDC, 0x02, 0xC0}}, SLIP_FRAME, {0x01, 0xC0, 0x02}},
        {"split over two calls", {{0xC0, 0x01, 0x02}, {0x03, 0xC0}}, SLIP_FRAME, {1, 2, 3}},
        {"bad escape", {{0xC0, 0x01, 0xDB, 0x05}}, SLIP_BAD_ESCAPE, {}},
        {"empty frame", {{0xC0, 0xC0}}, SLIP_FRAME, {}},
        {"noise before the frame", {{0x11, 0x22, 0xC0, 0x33, 0xC0}}, SLIP_FRAME, {0x33}},
        {"C0 after escape ends the frame", {{0xC0, 0x07, 0xDB, 0xC0}}, SLIP_FRAME, {0x07}},
        {"open frame", {{0xC0, 0x01}}, SLIP_NEED_MORE, {}},
        {"no input", {{}}, SLIP_NEED_MORE, {}},
    };
    for (const Case& c : cases) {
        Decoder d;
        Bytes frame;
        int r = SLIP_NEED_MORE;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            r = d.Feed(c.calls[i], &frame);
            if (i + 1 < c.calls.size()) {
                EXPECT_EQ(SLIP_NEED_MORE, r) << c.name;
            }
        }
        EXPECT_EQ(c.result, r) << c.name;
        EXPECT_EQ(c.frame, frame) << c.name;
    }
}

TEST(SlipDecode, FrameBufferBoundaryAndRecovery)
{
    for (int n : {62, 63}) {
        Decoder d;
        Bytes in{0xC0};
        in.insert(in.end(), n, 0x5A);
        in.push_back(0xC0);
        Bytes frame;
        EXPECT_EQ(SLIP_FRAME, d.Feed(in, &frame)) << n;
        EXPECT_EQ(static_cast<size_t>(n), frame.size());
    }
    // 64 decoded bytes: the byte after the 64th (here the closing C0) overflows.
    Decoder d;
    Bytes in{0xC0};
    in.insert(in.end(), 64, 0x5A);
    in.push_back(0xC0);
    // the next frame in the same input is ignored with the rest of it
    in.insert(in.end(), {0xC0, 0x01, 0xC0});
    EXPECT_EQ(SLIP_OVERFLOW, d.Feed(in));
    EXPECT_EQ(SLIP_IDLE, d.d.state);
    EXPECT_EQ(0, d.d.pos);
    // a new frame opening with C0 decodes normally afterwards
    Bytes frame;
    EXPECT_EQ(SLIP_FRAME, d.Feed({0xC0, 0x42, 0xC0}, &frame));
    EXPECT_EQ(Bytes{0x42}, frame);
    // escapes count as one decoded byte each: 63 escaped bytes still complete
    Decoder e;
    Bytes esc{0xC0};
    for (int i = 0; i < 63; ++i) esc.insert(esc.end(), {0xDB, 0xDC});
    esc.push_back(0xC0);
    EXPECT_EQ(SLIP_FRAME, e.Feed(esc, &frame));
    EXPECT_EQ(Bytes(63, 0xC0), frame);
}

TEST(SlipDecode, StopsAtTheFirstCompleteFrame)
{
    Decoder d;
    Bytes frame;
    EXPECT_EQ(SLIP_FRAME, d.Feed({0xC0, 0x01, 0xC0, 0xC0, 0x02, 0xC0}, &frame));
    EXPECT_EQ(Bytes{0x01}, frame);
    // the second frame was dropped; the decoder is idle, ready for a fresh one
    EXPECT_EQ(SLIP_IDLE, d.d.state);
}

TEST(SlipDecode, BytesNeededNeverReadsPastTheFrame)
{
    Decoder d;
    EXPECT_EQ(12, slip_decoder_bytes_needed(&d.d, 10));
    EXPECT_EQ(28, slip_decoder_bytes_needed(&d.d, 26));
    d.Feed({0xC0, 1, 2, 3});
    EXPECT_EQ(8, slip_decoder_bytes_needed(&d.d, 10));
    d.Feed({4, 5, 6, 7, 8, 9, 10, 11});  // longer than expected: one byte at a time
    EXPECT_EQ(1, slip_decoder_bytes_needed(&d.d, 10));
}

}  // namespace
