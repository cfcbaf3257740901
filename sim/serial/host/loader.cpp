// The chip behind the line: its ROM loader, the RAM loader once downloaded, the scripted
// faults, and the control calls that set them up and read them out.
#include <string.h>

#include <algorithm>

#include "device.h"
#include "log.h"
#include "md5.h"

namespace serialsim {

using namespace proto;

namespace {

// Turns each decoded request frame into loader state changes and one queued answer. HandleFrame
// counts the request, collects the scripted faults that hit it, passes it to the ROM or RAM loader
// handler according to m_state, and hands the resulting Answer to SendAnswer, which builds the
// wire bytes and their timing. Handlers report failure by filling in the Answer, not by return
// value. A matching MEM_END moves the chip from the ROM to the RAM loader, so flash commands need
// that step or StartInRamLoader first. The control calls at the end change or copy the same state
// under m_mu.
constexpr uint32_t kResendMarker = 0x55555555;
constexpr uint32_t kWindow = 0x80000000u;

// Reads a little-endian word byte by byte, so p needs no alignment. The cast on the top byte keeps
// the shift out of the sign bit: 00 00 00 80 gives 0x80000000.
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

// XORs the payload into a seed of 0xEF, so the single byte 0x01 gives 0xEE. The result is widened
// to 32 bits, and since callers compare it with the whole check word, the upper three bytes of
// that word must be zero.
uint32_t Checksum(const uint8_t* p, uint32_t n) {
    if (n == 0)
        return 0;
    uint8_t c = 0xEF;
    for (uint32_t i = 0; i < n; ++i)
        c ^= p[i];
    return c;
}

// A valid body is 36 bytes: the four head bytes, then 32 times 0x55. The length test comes first
// because the comparisons read that far.
bool SyncBodyOk(const uint8_t* d, uint32_t n) {
    static const uint8_t head[4] = {0x07, 0x07, 0x12, 0x20};
    if (n != 36 || memcmp(d, head, 4) != 0)
        return false;
    for (uint32_t i = 4; i < 36; ++i)
        if (d[i] != 0x55)
            return false;
    return true;
}

// Returns -1 for a command without a counter of its own; HandleFrame then counts it just as a
// request, and the loader refuses it.
int CounterFor(uint8_t com) {
    switch (com) {
    case CMD_SYNC: return C_SYNCS;
    case CMD_MEM_BEGIN: return C_MEM_BEGINS;
    case CMD_MEM_DATA: return C_MEM_DATAS;
    case CMD_MEM_END: return C_MEM_ENDS;
    case CMD_CHANGE_BAUDRATE: return C_CHANGE_BAUDS;
    case CMD_FLASH_BEGIN: return C_FLASH_BEGINS;
    case CMD_FLASH_DATA: return C_FLASH_DATAS;
    case CMD_FLASH_MD5: return C_FLASH_MD5S;
    case CMD_FLASH_END: return C_FLASH_ENDS;
    default: return -1;
    }
}

// Faults that only mean something for one kind of request wait for that kind.
bool Applies(const Fault& f, uint8_t com) {
    // An explicit command overrides the natural one of the kind. A FLASH_CORRUPT fault set for
    // CMD_SYNC therefore matches a SYNC and is used up there without any visible effect.
    if (f.command != CMD_ANY)
        return f.command == com;
    switch (f.kind) {
    case FAULT_WRONG_MD5: return com == CMD_FLASH_MD5;
    case FAULT_FLASH_WRITE_ERROR:
    case FAULT_FLASH_CORRUPT: return com == CMD_FLASH_DATA;
    case FAULT_DROP_BLOCK: return com == CMD_FLASH_DATA || com == CMD_MEM_DATA;
    default: return true;
    }
}

}  // namespace

// The sum of the faults that hit one request. The defaults mean an untouched request. HandleFrame
// acts on unplug, silence and refuse, the RAM loader on writeError, corrupt and wrongMd5, and
// SendAnswer on the rest.
struct Device::Effects {
    bool silence = false, unplug = false, refuse = false, writeError = false, corrupt = false;
    bool wrongMd5 = false, badEscape = false, garbage = false, overlong = false;
    bool shortFrame = false, truncate = false, split = false;
    uint32_t refuseKind = 0, refuseValue = 0, lateMs = 0, busyMs = 0, splitGap = 0, splitAt = 0;
    uint32_t truncAt = 0, garbageLen = 0, overlongLen = 0, shortLen = 0, corruptAt = 0;
    uint32_t md5Byte = 0;
};

// The status to send, before framing. reqCom keeps the request's command apart from com, which a
// fault may change, so that SendAnswer can still tell whether a digest belongs in the answer and
// whether the COM was altered.
struct Device::Answer {
    uint8_t dir = 1, com = 0, data0 = 0, data1 = 0;
    uint8_t reqCom = 0;
    uint8_t md5[16] = {};
    uint32_t baud = 0;
    bool endsTransfer = false;
};

// Walks the script once per request and uses it up on the way, so it must run exactly once for a
// request. Several faults can merge into one result: delays add up, while for other parameters the
// later fault in the list wins.
Device::Effects Device::MatchFaults(uint8_t com) {
    Effects e;
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        Fault& f = *it;
        if (!Applies(f, com)) {
            ++it;
            continue;
        }
        // A skipped request uses up skip but not count. With skip 2 and count 1, the first two
        // matching requests pass, the third is hit and the fault is then removed.
        if (f.skip > 0) {
            --f.skip;
            ++it;
            continue;
        }
        ++m_c[C_FAULTS];
        switch (f.kind) {
        case FAULT_SILENCE:
        case FAULT_DROP_BLOCK: e.silence = true; break;
        case FAULT_LATE: e.lateMs += f.p1; break;
        case FAULT_SPLIT: e.split = true; e.splitGap = f.p1; e.splitAt = f.p2; break;
        case FAULT_TRUNCATE: e.truncate = true; e.truncAt = f.p2; break;
        case FAULT_GARBAGE: e.garbage = true; e.garbageLen = f.p1 ? f.p1 : 8; break;
        case FAULT_BAD_ESCAPE: e.badEscape = true; break;
        case FAULT_OVERLONG: e.overlong = true; e.overlongLen = f.p1 ? f.p1 : 80; break;
        case FAULT_SHORT: e.shortFrame = true; e.shortLen = f.p1 ? f.p1 : 8; break;
        case FAULT_REFUSE: e.refuse = true; e.refuseKind = f.p1; e.refuseValue = f.p2; break;
        // The modulo keeps the index inside the 16-byte digest whatever p1 holds.
        case FAULT_WRONG_MD5: e.wrongMd5 = true; e.md5Byte = f.p1 % 16; break;
        case FAULT_FLASH_WRITE_ERROR: e.writeError = true; break;
        case FAULT_FLASH_CORRUPT: e.corrupt = true; e.corruptAt = f.p1; break;
        case FAULT_UNPLUG: e.unplug = true; break;
        case FAULT_BUSY: e.busyMs += f.p1; break;
        }
        // A negative count fails the first test and so never runs out. Erasing returns the next
        // iterator, so the loop must not advance it again.
        if (f.count > 0 && --f.count == 0)
            it = m_faults.erase(it);
        else
            ++it;
    }
    return e;
}

