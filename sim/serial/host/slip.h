// The device's side of SLIP framing (RFC 1055): 0xC0 delimits, 0xDB escapes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace serialsim {

constexpr uint8_t kSlipEnd = 0xC0;
constexpr uint8_t kSlipEsc = 0xDB;
constexpr uint8_t kSlipEscEnd = 0xDC;
constexpr uint8_t kSlipEscEsc = 0xDD;

// Appends C0, the escaped bytes, C0.
void SlipEncode(const uint8_t* data, size_t len, std::vector<uint8_t>* out);

// A receiver that takes one byte at a time. Bytes outside a frame are ignored; an empty
// frame (C0 C0) is no frame; a bad escape or a frame longer than the limit is dropped and
// the receiver waits for the next 0xC0.
class SlipReceiver {
public:
    enum Result { kNone, kFrame, kError };
    explicit SlipReceiver(size_t limit) : m_limit(limit) {}
    Result Feed(uint8_t byte);
    const std::vector<uint8_t>& frame() const { return m_frame; }
    bool inFrame() const { return m_state != kIdle; }
    void Reset() { m_state = kIdle; m_frame.clear(); }

private:
    enum State { kIdle, kData, kEscape };
    State m_state = kIdle;
    size_t m_limit;
    std::vector<uint8_t> m_frame;
};

}  // namespace serialsim
