// SLIP framing (RFC 1055) of the loader packets on the serial line, and the ROM loader's
// payload checksum. The codec state lives in each session, so ports share nothing.
#pragma once

#include <stdint.h>

const uint8_t SLIP_END = 0xC0;
const uint8_t SLIP_ESC = 0xDB;
const uint8_t SLIP_ESC_END = 0xDC;
const uint8_t SLIP_ESC_ESC = 0xDD;

const int SLIP_FRAME_MAX = 64;        // decoder frame buffer; frames complete with <= 63 bytes
const int SLIP_ENCODE_MAX = 10240;    // encoder output buffer

enum SlipDecodeState { SLIP_IDLE, SLIP_START, SLIP_DATA, SLIP_ESCAPE, SLIP_FINISH };

// slip_decode results
const int SLIP_OVERFLOW = 0;
const int SLIP_BAD_ESCAPE = 1;
const int SLIP_NEED_MORE = 2;
const int SLIP_FRAME = 3;

struct SLIP_DECODER {
    int state;                       // SlipDecodeState; start and finish last one byte only
    int pos;                         // write position in frame, 0 to 64
    uint8_t frame[SLIP_FRAME_MAX];
};

struct SLIP_ENCODER {
    uint8_t frame[SLIP_ENCODE_MAX];
    int pos;
};

// 0xEF XORed with every byte; a null buffer or a count of 0 gives 0.
uint8_t uart_calc_checksum(const uint8_t* bytes, int count);

void slip_decoder_reset(SLIP_DECODER* d);
// Feeds bytes; SLIP_FRAME with *frame/*frameLen set, SLIP_NEED_MORE (state kept for the
// next call), SLIP_BAD_ESCAPE or SLIP_OVERFLOW (decoder back to idle, rest of the input
// ignored). *frameLen is 0 unless a frame completed. *used, when given, receives the
// number of input bytes consumed.
int slip_decoder_feed(SLIP_DECODER* d, const uint8_t* bytes, int count, const uint8_t** frame,
                      int* frameLen, int* used = nullptr);
// The fewest further bytes that can complete a frame of `expected` decoded bytes.
int slip_decoder_bytes_needed(const SLIP_DECODER* d, int expected);
// Builds C0, the escaped bytes, C0 in the encoder buffer; returns count, or -1 when the
// frame does not fit (then *frame is null and *frameLen 0).
int slip_encoder_run(SLIP_ENCODER* e, const uint8_t* bytes, int count, const uint8_t** frame,
                     int* frameLen);