void Device::Refuse(Answer* a, uint8_t error) {
    a->data0 = 1;
    a->data1 = error;
}

// Opens a new record and makes it current. An earlier record that never saw its END stays in the
// list as not ended.
void Device::BeginTransfer(uint32_t kind, uint32_t offset, uint32_t size, int64_t startNs) {
    std::vector<uint64_t> t(T_COUNT, 0);
    t[T_KIND] = kind;
    t[T_OFFSET] = offset;
    t[T_SIZE] = size;
    t[T_BEGIN_US] = (uint64_t)(startNs / 1000);
    m_transfers.push_back(t);
    // Dropping the oldest record shifts the others down by one, so the current index is taken
    // after the erase: the 257th record ends up at index 255.
    if (m_transfers.size() > 256)
        m_transfers.erase(m_transfers.begin());
    m_curTransfer = (int)m_transfers.size() - 1;
}

// startNs and endNs are the wire times of the frame. The start becomes the begin time of a
// transfer, and the end is the earliest moment an answer may leave.
void Device::HandleFrame(const std::vector<uint8_t>& f, int64_t startNs, int64_t endNs) {
    if (m_state != STATE_ROM && m_state != STATE_RAM_LOADER)
        return;  // a crashed chip takes nothing
    // The eight header bytes are direction, command, 16-bit size and 32-bit check word. The length
    // test goes first so that the reads below stay inside the frame.
    if (f.size() < 8 || f[0] != 0) {
        ++m_c[C_RX_BAD_FRAMES];
        return;
    }
    uint8_t com = f[1];
    uint32_t size = f[2] | (f[3] << 8);
    uint32_t check = Le32(&f[4]);
    // Counting comes before the faults, so a request that is silenced or refused by a fault still
    // shows up in the counters.
    ++m_c[C_REQUESTS];
    int counter = CounterFor(com);
    if (counter >= 0)
        ++m_c[counter];

    Effects eff = MatchFaults(com);
    if (eff.unplug) {
        Log("%s: unplugged by a fault at COM 0x%02x", m_com.c_str(), com);
        ClosePair();
        m_state = STATE_UNPLUGGED;
        return;
    }
    if (eff.silence) {
        // The block was not taken, so its repeat must carry the resend words; ProcessFlashData
        // checks this flag.
        if (com == CMD_FLASH_DATA)
            m_expectResend = true;
        return;
    }
    Answer a;
    a.com = a.reqCom = com;
    // Taken before the handlers run, because MEM_END and CHANGE_BAUDRATE change m_speed. A change
    // from 115200 to 921600 is thus still acknowledged at 115200.
    a.baud = m_speed;  // an answer goes at the speed its request came at
    if (eff.refuse) {
        // The handlers are bypassed, so a refusal by fault leaves the loader state alone.
        // REFUSE_DATA0 and any unlisted kind take the default branch.
        switch (eff.refuseKind) {
        case REFUSE_WRONG_COM: a.com = eff.refuseValue ? (uint8_t)eff.refuseValue : com ^ 0x80; break;
        case REFUSE_DIR0: a.dir = 0; break;
        case REFUSE_DATA1: a.data1 = eff.refuseValue ? (uint8_t)eff.refuseValue : 1; break;
        default: a.data0 = eff.refuseValue ? (uint8_t)eff.refuseValue : 1; break;
        }
        if (com == CMD_FLASH_DATA)
            m_expectResend = true;
    } else if (size != f.size() - 8) {
        Refuse(&a, ERR_BAD_FORMAT);
        if (com == CMD_FLASH_DATA)
            m_expectResend = true;
    } else {
        // From here size equals the number of payload bytes, so the handlers can bound their reads
        // by n alone. m_frameStart is how the start time reaches BeginTransfer.
        m_frameStart = startNs;
        if (m_state == STATE_ROM)
            ProcessRom(com, f.data() + 8, size, check, &a);
        else
            ProcessRamLoader(com, f.data() + 8, size, check, eff, &a);
    }
    int64_t end = SendAnswer(a, eff, endNs);
    // The end time is known after queueing, since it depends on pacing and on any delay fault.
    if (a.endsTransfer && m_curTransfer >= 0) {
        m_transfers[m_curTransfer][T_ENDED] = 1;
        m_transfers[m_curTransfer][T_END_US] = (uint64_t)(end / 1000);
    }
}

