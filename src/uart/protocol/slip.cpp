// SLIP encoder and decoder over the per-session state.
#include "slip.h"

#include "rom_cmd.h"

// Frames outgoing packets between C0 bytes and rebuilds incoming ones from serial reads cut at any
// point. The decoder keeps its state and partly filled frame between feeds, so a later read
// continues where the last one stopped, until a reset drops it. The byte-count helper looks at
// that same state to size the next read. The encoder starts afresh on each run. Frame pointers
// handed out refer to the codec's own buffer, so the next run or feed may overwrite them.
uint8_t uart_calc_checksum(const uint8_t* bytes, int count)
{
    if (bytes == nullptr || count <= 0) return 0;
    return rom_checksum(bytes, static_cast<size_t>(count));
}

void slip_decoder_reset(SLIP_DECODER* d)
{
    d->state = SLIP_IDLE;
    d->pos = 0;
}

int slip_decoder_feed(SLIP_DECODER* d, const uint8_t* bytes, int count, const uint8_t** frame,
                      int* frameLen, int* used)
{
    *frameLen = 0;
    if (used) *used = 0;
    if (count <= 0) return SLIP_NEED_MORE;
    for (int i = 0; i < count; ++i) {
        if (used) *used = i + 1;
        // The full-buffer test comes before each byte, the closing C0 included, so a frame
        // completes with at most 63 bytes.
        if (d->pos >= SLIP_FRAME_MAX) {
            slip_decoder_reset(d);
            return SLIP_OVERFLOW;
        }
        uint8_t b = bytes[i];
        // A C0 opens a frame only from idle; in any other state, even after DB, it closes the one
        // in progress.
        if (b == SLIP_END) d->state = d->state != SLIP_IDLE ? SLIP_FINISH : SLIP_START;
        switch (d->state) {
        case SLIP_START:
            d->state = SLIP_DATA;
            d->pos = 0;
            break;
        case SLIP_DATA:
            if (b == SLIP_ESC)
                d->state = SLIP_ESCAPE;
            else
                d->frame[d->pos++] = b;
            break;
        case SLIP_ESCAPE:
            if (b == SLIP_ESC_END) {
                d->frame[d->pos++] = SLIP_END;
            } else if (b == SLIP_ESC_ESC) {
                d->frame[d->pos++] = SLIP_ESC;
            } else {
                slip_decoder_reset(d);
                return SLIP_BAD_ESCAPE;
            }
            d->state = SLIP_DATA;
            break;
        case SLIP_FINISH:
            // pos keeps its value until the next opening C0 clears it; it is below 64 here, so the
            // full-buffer test cannot trip while idle.
            d->state = SLIP_IDLE;
            *frame = d->frame;
            *frameLen = d->pos;
            return SLIP_FRAME;
        default:  // idle: bytes outside a frame are ignored
            break;
        }
    }
    return SLIP_NEED_MORE;
}

// For 10 expected bytes this gives 12 when idle and 7 once C0 and four bytes are in. Escapes take
// an extra wire byte that is not counted, so another read may be needed. The result is at least 1
// for a non-negative length.
int slip_decoder_bytes_needed(const SLIP_DECODER* d, int expected)
{
    int closing = 1;
    if (d->state == SLIP_IDLE) return expected + 2 < SLIP_FRAME_MAX ? expected + 2 : SLIP_FRAME_MAX;
    int rest = expected - d->pos;
    if (rest < 0) rest = 0;
    int need = rest + closing;
    return need < SLIP_FRAME_MAX ? need : SLIP_FRAME_MAX;
}

int slip_encoder_run(SLIP_ENCODER* e, const uint8_t* bytes, int count, const uint8_t** frame,
                     int* frameLen)
{
    *frame = nullptr;
    *frameLen = 0;
    e->pos = 0;
    e->frame[e->pos++] = SLIP_END;
    for (int i = 0; i < count; ++i) {
        // room for the escaped byte and the closing C0
        uint8_t b = bytes[i];
        int width = (b == SLIP_END || b == SLIP_ESC) ? 2 : 1;
        // The extra 1 reserves the closing C0, which is then appended unchecked after the loop.
        if (e->pos + width + 1 > SLIP_ENCODE_MAX) return -1;
        if (b == SLIP_END) {
            e->frame[e->pos++] = SLIP_ESC;
            e->frame[e->pos++] = SLIP_ESC_END;
        } else if (b == SLIP_ESC) {
            e->frame[e->pos++] = SLIP_ESC;
            e->frame[e->pos++] = SLIP_ESC_ESC;
        } else {
            e->frame[e->pos++] = b;
        }
    }
    e->frame[e->pos++] = SLIP_END;
    *frame = e->frame;
    *frameLen = e->pos;
    return count;
}
