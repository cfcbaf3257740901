// The scripted line behind serial_open, serial_read, serial_write and the rest.
#include "fakeline.h"

#include "serialport.h"
#include "uarttrace.h"

#include "mbedtls/md5.h"

#include <string.h>

namespace fakeline {

namespace {

// Null until the first Reset(), and Dev() dereferences it unchecked, so Reset() has to run before
// any line function is called.
Device* g_dev = nullptr;
std::vector<std::string> g_traces;

void __cdecl Sink(const char* text) { g_traces.push_back(text); }

// The top byte is widened to unsigned before its shift; as an int, a value of 0x80 or more would
// be shifted into the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// C0 ... C0 of one request, un-escaped; false when the frame is not whole.
bool Unframe(const uint8_t* wire, uint32_t len, Bytes* out)
{
    if (len < 2 || wire[0] != 0xC0 || wire[len - 1] != 0xC0) return false;
    out->clear();
    for (uint32_t i = 1; i + 1 < len; ++i) {
        // An escape counts only if its second byte lies before the closing C0. A DB right before
        // the closing C0 is kept as a plain byte.
        if (wire[i] == 0xDB && i + 2 < len) {
            ++i;
            // An unknown escape becomes 0xFF instead of failing the frame, so a wrong encoder
            // shows up as wrong packet bytes in the recorded request.
            out->push_back(wire[i] == 0xDC ? 0xC0 : wire[i] == 0xDD ? 0xDB : 0xFF);
        } else {
            out->push_back(wire[i]);
        }
    }
    return true;
}

}  // namespace

uint32_t Request::Word(size_t i) const { return data.size() >= 4 * i + 4 ? Le32(&data[4 * i]) : 0; }

Bytes Frame(const Bytes& packet)
{
    Bytes w{0xC0};
    for (uint8_t b : packet) {
        // Example: the packet 01 C0 DB goes out as C0 01 DB DC DB DD C0, so a C0 inside the frame
        // can only be a delimiter.
        if (b == 0xC0) { w.push_back(0xDB); w.push_back(0xDC); }
        else if (b == 0xDB) { w.push_back(0xDB); w.push_back(0xDD); }
        else w.push_back(b);
    }
    w.push_back(0xC0);
    return w;
}

Bytes Status(uint8_t com, uint8_t dir, uint8_t data0, uint8_t data1)
{
    return Bytes{dir, com, 2, 0, 0, 0, 0, 0, data0, data1};
}

Reply Device::Model(const Request& req)
{
    // Checked before anything else, so a request at the wrong speed changes no device state. A
    // listenBaud of 0 answers at whatever speed is set.
    if (req.com == 0x08 && listenBaud && baud != listenBaud) return Reply::Silent();
    if (req.com == 0x02) flashBlocks.clear();
    if (req.com == 0x03) {
        uint32_t n = req.Word(0);
        uint32_t seq = req.Word(1);
        // The payload follows four header words, hence the 16. Storing by sequence makes a resent
        // block replace its first copy instead of entering the digest twice.
        flashBlocks[seq] = Bytes(req.data.begin() + 16, req.data.begin() + 16 + n);
    }
    Reply r;
    if (req.com == 0x13) {
        mbedtls_md5_context c;
        mbedtls_md5_init(&c);
        mbedtls_md5_starts_ret(&c);
        // The map iterates in ascending sequence, so the digest covers the image in order. With no
        // blocks it is the MD5 of empty input, which is what an empty image needs.
        for (auto& b : flashBlocks) mbedtls_md5_update_ret(&c, b.second.data(), b.second.size());
        r.extra.resize(16);
        mbedtls_md5_finish_ret(&c, r.extra.data());
        mbedtls_md5_free(&c);
    }
    return r;
}

size_t Device::Count(uint8_t com) const
{
    size_t n = 0;
    for (auto& r : requests) n += r.com == com;
    return n;
}

Device& Dev() { return *g_dev; }

// Replaces the whole device, script and counters included. References taken from Dev() earlier
// dangle afterwards, so fetch the device again after each reset.
void Reset()
{
    delete g_dev;
    g_dev = new Device;
    g_traces.clear();
    uart_set_trace_sink(Sink);
}

HANDLE Handle() { return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(0x5150)); }

std::vector<std::string> Traces() { return g_traces; }