// The commands the chip takes before a RAM loader runs. A request is checked in full before it
// changes any download state, so a refused one can be sent again.
void Device::ProcessRom(uint8_t com, const uint8_t* d, uint32_t n, uint32_t check, Answer* a) {
    switch (com) {
    case CMD_SYNC:
        if (!SyncBodyOk(d, n))
            Refuse(a, ERR_BAD_FORMAT);
        return;
    case CMD_MEM_BEGIN: {
        if (n != 16)
            return Refuse(a, ERR_BAD_FORMAT);
        uint32_t total = Le32(d), blocks = Le32(d + 4), blockSize = Le32(d + 8);
        // Tested before the rounding below, which therefore cannot overflow.
        if (total > kRamSize)
            return Refuse(a, ERR_OUT_OF_RANGE);
        // The block count is rounded up: 5000 bytes need (5000 + 2047) / 2048 = 3 blocks. A total
        // of 0 needs 0 blocks, and MEM_END may then follow at once.
        if (blockSize != 2048 || blocks != (total + 2047) / 2048)
            return Refuse(a, ERR_BAD_SIZE);
        m_ram.clear();
        m_ramBegun = true;
        m_ramSize = total;
        m_ramSeq = 0;
        m_c[C_RAM_BYTES] = 0;
        BeginTransfer(CMD_MEM_BEGIN, Le32(d + 12), total, m_frameStart);
        return;
    }
    case CMD_MEM_DATA: {
        if (!m_ramBegun)
            return Refuse(a, ERR_BAD_SEQUENCE);
        // The n < 16 test guards both the header reads and the subtraction, which would wrap for a
        // shorter body.
        if (n < 16 || Le32(d) != n - 16)
            return Refuse(a, ERR_BAD_FORMAT);
        uint32_t len = n - 16, seq = Le32(d + 4);
        if (len == 0 || len > 2048)
            return Refuse(a, ERR_BAD_SIZE);
        if (Le32(d + 8) != 0 || Le32(d + 12) != 0) {
            ++m_c[C_MARKER_ERRORS];
            return Refuse(a, ERR_BAD_MARKER);
        }
        if (check != Checksum(d + 16, len)) {
            ++m_c[C_CHECKSUM_ERRORS];
            return Refuse(a, ERR_BAD_CHECKSUM);
        }
        // Points into m_transfers, so it holds just while no record is added or dropped; this case
        // does neither.
        std::vector<uint64_t>* t = m_curTransfer >= 0 ? &m_transfers[m_curTransfer] : nullptr;
        // The block before the expected one is a repeat whose answer did not get through. It is
        // acknowledged and counted, but not appended again.
        if (seq + 1 == m_ramSeq) {
            ++m_c[C_DUPLICATE_BLOCKS];
            if (t)
                ++(*t)[T_BLOCKS];
            return;
        }
        if (seq != m_ramSeq) {
            ++m_c[C_SEQUENCE_ERRORS];
            return Refuse(a, ERR_BAD_SEQUENCE);
        }
        // Only the final block may be short. For 5000 bytes the lengths must be 2048, 2048 and
        // 904.
        size_t after = m_ram.size() + len;
        if (after > m_ramSize || (len != 2048 && after != m_ramSize))
            return Refuse(a, ERR_BAD_SIZE);
        m_ram.insert(m_ram.end(), d + 16, d + 16 + len);
        ++m_ramSeq;
        m_c[C_RAM_BYTES] = m_ram.size();
        if (t) {
            ++(*t)[T_BLOCKS];
            (*t)[T_RECEIVED] += len;
        }
        return;
    }
    case CMD_MEM_END: {
        if (n != 8)
            return Refuse(a, ERR_BAD_FORMAT);
        if (!m_ramBegun || m_ram.size() != m_ramSize)
            return Refuse(a, ERR_NOT_COMPLETE);
        // With no expected image set, any complete download is accepted.
        bool ok = !m_haveExpectedRam || m_ram == m_expectedRam;
        m_c[C_RAM_IMAGE_OK] = ok ? 1 : 0;
        // Set for a wrong image too: MEM_END is still answered with success, and the chip falls
        // silent after that.
        a->endsTransfer = true;
        m_ramBegun = false;
        if (ok) {
            m_state = STATE_RAM_LOADER;
            // The RAM loader starts at the handshake speed, whatever speed the ROM used. The
            // speed-tracking fields are cleared because they belong to the old speed.
            m_speed = m_handshake;
            m_nsRun = 0;
            m_nsFollow = 0;
            Log("%s: RAM loader of %u bytes runs, listening at %u", m_com.c_str(),
                (unsigned)m_ram.size(), m_speed);
        } else {
            m_state = STATE_CRASHED;
            Log("%s: RAM loader of %u bytes is not the expected image: crashed", m_com.c_str(),
                (unsigned)m_ram.size());
        }
        return;
    }
    default:
        return Refuse(a, ERR_BAD_COMMAND);
    }
}

