// The test's own side of a simulated device's COM port: raw Win32 serial calls and a
// small request/answer helper, written for these tests alone.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

class ComLine {
public:
    ComLine() = default;
    ~ComLine() { Close(); }
    ComLine(const ComLine&) = delete;
    ComLine& operator=(const ComLine&) = delete;

    // Opens "\\.\<com>" at the speed, 8N1, binary, no flow control of any kind.
    bool Open(const std::string& com, DWORD baud);
    bool SetSpeed(DWORD baud);
    void Close();
    HANDLE handle() const { return m_h; }

    bool Write(const Bytes& bytes);
    // Everything that arrives until `ms` pass with the line quiet for `quietMs`.
    Bytes ReadFor(unsigned ms, unsigned quietMs = 0);
    // One ReadFile with an interval time-out of `intervalMs` and a total of `totalMs`.
    Bytes ReadOnce(unsigned intervalMs, unsigned totalMs, unsigned count = 4096);
    // Bytes until a whole SLIP frame (C0 ... C0 with something inside) has come, or `ms`.
    Bytes ReadFrame(unsigned ms);

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

Bytes Le32(uint32_t v);
Bytes Cat(std::initializer_list<Bytes> parts);
uint8_t Checksum(const Bytes& payload);
// A request packet: DIR 0, COM, SIZE, CHECK and data.
Bytes Packet(uint8_t com, const Bytes& data, uint32_t check = 0);
Bytes DataPacket(uint8_t com, uint32_t seq, const Bytes& payload, uint32_t marker = 0);
Bytes SyncPacket();
Bytes Slip(const Bytes& packet);
// The first whole frame in the bytes, decoded; false when there is none or it is broken.
bool Unslip(const Bytes& wire, Bytes* frame);

struct Status {
    bool answered = false;  // a whole, well-escaped frame came back
    Bytes frame;
    uint8_t dir() const { return frame.size() > 0 ? frame[0] : 0xFF; }
    uint8_t com() const { return frame.size() > 1 ? frame[1] : 0xFF; }
    uint8_t data0() const { return frame.size() > 8 ? frame[8] : 0xFF; }
    uint8_t data1() const { return frame.size() > 9 ? frame[9] : 0xFF; }
    bool ok(uint8_t command) const {
        return answered && frame.size() >= 10 && dir() == 1 && com() == command && data0() == 0 &&
               data1() == 0;
    }
};

// Sends one request and waits up to `ms` for its answer.
Status Exchange(ComLine& line, const Bytes& packet, unsigned ms = 1000);

Bytes Pattern(size_t n, uint32_t seed);
Bytes Md5(const Bytes& data);

}  // namespace simtest