bool Traced(const std::string& text)
{
    for (auto& t : g_traces)
        if (t.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace fakeline

using namespace fakeline;

DWORD serial_timeout_unit(int baud)
{
    // Whole milliseconds for ten bits, at least 1: 2400 baud gives 10000 / 2400 = 4 and a unit of
    // 40, while 115200 gives 0, raised to 1, and a unit of 10.
    int perByte = baud > 0 ? 10000 / baud : 1;
    return 10 * static_cast<DWORD>(perByte > 1 ? perByte : 1);
}
DWORD serial_write_timeout(int baud) { return 1000; }

HANDLE serial_open(const wchar_t*, int baud, uint8_t, uint8_t)
{
    // The opening speed is not added to speeds, so that list holds just the later changes made
    // through serial_set_state.
    Dev().baud = static_cast<uint32_t>(baud);
    Dev().readConstant = 1000;
    return Handle();
}

int serial_set_state(HANDLE, uint32_t baud, uint8_t, uint8_t)
{
    Dev().speeds.push_back(baud);
    Dev().baud = baud;
    return 1;
}

int serial_set_timeouts(HANDLE, int, uint32_t readConstant)
{
    if (Dev().timeoutsFail) return 0;
    Dev().readConstants.push_back(readConstant);
    Dev().readConstant = readConstant;
    return 1;
}

int serial_read(HANDLE port, uint8_t* buffer, uint32_t count)
{
    Device& d = Dev();
    ++d.reads;
    if (port != Handle()) return -1;
    if (!d.inFlight.empty()) {
        // With a count of 2, two reads run it down to 0 and the third moves the bursts to the
        // queue and can return the first of them.
        if (d.inFlightReads == 0) {
            for (auto& b : d.inFlight) d.queue.push_back(b);
            d.inFlight.clear();
        } else {
            --d.inFlightReads;
        }
    }
    if (d.queue.empty()) {
        d.silentReads.push_back(d.readConstant);
        // The late status is queued after this read has already come up empty, so the caller sees
        // 0 now and the bytes on its next read, unless it purges in between.
        if (!d.late.empty()) {
            d.queue.push_back(d.late);
            d.late.clear();
        }
        buffer[0] = 0;
        return 0;
    }
    Bytes& burst = d.queue.front();
    // One read never crosses into the next burst. Ten queued bytes read with a count of 4 come
    // back as 4, 4 and 2.
    uint32_t n = count < burst.size() ? count : static_cast<uint32_t>(burst.size());
    memcpy(buffer, burst.data(), n);
    // The terminator goes one past the data, so the caller's buffer needs count + 1 bytes.
    buffer[n] = 0;
    burst.erase(burst.begin(), burst.begin() + n);
    if (burst.empty()) d.queue.erase(d.queue.begin());
    return static_cast<int>(n);
}

int serial_write(HANDLE port, const uint8_t* buffer, uint32_t count)
{
    Device& d = Dev();
    if (port != Handle() || d.writeFails) return -1;
    Request req;
    req.baud = d.baud;
    req.readConstant = d.readConstant;
    req.wire.assign(buffer, buffer + count);
    // A broken or short frame is still recorded and still uses up an index; its header fields stay
    // 0 and its raw bytes are in wire.
    if (Unframe(buffer, count, &req.packet) && req.packet.size() >= 8) {
        req.dir = req.packet[0];
        req.com = req.packet[1];
        req.size = static_cast<uint16_t>(req.packet[2] | (req.packet[3] << 8));
        req.check = Le32(&req.packet[4]);
        req.data.assign(req.packet.begin() + 8, req.packet.end());
    }
    size_t index = d.requests.size();
    d.requests.push_back(req);
    // The shortfall applies to one write and affects only the returned count; the device still
    // handles the full request.
    int reported = static_cast<int>(count) - d.shortWriteBy;
    d.shortWriteBy = 0;
    Reply r = d.script ? d.script(req, index) : d.Model(req);
    if (d.script && r.kind != Reply::kWire && r.kind != Reply::kSilent) {
        // a script that answers with a status still gets the model's digest for FLASH_MD5
        Reply m = d.Model(req);
        // A digest supplied by the script wins over the model's, which lets a test send a wrong
        // one.
        if (r.extra.empty()) r.extra = m.extra;
    }
    // whatever the device sends now follows what it sent before and is still on the way
    auto send = [&d](Bytes b) {
        if (d.inFlight.empty())
            d.queue.push_back(std::move(b));
        else
            d.inFlight.push_back(std::move(b));
    };
    if (r.kind == Reply::kWire) {
        for (auto& b : r.bursts) send(b);
    } else if (r.kind != Reply::kSilent) {
        Bytes st = Status(static_cast<uint8_t>(r.com < 0 ? req.com : r.com), r.dir, r.data0, r.data1);
        st.insert(st.end(), r.extra.begin(), r.extra.end());
        if (r.kind == Reply::kLate) {
            d.late = Frame(st);
        } else if (r.kind == Reply::kInFlight) {
            d.inFlight.push_back(Frame(st));
            d.inFlightReads = r.inFlightReads;
        } else {
            send(Frame(st));
        }
    }
    return reported;
}

int serial_purge_input(HANDLE port)
{
    ++Dev().purges;
    // Drops what has landed in the queue. Bursts still in flight, or a late status not yet landed,
    // survive and can arrive after the purge.
    Dev().queue.clear();
    return port == Handle() ? 1 : 0;
}

void serial_close(HANDLE) {}
void serial_print_error(const wchar_t*) {}