// The commands after the download. MEM_* requests fall to the default branch, so a new RAM image
// needs a return to the ROM state first.
void Device::ProcessRamLoader(uint8_t com, const uint8_t* d, uint32_t n, uint32_t check,
                              const Effects& eff, Answer* a) {
    switch (com) {
    case CMD_SYNC:
        if (!SyncBodyOk(d, n))
            Refuse(a, ERR_BAD_FORMAT);
        return;
    case CMD_CHANGE_BAUDRATE: {
        if (n != 8)
            return Refuse(a, ERR_BAD_FORMAT);
        uint32_t next = Le32(d), current = Le32(d + 4);
        // The sender must name the speed in use now, which catches a request made from a stale
        // idea of the line speed.
        if (current != m_speed || next < 9600 || next > 4000000)
            return Refuse(a, ERR_BAD_SPEED);
        Log("%s: line speed %u -> %u", m_com.c_str(), m_speed, next);
        m_speed = next;
        m_nsFollow = next;  // the engine moves along once it has the answer
        m_c[C_LAST_NEW_BAUD] = next;
        return;
    }
    case CMD_FLASH_BEGIN: {
        if (n != 16)
            return Refuse(a, ERR_BAD_FORMAT);
        uint32_t total = Le32(d), blocks = Le32(d + 4), blockSize = Le32(d + 8);
        uint32_t offset = Le32(d + 12);
        // Summed in 64 bits, because offset and total can each be near 4 GiB and would wrap in 32.
        // Passing this also keeps the block rounding below from overflowing.
        if ((uint64_t)offset + total > kFlashSize)
            return Refuse(a, ERR_OUT_OF_RANGE);
        if (blockSize != 4096 || blocks != (total + 4095) / 4096)
            return Refuse(a, ERR_BAD_SIZE);
        m_flashBegun = true;
        m_flashOffset = offset;
        m_flashSize = total;
        m_flashSeq = 0;
        m_flashRecv = 0;
        BeginTransfer(CMD_FLASH_BEGIN, offset, total, m_frameStart);
        return;
    }
    case CMD_FLASH_DATA: {
        ProcessFlashData(d, n, check, eff, a);
        // Covers the outcomes of the block handler; HandleFrame sets the flag itself for blocks
        // that never get this far. An accepted block, a repeated one included, clears it.
        m_expectResend = a->data0 != 0 || a->data1 != 0;
        return;
    }
    case CMD_FLASH_MD5: {
        if (n != 16)
            return Refuse(a, ERR_BAD_FORMAT);
        uint32_t address = Le32(d), len = Le32(d + 4);
        // Addresses are given in the window that starts at 0x80000000: 0x80010000 means flash
        // offset 0x10000. The lower bound is tested first so that the subtraction cannot wrap.
        if (address < kWindow || (uint64_t)(address - kWindow) + len > kFlashSize)
            return Refuse(a, ERR_OUT_OF_RANGE);
        Md5(m_flash.data() + (address - kWindow), len, a->md5);
        // Only the reported digest changes; the flash content stays as it was.
        if (eff.wrongMd5)
            a->md5[eff.md5Byte] ^= 0xFF;
        if (m_curTransfer >= 0)
            ++m_transfers[m_curTransfer][T_MD5_ASKED];
        return;
    }
    case CMD_FLASH_END:
        if (n != 4)
            return Refuse(a, ERR_BAD_FORMAT);
        m_c[C_LAST_END_FLAG] = Le32(d);
        // Without an open download the request is still accepted, but the last record keeps its
        // end time.
        a->endsTransfer = m_flashBegun;
        m_flashBegun = false;
        return;
    default:
        return Refuse(a, ERR_BAD_COMMAND);
    }
}

