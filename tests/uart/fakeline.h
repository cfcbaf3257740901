// A scripted serial line for the engine's unit tests: it stands in for the seven line
// functions (linked instead of the Win32 ones) and answers each request as a small device
// model or a test's script says. Its frame parsing is its own, not the engine's.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fakeline {

typedef std::vector<uint8_t> Bytes;

struct Request {
    uint8_t dir = 0;
    uint8_t com = 0;
    uint16_t size = 0;
    uint32_t check = 0;
    Bytes data;    // the SIZE bytes after the header
    Bytes packet;  // the whole decoded packet
    Bytes wire;    // the frame as written
    uint32_t baud = 0;  // line speed when it was written
    uint32_t readConstant = 0;  // the read constant in force when it was written
    uint32_t Word(size_t i) const;  // little-endian data word i
};

struct Reply {
    // kLate: the status lands once a read has found the line silent, and a purge drops it.
    // kInFlight: the status is still on its way for `inFlightReads` reads (no purge drops
    // it); answers to later requests follow it, as a device sends them in order.
    enum Kind { kStatus, kSilent, kWire, kLate, kInFlight };
    Kind kind = kStatus;
    // kStatus / kLate: a status frame
    uint8_t dir = 1;
    int com = -1;  // -1: echo the request's
    uint8_t data0 = 0;
    uint8_t data1 = 0;
    Bytes extra;   // bytes after the 10-byte status (the digest of FLASH_MD5)
    // kWire: raw bytes, one element per burst (a gap between bursts)
    std::vector<Bytes> bursts;
    size_t inFlightReads = 1;

    static Reply Ok() { return Reply(); }
    static Reply Silent() { Reply r; r.kind = kSilent; return r; }
    static Reply Refused(uint8_t data0 = 1, uint8_t data1 = 0)
    {
        Reply r;
        r.data0 = data0;
        r.data1 = data1;
        return r;
    }
    static Reply InFlight(size_t reads)
    {
        Reply r;
        r.kind = kInFlight;
        r.inFlightReads = reads;
        return r;
    }
    static Reply Wire(std::vector<Bytes> bursts)
    {
        Reply r;
        r.kind = kWire;
        r.bursts = std::move(bursts);
        return r;
    }
};

// SLIP frame of a packet, written here independently of the engine's encoder.
Bytes Frame(const Bytes& packet);
Bytes Status(uint8_t com, uint8_t dir = 1, uint8_t data0 = 0, uint8_t data1 = 0);

struct Device {
    // null: the default model (accept everything, a FLASH_MD5 answer with the digest of the
    // blocks taken since FLASH_BEGIN). The index counts every request written.
    std::function<Reply(const Request&, size_t index)> script;
    uint32_t listenBaud = 0;  // nonzero: ROM_SYNC is answered only at this speed
    int shortWriteBy = 0;     // the next write reports this many bytes fewer
    bool writeFails = false;
    bool timeoutsFail = false;  // serial_set_timeouts fails (and changes nothing)

    std::vector<Request> requests;
    std::vector<uint32_t> speeds;         // every serial_set_state
    std::vector<uint32_t> readConstants;  // every serial_set_timeouts that succeeded
    uint32_t readConstant = 1000;         // in force (serial_open sets 1000)
    uint32_t baud = 115200;
    size_t reads = 0;
    // The read constant in force at each read that found the line silent: what a real line
    // would have waited, without waiting.
    std::vector<uint32_t> silentReads;
    size_t purges = 0;
    std::map<uint32_t, Bytes> flashBlocks;  // by sequence, since the last FLASH_BEGIN

    std::vector<Bytes> queue;   // bursts waiting to be read
    Bytes late;                 // arrives once the exchange's read found the line silent
    std::vector<Bytes> inFlight;  // on the way, in order; lands after inFlightReads reads
    size_t inFlightReads = 0;

    Reply Model(const Request& req);
    size_t Count(uint8_t com) const;
};

// The one device of the test (reset by Reset()).
Device& Dev();
void Reset();
HANDLE Handle();  // what the fake serial_open returns

// Trace lines the engine wrote since Reset().
std::vector<std::string> Traces();
bool Traced(const std::string& text);

}  // namespace fakeline
