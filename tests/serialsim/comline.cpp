/*
 * Drives a COM port with blocking Win32 calls and builds and decodes the SLIP-framed packets that
 * go over it. A request is built by Packet or DataPacket, framed by Slip, written, collected raw
 * by ReadFrame and decoded by Unslip; Exchange runs the steps from framing on. The state is the
 * one handle in ComLine, so Open must succeed before any read, write or speed change. Time-outs
 * belong to the handle too, and each read or write sets its own before it starts.
 */
#include "comline.h"

#include <mbedtls/md5.h>

namespace simtest {

bool ComLine::Open(const std::string& com, DWORD baud) {
    // Lets an open object be opened again without leaking the earlier handle.
    Close();
    // The device prefix is what makes port numbers above COM9 open.
    std::string path = "\\\\.\\" + com;
    m_h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (m_h == INVALID_HANDLE_VALUE)
        return false;
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    // Fields not set below keep the driver's current values.
    GetCommState(m_h, &dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(m_h, &dcb)) {
        Close();
        return false;
    }
    PurgeComm(m_h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

bool ComLine::SetSpeed(DWORD baud) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(m_h, &dcb))
        return false;
    dcb.BaudRate = baud;
    return SetCommState(m_h, &dcb) != 0;
}

void ComLine::Close() {
    if (m_h != INVALID_HANDLE_VALUE)
        CloseHandle(m_h);
    m_h = INVALID_HANDLE_VALUE;
}

bool ComLine::Write(const Bytes& bytes) {
    COMMTIMEOUTS to = {};
    // This call also zeroes the read time-outs, under which a read would block until its full
    // count came; ReadOnce therefore sets them again each time.
    to.WriteTotalTimeoutConstant = 20000;  // a hang guard only
    SetCommTimeouts(m_h, &to);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        // A time-out can leave part of the data written, so the loop goes on from `done` and gives
        // up only when a call fails or moves nothing.
        if (!WriteFile(m_h, bytes.data() + done, (DWORD)(bytes.size() - done), &n, NULL) || n == 0)
            return false;
        done += n;
    }
    return true;
}

Bytes ComLine::ReadOnce(unsigned intervalMs, unsigned totalMs, unsigned count) {
    COMMTIMEOUTS to = {};
    // The interval timer starts with the first byte, so until then only the total applies. A
    // `totalMs` of 0 would wait for that byte without limit.
    to.ReadIntervalTimeout = intervalMs;
    to.ReadTotalTimeoutConstant = totalMs;
    SetCommTimeouts(m_h, &to);
    Bytes buf(count);
    DWORD n = 0;
    // A failed read and a silent line both come back as an empty result.
    if (!ReadFile(m_h, buf.data(), count, &n, NULL))
        n = 0;
    buf.resize(n);
    return buf;
}

Bytes ComLine::ReadFor(unsigned ms, unsigned quietMs) {
    Bytes all;
    DWORD start = GetTickCount();
    DWORD lastByte = start;
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps to 0.
    while (GetTickCount() - start < ms) {
        Bytes part = ReadOnce(1, 10);
        if (!part.empty()) {
            all.insert(all.end(), part.begin(), part.end());
            lastByte = GetTickCount();
        } else if (quietMs && !all.empty() && GetTickCount() - lastByte >= quietMs) {
            break;
        }
    }
    return all;
}

Bytes ComLine::ReadFrame(unsigned ms) {
    Bytes all, frame;
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        Bytes part = ReadOnce(1, 10);
        all.insert(all.end(), part.begin(), part.end());
        // whole once a closing C0 follows an opening one with bytes between them
        size_t open = 0;
        while (open < all.size() && all[open] != 0xC0)
            ++open;
        for (size_t i = open + 1; i < all.size(); ++i)
            if (all[i] == 0xC0) {
                // Two C0 in a row hold no frame, so the second becomes the opening one: in C0 C0
                // 01 C0 the frame closes at index 3. Unslip applies the same rule.
                if (i == open + 1) {
                    open = i;
                    continue;
                }
                return all;
            }
    }
    return all;
}

Bytes Le32(uint32_t v) {
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// XOR of the bytes, starting from 0xEF: 01 02 gives EF^01^02 = EC. Empty data gives 0, not the
// seed.
uint8_t Checksum(const Bytes& payload) {
    if (payload.empty())
        return 0;
    uint8_t c = 0xEF;
    for (uint8_t b : payload)
        c ^= b;
    return c;
}

Bytes Packet(uint8_t com, const Bytes& data, uint32_t check) {
    // SIZE is two bytes, low byte first, so data must stay under 65536 bytes. Data starts at
    // offset 8, where Status looks for data0.
    Bytes p = {0, com, (uint8_t)data.size(), (uint8_t)(data.size() >> 8)};
    Bytes c = Le32(check);
    p.insert(p.end(), c.begin(), c.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes DataPacket(uint8_t com, uint32_t seq, const Bytes& payload, uint32_t marker) {
    // The four words put 16 bytes before the payload and count in SIZE, but the checksum covers
    // the payload alone.
    Bytes data = Cat({Le32((uint32_t)payload.size()), Le32(seq), Le32(marker), Le32(marker), payload});
    return Packet(com, data, Checksum(payload));
}

Bytes SyncPacket() {
    Bytes body = {0x07, 0x07, 0x12, 0x20};
    body.resize(36, 0x55);
    return Packet(0x08, body);
}

Bytes Slip(const Bytes& packet) {
    Bytes out = {0xC0};
    for (uint8_t b : packet) {
        // Escaping both values leaves C0 on the wire only as a delimiter: C0 becomes DB DC, and DB
        // becomes DB DD.
        if (b == 0xC0) {
            out.push_back(0xDB);
            out.push_back(0xDC);
        } else if (b == 0xDB) {
            out.push_back(0xDB);
            out.push_back(0xDD);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0xC0);
    return out;
}

bool Unslip(const Bytes& wire, Bytes* frame) {
    size_t i = 0;
    for (;;) {
        while (i < wire.size() && wire[i] != 0xC0)
            ++i;
        if (i >= wire.size())
            return false;
        ++i;
        if (i < wire.size() && wire[i] != 0xC0)
            break;  // an opening C0 with something behind it
    }
    // From here a false return may leave part of a frame in the output.
    frame->clear();
    for (; i < wire.size(); ++i) {
        uint8_t b = wire[i];
        if (b == 0xC0)
            return true;
        if (b == 0xDB) {
            if (++i >= wire.size())
                return false;
            if (wire[i] == 0xDC)
                b = 0xC0;
            else if (wire[i] == 0xDD)
                b = 0xDB;
            else
                return false;
        }
        frame->push_back(b);
    }
    return false;
}

Status Exchange(ComLine& line, const Bytes& packet, unsigned ms) {
    Status s;
    // Drops leftovers, so a late answer to an earlier request isn't taken for this one's.
    PurgeComm(line.handle(), PURGE_RXCLEAR);
    if (!line.Write(Slip(packet)))
        return s;
    Bytes wire = line.ReadFrame(ms);
    s.answered = Unslip(wire, &s.frame);
    return s;
}

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods. The same seed always gives the same bytes.
        b[i] = (uint8_t)(x >> 16);
    }
    return b;
}

Bytes Md5(const Bytes& data) {
    Bytes d(16);
    mbedtls_md5_ret(data.data(), data.size(), d.data());
    return d;
}

}  // namespace simtest