// Checks run from format to marker, checksum, sequence and size, and the flash is written after
// all of them. A refused block leaves m_flashSeq where it was, so the sender has to repeat the
// same number.
void Device::ProcessFlashData(const uint8_t* d, uint32_t n, uint32_t check, const Effects& eff,
                              Answer* a) {
    if (!m_flashBegun)
        return Refuse(a, ERR_BAD_SEQUENCE);
    if (n < 16 || Le32(d) != n - 16)
        return Refuse(a, ERR_BAD_FORMAT);
    uint32_t len = n - 16, seq = Le32(d + 4), r1 = Le32(d + 8), r2 = Le32(d + 12);
    if (len == 0 || len > 4096)
        return Refuse(a, ERR_BAD_SIZE);
    // A block that follows a failed attempt must say it is a resend; nothing else is valid.
    if (r1 != r2 || (r1 != 0 && r1 != kResendMarker) || (m_expectResend && r1 == 0)) {
        // Both words must agree: 0 and 0 for a first attempt, 0x55555555 twice for a resend. The
        // resend words are also accepted when no failure came before, as when an answer was lost
        // on the line.
        ++m_c[C_MARKER_ERRORS];
        return Refuse(a, ERR_BAD_MARKER);
    }
    if (check != Checksum(d + 16, len)) {
        ++m_c[C_CHECKSUM_ERRORS];
        return Refuse(a, ERR_BAD_CHECKSUM);
    }
    // Placed before any change to flash or sequence, so the same block can succeed when it is sent
    // again.
    if (eff.writeError)
        return Refuse(a, ERR_WRITE_FAILED);
    std::vector<uint64_t>* t = m_curTransfer >= 0 ? &m_transfers[m_curTransfer] : nullptr;
    if (r1 == kResendMarker) {
        ++m_c[C_RESENT_BLOCKS];
        if (t)
            ++(*t)[T_RESENDS];
    }
    if (seq + 1 == m_flashSeq) {
        // its answer was lost on the way: acknowledge again, write nothing twice
        ++m_c[C_DUPLICATE_BLOCKS];
        if (t)
            ++(*t)[T_BLOCKS];
        return;
    }
    if (seq != m_flashSeq) {
        ++m_c[C_SEQUENCE_ERRORS];
        return Refuse(a, ERR_BAD_SEQUENCE);
    }
    uint32_t after = m_flashRecv + len;
    // Only the last block may be shorter than 4096. That keeps seq * 4096 equal to the bytes
    // received so far, and the write below inside the range FLASH_BEGIN accepted.
    if (after > m_flashSize || (len != 4096 && after != m_flashSize))
        return Refuse(a, ERR_BAD_SIZE);
    uint8_t* dst = m_flash.data() + m_flashOffset + (size_t)seq * 4096;
    memcpy(dst, d + 16, len);
    // Done after the copy while the answer stays a success, so the damage shows in a later digest
    // or read of that range.
    if (eff.corrupt)
        dst[eff.corruptAt % len] ^= 0xFF;
    ++m_flashSeq;
    m_flashRecv = after;
    m_c[C_FLASH_BYTES] += len;
    if (t) {
        ++(*t)[T_BLOCKS];
        (*t)[T_RECEIVED] += len;
    }
}

