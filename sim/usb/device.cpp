// The simulated burner device: what it does with each packet that crosses the link. First
// the chip's ROM loader (packets on 0x04, 10-byte statuses on 0x85), then, once MEM_END of
// a good image was accepted, the downloaded burner (commands on 0x06, responses and error
// texts on 0x85, data blocks on 0x04 answered on 0x83).
#include "world.h"

#include <stdio.h>
#include <string.h>

namespace usbsim {

namespace {

// Each block but the last carries exactly this many bytes, so the number of a block also gives its
// place in the image: block 2 starts at byte 4096.
const uint32_t ROM_BLOCK = 2048;
const uint32_t ROM_RAM_SIZE = 4u * 1024u * 1024u;
const uint32_t BURN_BLOCK_MAX = 4096;
const uint32_t CMD_FLAG_CRC64 = 0x8;
// The bit-reversed form of the polynomial, which fits only loops that shift right, as the table
// builder and crc64_update do.
const uint64_t CRC64_POLY_REFLECTED = 0x95AC9329AC4BC9B5ull;

// The caller must have checked that four bytes are there. The top byte is cast before its shift
// because a value of 0x80 or more would otherwise reach the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Entry i is what byte i leaves after eight single-bit steps, so crc64_update can take a whole
// byte with one lookup.
struct Crc64Table {
    uint64_t t[256];
    Crc64Table()
    {
        for (int i = 0; i < 256; ++i) {
            uint64_t c = (uint64_t)i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC64_POLY_REFLECTED : c >> 1;
            t[i] = c;
        }
    }
};
// Built during static initialisation, so static initialisers in other source files must not rely
// on crc64_update.
const Crc64Table g_crc;

// ---- ROM loader ---------------------------------------------------------------------

uint8_t rom_checksum(const uint8_t* p, uint32_t n)
{
    // An empty payload sums to 0, not to the seed. With data the seed counts: the single byte 0x01
    // gives 0xEF ^ 0x01 = 0xEE.
    if (!n) return 0;
    uint8_t c = 0xEF;
    for (uint32_t i = 0; i < n; ++i) c ^= p[i];
    return c;
}

// The answer echoes the command in byte 1 and carries the status twice, in bytes 8 and 9. A cut
// below 10 sends only the front part; larger values are clamped so that the read stays inside the
// array.
void rom_status(Device* d, uint8_t com, uint8_t status, uint64_t at, const Applied& fault,
                size_t cut = 10)
{
    uint8_t s[10] = {1, com, 2, 0, 0, 0, 0, 0, status, status};
    queue_answer_at(d, KW_EP_CMD_IN, s, cut < 10 ? cut : 10, at, fault);
}

// The status the ROM gives the packet (0 accepted), changing its state.
uint8_t rom_process(Device* d, const uint8_t* p, uint32_t len)
{
    if (len < 8) return KW_ROM_ERR_FORMAT;
    uint8_t com = p[1];
    uint16_t size = le16(p + 2);
    uint32_t check = le32(p + 4);
    // The size field must account for the packet to the byte; the reads below depend on this. The
    // sum is made in 32 bits, so a size of 65535 does not wrap.
    if (p[0] != 0 || (uint32_t)size + 8 != len) return KW_ROM_ERR_FORMAT;
    const uint8_t* data = p + 8;
    RomState& r = d->rom;
    switch (com) {
    case KW_ROM_MEM_BEGIN: {
        if (size != 16 || check != 0) return KW_ROM_ERR_FORMAT;
        uint32_t total = le32(data), blocks = le32(data + 4), bsize = le32(data + 8),
                 offset = le32(data + 12);
        // The block count must be the total rounded up to whole blocks: 5000 bytes need (5000 +
        // 2047) / 2048 = 3. The limit on the total also bounds the reserve below.
        if (total == 0 || total > ROM_RAM_SIZE || bsize != ROM_BLOCK || offset != 0 ||
            blocks != (total + ROM_BLOCK - 1) / ROM_BLOCK)
            return KW_ROM_ERR_PARAM;
        // Reset only after all checks have passed, so a refused MEM_BEGIN leaves a running
        // download untouched, while an accepted one starts over from block 0.
        r = RomState();
        r.begun = true;
        r.total = total;
        r.blocks = blocks;
        r.ram.reserve(total);
        return KW_ROM_OK;
    }
    case KW_ROM_MEM_DATA: {
        if (size < 16) return KW_ROM_ERR_FORMAT;
        uint32_t n = le32(data), seq = le32(data + 4);
        // As size is at least 16 here, size - 16 is the one n that passes, even with 32-bit
        // wraparound, so the payload ends with the packet.
        if (n + 16 != size || le32(data + 8) || le32(data + 12)) return KW_ROM_ERR_FORMAT;
        const uint8_t* payload = data + 16;
        if (check != rom_checksum(payload, n)) return KW_ROM_ERR_CHECKSUM;
        if (!r.begun) return KW_ROM_ERR_STATE;
        // The same block again (its status was lost on the way): acknowledge, change nothing.
        if (seq + 1 == r.next_seq && (uint64_t)seq * ROM_BLOCK + n == r.ram.size() &&
            memcmp(r.ram.data() + (size_t)seq * ROM_BLOCK, payload, n) == 0)
            return KW_ROM_OK;
        if (seq != r.next_seq || seq >= r.blocks) return KW_ROM_ERR_SEQUENCE;
        // The last block holds the rest: with a total of 5000 in 3 blocks, block 2 must have 5000
        // - 4096 = 904 bytes.
        uint32_t expect = seq + 1 < r.blocks ? ROM_BLOCK : r.total - seq * ROM_BLOCK;
        if (n != expect) return KW_ROM_ERR_PARAM;
        r.ram.insert(r.ram.end(), payload, payload + n);
        ++r.next_seq;
        return KW_ROM_OK;
    }
    case KW_ROM_MEM_END: {
        if (size != 8 || check != 0 || le32(data) || le32(data + 4)) return KW_ROM_ERR_FORMAT;
        if (!r.begun || r.next_seq != r.blocks) return KW_ROM_ERR_STATE;
        const World& w = world();
        // Without an image set in the world, any complete download is accepted.
        if (w.burner_image_set && r.ram != w.burner_image) {
            r.begun = false;  // a wrong program never runs; the host must start again
            return KW_ROM_ERR_IMAGE;
        }
        // From here on device_receive hands packets to the burner code. The status for this
        // MEM_END is still sent by rom_packet, in the ROM's format.
        d->mode = MODE_BURNER;
        d->burner = BurnerState();
        return KW_ROM_OK;
    }
    default:
        return KW_ROM_ERR_FORMAT;
    }
}

// The faults that return early do so before rom_process, so the packet changes no download state
// even when the host is told it succeeded. Other kinds let the packet take effect and pass the
// fault on to the answer queue. STATUS_AGAIN repeats the status arg milliseconds later: 5 adds
// 5000 microseconds.
void rom_packet(Device* d, const uint8_t* p, uint32_t len, uint64_t at, const Applied& fault)
{
    ++d->stats.rom_packets;
    uint8_t com = len >= 2 ? p[1] : 0;
    switch (fault.kind) {
    case KW_FAULT_NO_ANSWER:
        return;
    case KW_FAULT_STATUS:
        rom_status(d, com, (uint8_t)fault.arg, at, Applied());
        return;
    case KW_FAULT_SHORT:
        rom_status(d, com, KW_ROM_OK, at, Applied(), fault.arg);
        return;
    default:
        break;
    }
    uint8_t status = rom_process(d, p, len);
    rom_status(d, com, status, at, fault);
    if (fault.kind == KW_FAULT_STATUS_AGAIN)
        rom_status(d, com, status, at + (uint64_t)fault.arg * 1000ull, Applied());
}

// ---- burner -------------------------------------------------------------------------

// A response (16 bytes) and, for an error, its text on 0x85 right after it.
void respond(Device* d, uint8_t ep, uint32_t code, uint32_t cmdorg, const std::string& text,
             uint64_t at, const Applied& fault)
{
    uint8_t r[16] = {};
    // The code sits in the top 7 bits of a little-endian word, so code 1 becomes the bytes 00 00
    // 00 02.
    put32(r, code << 25);
    r[4] = (uint8_t)(fault.kind == KW_FAULT_CMDORG ? fault.arg : cmdorg);
    // The length has to fit in the single byte r[5], so longer texts are cut to 255 bytes.
    size_t tlen = code == KW_RESP_ERROR ? (text.size() > 255 ? 255 : text.size()) : 0;
    r[5] = (uint8_t)tlen;
    size_t cut = fault.kind == KW_FAULT_SHORT && fault.arg < 16 ? fault.arg : 16;
    // The text is queued for the moment the response becomes ready, which keeps it behind the
    // response. If the response never becomes ready, its text is left out too.
    uint64_t ready = queue_answer_at(d, ep, r, cut, at, fault);
    if (tlen && ready != NEVER_US)
        queue_answer_at(d, KW_EP_CMD_IN, (const uint8_t*)text.data(), tlen, ready, Applied());
}

// Returns exactly len characters, padded or cut: 5 gives "simul", 20 gives "simulated error 0123",
// and 0 gives an empty text, for which the callers queue nothing.
std::string fault_text(uint32_t len)
{
    std::string t = "simulated error";
    while (t.size() < len) t += " 0123456789";
    t.resize(len);
    return t;
}

// Both values travel as 64-bit arguments, so formats must use I64 conversions; a plain %u would
// take the wrong number of bytes from a 32-bit argument list.
std::string printf_text(const char* fmt, unsigned long long a, unsigned long long b = 0)
{
    char buf[160];
    _snprintf(buf, sizeof buf, fmt, a, b);
    // _snprintf leaves out the terminator when the text fills the buffer.
    buf[sizeof buf - 1] = 0;
    return buf;
}

// Runs once no bytes remain. A checksum mismatch is only recorded here: the last data block is
// still answered READY, and the host learns of the failure through GET_RESULT.
void finish_write(Device* d)
{
    BurnerState& b = d->burner;
    b.writing = false;
    b.have_result = true;
    b.result_ok = true;
    b.result_text.clear();
    if (b.flags & CMD_FLAG_CRC64) {
        if (b.crc_running != b.crc_expected) {
            b.result_ok = false;
            b.result_text = printf_text("crc64 mismatch: data 0x%016I64X, expected 0x%016I64X",
                                        b.crc_running, b.crc_expected);
        }
        // An expected checksum serves one finished write, matching or not; the next checked write
        // needs its own SET_CRC64.
        b.crc_set = false;
    }
}

// Clearing writing makes device_receive drop the blocks that follow unanswered, while the text
// stays available to GET_RESULT.
void fail_write(Device* d, const std::string& text)
{
    BurnerState& b = d->burner;
    b.writing = false;
    b.have_result = true;
    b.result_ok = false;
    b.result_text = text;
}

void burner_command(Device* d, const uint8_t* p, uint32_t len, uint64_t at, const Applied& fault)
{
    uint32_t w0 = len >= 4 ? le32(p) : 0;
    uint32_t code = w0 >> 25;
    // The 7-bit code can be as high as 127, so it is checked before it is used as an index.
    if (code < 8) ++d->stats.commands[code];
    BurnerState& b = d->burner;
    Applied none;
    // The kinds handled in this switch answer without carrying out the command, so the burner
    // state stays as it was.
    switch (fault.kind) {
    case KW_FAULT_NO_ANSWER:
        return;
    case KW_FAULT_BUSY:
        respond(d, KW_EP_CMD_IN, KW_RESP_BUSY, code, "", at, none);
        return;
    case KW_FAULT_ONGOING:
        respond(d, KW_EP_CMD_IN, KW_RESP_ONGOING, code, "", at, none);
        return;
    case KW_FAULT_ERROR_TEXT: {
        // errdesc_len exactly as scripted, 0 included
        uint8_t r[16] = {};
        put32(r, (uint32_t)KW_RESP_ERROR << 25);
        r[4] = (uint8_t)code;
        r[5] = (uint8_t)(fault.arg > 255 ? 255 : fault.arg);
        queue_answer_at(d, KW_EP_CMD_IN, r, 16, at, none);
        std::string t = fault_text(r[5]);
        if (!t.empty()) queue_answer_at(d, KW_EP_CMD_IN, (const uint8_t*)t.data(), t.size(), at, none);
        return;
    }
    case KW_FAULT_SHORT:
        respond(d, KW_EP_CMD_IN, KW_RESP_SUCCESS, code, "", at, fault);
        return;
    default:
        break;
    }
    if (len != 16) {
        respond(d, KW_EP_CMD_IN, KW_RESP_ERROR, code, printf_text("bad command length %I64u", len),
                at, fault);
        return;
    }
    uint32_t w1 = le32(p + 4), w2 = le32(p + 8);
    switch (code) {
    case KW_CMD_SYNC:
        respond(d, KW_EP_CMD_IN, KW_RESP_SUCCESS, code, "", at, fault);
        return;
    case KW_CMD_SET_CRC64:
        b.crc_set = true;
        b.crc_expected = (uint64_t)w1 | (uint64_t)w2 << 32;
        respond(d, KW_EP_CMD_IN, KW_RESP_SUCCESS, code, "", at, fault);
        return;
    case KW_CMD_FLASH_WRITE: {
        uint32_t flags = w0 & 0x1FFFFFF;
        // Added in 64 bits, since 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and pass.
        if ((uint64_t)w1 + w2 > KW_FLASH_SIZE) {
            respond(d, KW_EP_CMD_IN, KW_RESP_ERROR, code,
                    printf_text("flash range 0x%I64X + 0x%I64X is outside the flash", w1, w2), at,
                    fault);
            return;
        }
        if ((flags & CMD_FLAG_CRC64) && !b.crc_set) {
            respond(d, KW_EP_CMD_IN, KW_RESP_ERROR, code, "crc64 not set", at, fault);
            return;
        }
        // A FLASH_WRITE during an unfinished one simply replaces it; blocks already stored stay in
        // flash.
        b.writing = true;
        b.flags = flags;
        b.addr = w1;
        b.remaining = w2;
        b.crc_running = 0;
        b.have_result = false;
        // No data block could ever complete an empty write, because blocks of length 0 are
        // refused. With the CRC flag it succeeds only if the expected value is 0, the running
        // value's start.
        if (w2 == 0) finish_write(d);
        respond(d, KW_EP_CMD_IN, KW_RESP_READY, code, "", at, fault);
        return;
    }
    // Reports on the last write, naming FLASH_WRITE as the command. The result is not cleared, so
    // asking again gives the same answer until another write starts.
    case KW_CMD_GET_RESULT:
        if (b.writing)
            respond(d, KW_EP_CMD_IN, KW_RESP_ONGOING, KW_CMD_FLASH_WRITE, "", at, fault);
        else if (b.have_result)
            respond(d, KW_EP_CMD_IN, b.result_ok ? KW_RESP_SUCCESS : KW_RESP_ERROR,
                    KW_CMD_FLASH_WRITE, b.result_text, at, fault);
        else
            respond(d, KW_EP_CMD_IN, KW_RESP_ERROR, 0, "no command to report", at, fault);
        return;
    default:
        respond(d, KW_EP_CMD_IN, KW_RESP_ERROR, code,
                printf_text("unsupported command %I64u", code), at, fault);
        return;
    }
}

// Expects an open write, which device_receive checks. ERROR_TEXT and SHORT leave that write open
// with nothing consumed, whereas FLASH_ERROR and refused blocks end it.
void burner_data(Device* d, const uint8_t* p, uint32_t len, uint64_t at, const Applied& fault)
{
    ++d->stats.data_blocks;
    BurnerState& b = d->burner;
    Applied none;
    switch (fault.kind) {
    case KW_FAULT_NO_ANSWER:
        return;
    case KW_FAULT_ERROR_TEXT: {
        uint8_t r[16] = {};
        put32(r, (uint32_t)KW_RESP_ERROR << 25);
        r[4] = KW_CMD_FLASH_WRITE;
        r[5] = (uint8_t)(fault.arg > 255 ? 255 : fault.arg);
        queue_answer_at(d, KW_EP_DATA_IN, r, 16, at, none);
        std::string t = fault_text(r[5]);
        if (!t.empty()) queue_answer_at(d, KW_EP_CMD_IN, (const uint8_t*)t.data(), t.size(), at, none);
        return;
    }
    case KW_FAULT_SHORT:
        respond(d, KW_EP_DATA_IN, KW_RESP_READY, KW_CMD_FLASH_WRITE, "", at, fault);
        return;
    case KW_FAULT_FLASH_ERROR: {
        std::string t = printf_text("flash program failed at 0x%08I64X", b.addr);
        fail_write(d, t);
        respond(d, KW_EP_DATA_IN, KW_RESP_ERROR, KW_CMD_FLASH_WRITE, t, at, none);
        return;
    }
    default:
        break;
    }
    if (len == 0 || len > BURN_BLOCK_MAX || len > b.remaining) {
        std::string t = printf_text("bad data block of %I64u bytes (%I64u expected at most)", len,
                                    b.remaining < BURN_BLOCK_MAX ? b.remaining : BURN_BLOCK_MAX);
        fail_write(d, t);
        respond(d, KW_EP_DATA_IN, KW_RESP_ERROR, KW_CMD_FLASH_WRITE, t, at, fault);
        return;
    }
    // A dropped block skips both the flash and the running checksum, yet the address and the
    // remaining count move on and the host gets READY. The loss can therefore surface as a CRC
    // mismatch at the end.
    if (fault.kind != KW_FAULT_DROP_BLOCK) {
        if (!flash_store(d, b.addr, p, len)) {
            fail_write(d, "flash not available");
            respond(d, KW_EP_DATA_IN, KW_RESP_ERROR, KW_CMD_FLASH_WRITE, b.result_text, at, fault);
            return;
        }
        b.crc_running = crc64_update(b.crc_running, p, len);
    }
    b.addr += len;
    b.remaining -= len;
    if (b.remaining == 0) finish_write(d);
    respond(d, KW_EP_DATA_IN, KW_RESP_READY, KW_CMD_FLASH_WRITE, "", at, fault);
}

}  // namespace

// There is no inversion at start or end, so data may be split freely: begin with 0 and pass each
// result into the next call.
uint64_t crc64_update(uint64_t crc, const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; ++i) crc = g_crc.t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Names the exchange for choose_fault, or -1 for a packet the device would ignore. Its routing
// must stay in step with device_receive, or faults would hit the wrong packets.
int exchange_target(const Device* d, uint8_t ep, const uint8_t* data, uint32_t len)
{
    if (d->mode == MODE_ROM) return ep == KW_EP_DATA_OUT ? KW_T_ROM(len >= 2 ? data[1] : 0) : -1;
    if (ep == KW_EP_CMD_OUT) return KW_T_CMD(len >= 4 ? (le32(data) >> 25) : 0);
    if (ep == KW_EP_DATA_OUT && d->burner.writing) return KW_T_DATA;
    return -1;
}

static bool selects(int sel, int target, int ep)
{
    // Endpoint selectors are tested first because they look only at ep and so match even when the
    // target is -1.
    if ((sel & 0xF00) == 0x500) return ep >= 0 && sel == KW_T_EP(ep);
    if (target < 0 || target == KW_T_INIT) return sel == target;  // not an exchange
    if (sel == target) return true;
    if (sel == KW_T_ANY) return true;
    if (sel == KW_T_ROM_ANY) return (target & 0xF00) == 0x100;
    if (sel == KW_T_CMD_ANY) return (target & 0xF00) == 0x200;
    return false;
}

// The first fault that matches and has no skips left wins, and later entries are then not touched.
// With skip 2 and count 1, two matching exchanges pass this fault by, the third is hit, and the
// spent entry stays in the list with count 0.
Applied choose_fault(Device* d, int target, int ep)
{
    Applied a;
    for (Fault& f : d->faults) {
        if (!f.f.count || !selects(f.f.target, target, ep)) continue;
        if (f.f.skip) {
            --f.f.skip;
            continue;
        }
        if (f.f.count != KW_FOREVER) --f.f.count;
        a.kind = f.f.kind;
        a.arg = f.f.arg;
        a.arg2 = f.f.arg2;
        return a;
    }
    return a;
}

void device_receive(Device* d, uint8_t ep, const uint8_t* data, uint32_t len, uint64_t at,
                    const Applied& fault)
{
    if (d->mode == MODE_ROM) {
        if (ep == KW_EP_DATA_OUT) rom_packet(d, data, len, at, fault);
        return;  // the ROM loader listens on 0x04 only
    }
    if (ep == KW_EP_CMD_OUT)
        burner_command(d, data, len, at, fault);
    else if (ep == KW_EP_DATA_OUT && d->burner.writing)
        burner_data(d, data, len, at, fault);
    // data outside a FLASH_WRITE is dropped unanswered
}

// Unread answers are discarded along with the loader and burner state. Statistics and scripted
// faults are not touched, so they carry on across a reset.
void device_reset_state(Device* d)
{
    d->mode = MODE_ROM;
    d->rom = RomState();
    d->burner = BurnerState();
    d->in_queue[0].clear();
    d->in_queue[1].clear();
}

}  // namespace usbsim
