/*
 * Wraps outgoing bytes in delimiters and rebuilds incoming frames with a three-state machine.
 * After kFrame the decoded bytes stay in frame() until the next opening delimiter or a Reset
 * clears them, so the caller must use them before then.
 */
#include "slip.h"

namespace serialsim {

void SlipEncode(const uint8_t* data, size_t len, std::vector<uint8_t>* out) {
    out->push_back(kSlipEnd);
    for (size_t i = 0; i < len; ++i) {
        if (data[i] == kSlipEnd) {
            out->push_back(kSlipEsc);
            out->push_back(kSlipEscEnd);
        } else if (data[i] == kSlipEsc) {
            out->push_back(kSlipEsc);
            out->push_back(kSlipEscEsc);
        } else {
            out->push_back(data[i]);
        }
    }
    out->push_back(kSlipEnd);
}

SlipReceiver::Result SlipReceiver::Feed(uint8_t byte) {
    switch (m_state) {
    case kIdle:
        if (byte == kSlipEnd) {
            m_state = kData;
            m_frame.clear();
        }
        return kNone;
    case kData:
        if (byte == kSlipEnd) {
            if (m_frame.empty())
                return kNone;  // C0 C0: the second C0 opens the next frame
            m_state = kIdle;
            return kFrame;
        }
        if (byte == kSlipEsc) {
            m_state = kEscape;
            return kNone;
        }
        break;
    case kEscape:
        if (byte == kSlipEscEnd) {
            byte = kSlipEnd;
        } else if (byte == kSlipEscEsc) {
            byte = kSlipEsc;
        } else {
            // The dropped frame's own closing C0 will then look like an opening one; the next C0
            // finds the frame empty and opens the real one.
            Reset();
            return kError;
        }
        m_state = kData;
        break;
    }
    // Checked after unescaping, so an escape pair counts as one byte.
    if (m_frame.size() >= m_limit) {
        Reset();
        return kError;
    }
    m_frame.push_back(byte);
    return kNone;
}

}  // namespace serialsim