// Applies the answer faults in a fixed order: decoded length, noise, framing, bad escape, cut,
// then timing. Returns what Enqueue reports for the last piece, which HandleFrame records as the
// end of the transfer.
int64_t Device::SendAnswer(const Answer& a, const Effects& eff, int64_t frameEnd) {
    std::vector<uint8_t> dec(10, 0);
    dec[0] = a.dir;
    dec[1] = a.com;
    dec[8] = a.data0;
    dec[9] = a.data1;
    if (a.reqCom == CMD_FLASH_MD5)
        dec.insert(dec.end(), a.md5, a.md5 + 16);
    if (eff.overlong && eff.overlongLen > dec.size())
        dec.resize(eff.overlongLen, 0);
    if (eff.shortFrame && eff.shortLen < dec.size())
        dec.resize(eff.shortLen);
    // Written after the resizing so that SIZE agrees with the altered frame: a plain status of 10
    // bytes says 2, one with a digest says 18.
    if (dec.size() >= 4) {
        size_t size = dec.size() >= 8 ? dec.size() - 8 : 0;
        dec[2] = (uint8_t)size;
        dec[3] = (uint8_t)(size >> 8);
    }
    std::vector<uint8_t> wire;
    if (eff.garbage)
        for (uint32_t i = 0; i < eff.garbageLen; ++i) {
            // The pattern does reach the delimiter, first at i = 67, where 67 * 37 + 17 = 2496 has
            // the low byte 0xC0. Replacing it keeps the noise from opening a frame.
            uint8_t g = (uint8_t)(i * 37 + 0x11);
            wire.push_back(g == kSlipEnd ? 0x3C : g);
        }
    size_t frameAt = wire.size();
    SlipEncode(dec.data(), dec.size(), &wire);
    if (eff.badEscape) {
        static const uint8_t bad[2] = {kSlipEsc, 0x01};
        wire.insert(wire.begin() + frameAt + 5, bad, bad + 2);
    }
    if (eff.truncate) {
        // The position counts from the first wire byte, so noise placed before the frame is part
        // of it. The split below counts the same way, on what the cut has left.
        size_t at = eff.truncAt ? std::min<size_t>(eff.truncAt, wire.size()) : wire.size() / 2;
        wire.resize(at);
    }
    ++m_c[C_ANSWERS];
    if (a.dir != 1 || a.com != a.reqCom || a.data0 || a.data1)
        ++m_c[C_REFUSALS];
    int64_t earliest = frameEnd + (int64_t)eff.lateMs * 1000000;
    // Work starts when both the request has arrived and the previous answer has left. With a
    // request ending at 100 ms, an earlier answer ending at 130 ms and 20 ms of work, the answer
    // leaves at 150 ms.
    if (eff.busyMs)
        earliest = std::max(earliest, m_txWireEnd) + (int64_t)eff.busyMs * 1000000;
    if (!eff.split)
        return Enqueue(std::move(wire), earliest, a.baud);
    size_t at = eff.splitAt ? std::min<size_t>(eff.splitAt, wire.size()) : wire.size() / 2;
    std::vector<uint8_t> rest(wire.begin() + at, wire.end());
    wire.resize(at);
    int64_t end1 = Enqueue(std::move(wire), earliest, a.baud);
    // The gap is measured from the end of the first piece on the wire, not from the request.
    return Enqueue(std::move(rest), end1 + (int64_t)eff.splitGap * 1000000, a.baud);
}

// Forgets downloads in progress and half-received frames. It leaves m_state and m_speed to the
// callers, and keeps flash, RAM image, faults and counters.
void Device::ResetLoaderState() {
    m_ramBegun = false;
    m_ramSeq = 0;
    m_flashBegun = false;
    m_flashSeq = 0;
    m_flashRecv = 0;
    m_expectResend = false;
    m_nsRun = 0;
    m_nsFollow = 0;
    m_slip.Reset();
    m_rawEcho = false;
}

// ---- control calls ----

void Device::SetRamImage(const std::vector<uint8_t>& image) {
    // m_mu is not recursive, so a control call holding it must not call another one that locks it.
    std::lock_guard<std::mutex> lk(m_mu);
    m_expectedRam = image;
    m_haveExpectedRam = !image.empty();
}

void Device::SetHandshakeSpeed(uint32_t baud) {
    std::lock_guard<std::mutex> lk(m_mu);
    // The current speed is unaffected; the value is used at the next successful MEM_END or
    // StartInRamLoader.
    m_handshake = baud;
}

void Device::Reset() {
    std::lock_guard<std::mutex> lk(m_mu);
    ResetLoaderState();
    m_faults.clear();
    m_rxq.clear();
    // Counts the 0xC0 bytes in m_rxq, so the two must be cleared together.
    m_rxqEnds = 0;
    m_txq.clear();
    m_txBlocked = false;
    // An unplugged device stays unplugged, since a reset does not open a new pair.
    if (m_state != STATE_UNPLUGGED)
        m_state = STATE_ROM;
    m_speed = 115200;
    Wake();
}

// Unlike Reset, this keeps the scripted faults. m_ram is not filled in, so ReadRam still gives the
// bytes of the last download.
void Device::StartInRamLoader() {
    std::lock_guard<std::mutex> lk(m_mu);
    ResetLoaderState();
    if (m_state != STATE_UNPLUGGED)
        m_state = STATE_RAM_LOADER;
    m_speed = m_handshake;
    Wake();
}

void Device::AddFault(const Fault& f) {
    std::lock_guard<std::mutex> lk(m_mu);
    // A count of 0 must not enter the list: MatchFaults counts down positive values alone and
    // would apply such a fault without end.
    if (f.count != 0)
        m_faults.push_back(f);
}

void Device::ClearFaults() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_faults.clear();
}

bool Device::ReadFlash(uint32_t offset, uint32_t length, std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> lk(m_mu);
    // The 64-bit sum keeps a large offset from wrapping round to a small one and passing the test.
    if ((uint64_t)offset + length > kFlashSize)
        return false;
    out->assign(m_flash.begin() + offset, m_flash.begin() + offset + length);
    return true;
}

bool Device::WriteFlash(uint32_t offset, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lk(m_mu);
    if ((uint64_t)offset + data.size() > kFlashSize)
        return false;
    std::copy(data.begin(), data.end(), m_flash.begin() + offset);
    return true;
}

void Device::EraseFlash() {
    std::lock_guard<std::mutex> lk(m_mu);
    std::fill(m_flash.begin(), m_flash.end(), 0xFF);
}

std::vector<uint8_t> Device::ReadRam() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_ram;
}

std::vector<uint64_t> Device::Counters() {
    std::lock_guard<std::mutex> lk(m_mu);
    // Starts from the running counters, then overwrites the entries whose live values are kept in
    // other fields or read from the clock.
    std::vector<uint64_t> c(m_c, m_c + C_COUNT);
    c[C_STATE] = m_state;
    c[C_SPEED] = m_speed;
    c[C_TTY_SPEED] = m_ttySpeed;
    c[C_CLOCK_US] = (uint64_t)(NowNs() / 1000);
    c[C_HANDSHAKE_SPEED] = m_handshake;
    return c;
}

void Device::ResetCounters() {
    std::lock_guard<std::mutex> lk(m_mu);
    // The mapping is a present condition, not a count, so it survives the clearing.
    uint64_t mapped = m_c[C_MAPPED];
    for (uint64_t& v : m_c)
        v = 0;
    m_c[C_MAPPED] = mapped;
    // Stored as all ones, which reads as -1 when narrowed to a signed value: no image judged yet.
    m_c[C_RAM_IMAGE_OK] = (uint64_t)(int64_t)-1;
    m_transfers.clear();
    // The old index would point past the emptied list. A download in progress goes on, but is not
    // recorded until the next BEGIN.
    m_curTransfer = -1;
}

std::vector<uint64_t> Device::Transfers() {
    std::lock_guard<std::mutex> lk(m_mu);
    std::vector<uint64_t> out;
    // Records are laid end to end, oldest first, so a reader splits the result every T_COUNT
    // values.
    for (const auto& t : m_transfers)
        out.insert(out.end(), t.begin(), t.end());
    return out;
}

void Device::SetRawMode(bool echo, uint32_t baud) {
    std::lock_guard<std::mutex> lk(m_mu);
    ResetLoaderState();
    if (m_state != STATE_UNPLUGGED)
        m_state = STATE_RAW;
    // Must follow ResetLoaderState, which turns echo off.
    m_rawEcho = echo;
    m_speed = baud;
    m_rawBuf.clear();
    Wake();
}

void Device::RawSend(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(m_mu);
    // There is no check for raw mode, so the bytes are queued in any state, at the speed the
    // device has now.
    Enqueue(bytes, NowNs(), m_speed);
    Wake();
}

std::vector<uint8_t> Device::RawReceived(bool clear) {
    std::lock_guard<std::mutex> lk(m_mu);
    std::vector<uint8_t> out = m_rawBuf;
    if (clear)
        m_rawBuf.clear();
    return out;
}

}  // namespace serialsim
