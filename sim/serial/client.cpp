// serialsim_client: the test program's end of the control connection to serialsim.
#include "serialsim.h"

#include <winsock2.h>
#include <windows.h>

#include <stdio.h>

#include "control_proto.h"

namespace serialsim {

using namespace proto;

namespace {

class Buf {
public:
    // Appends the value low byte first whatever the host's byte order: 0x12345678 goes in as 78 56
    // 34 12.
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            m_b.push_back((uint8_t)(v >> (8 * i)));
    }
    // A byte string is its length and then its bytes, so three bytes AA BB CC take seven: 03 00 00
    // 00 AA BB CC. Strings take the same form, without a terminator.
    void Bytes(const uint8_t* p, size_t n) {
        U32((uint32_t)n);
        m_b.insert(m_b.end(), p, p + n);
    }
    void Bytes(const std::vector<uint8_t>& v) { Bytes(v.data(), v.size()); }
    void Str(const std::string& s) { Bytes((const uint8_t*)s.data(), s.size()); }
    std::vector<uint8_t>& data() { return m_b; }

private:
    std::vector<uint8_t> m_b;
};

// Reads an answer's fields in the order they were written. The first read past the end clears
// m_ok, which is never set again, so a caller may read several fields and test ok() once at the
// end.
class Parse {
public:
    // Keeps a reference, not a copy: the vector must outlive the parser and must not be resized
    // while it is in use.
    explicit Parse(const std::vector<uint8_t>& b) : m_b(b) {}
    bool ok() const { return m_ok; }
    uint32_t U32() {
        // A short buffer gives 0 and leaves the position where it was.
        if (m_at + 4 > m_b.size())
            return (m_ok = false), 0;
        // The top byte is widened to unsigned before the shift, since shifting a byte of 0x80 or
        // more by 24 would reach the sign bit of int.
        uint32_t v = m_b[m_at] | (m_b[m_at + 1] << 8) | (m_b[m_at + 2] << 16) |
                     ((uint32_t)m_b[m_at + 3] << 24);
        m_at += 4;
        return v;
    }
    uint64_t U64() {
        // The low half is read in a statement of its own. Two U32() calls in one expression could
        // run in either order and swap the halves.
        uint64_t lo = U32();
        return lo | ((uint64_t)U32() << 32);
    }
    std::vector<uint8_t> Bytes() {
        uint32_t n = U32();
        // A length larger than what is left fails the parse before any iterator is formed, so a
        // cut answer yields an empty vector and not a read past the end.
        if (!m_ok || m_at + n > m_b.size())
            return (m_ok = false), std::vector<uint8_t>();
        std::vector<uint8_t> v(m_b.begin() + m_at, m_b.begin() + m_at + n);
        m_at += n;
        return v;
    }
    std::string Str() {
        std::vector<uint8_t> v = Bytes();
        return std::string(v.begin(), v.end());
    }

private:
    const std::vector<uint8_t>& m_b;
    size_t m_at = 0;
    bool m_ok = true;
};

// Call this straight after the failing call, because a later Windows call may replace the thread's
// last error.
std::string LastErrorText(const char* what) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s failed with error %lu", what, (unsigned long)GetLastError());
    return buf;
}

std::string WsaErrorText(const char* what) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s failed with error %d", what, WSAGetLastError());
    return buf;
}

// send may take fewer bytes than offered, so the loop goes on from where it stopped. Pieces of at
// most 65536 bytes keep the length within int.
bool SendAll(SOCKET s, const uint8_t* p, size_t n) {
    while (n > 0) {
        int r = send(s, (const char*)p, (int)(n > 65536 ? 65536 : n), 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// TCP does not keep message boundaries, so one answer may arrive in several pieces. A result of 0
// means the other end closed the connection, which counts as failure here because bytes are still
// expected. With n of 0 it succeeds without touching the socket.
bool RecvAll(SOCKET s, uint8_t* p, size_t n) {
    while (n > 0) {
        int r = recv(s, (char*)p, (int)(n > 65536 ? 65536 : n), 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// The simulator beside this program, or where SERIALSIM_EXE says.
std::wstring SimulatorPath() {
    wchar_t buf[MAX_PATH * 2];
    // The call returns 0 for an unset variable, and the size it needs when the buffer is too
    // small. A value is therefore used only when n lies between the two limits.
    DWORD n = GetEnvironmentVariableW(L"SERIALSIM_EXE", buf, MAX_PATH * 2);
    if (n > 0 && n < MAX_PATH * 2)
        return buf;
    n = GetModuleFileNameW(NULL, buf, MAX_PATH * 2);
    std::wstring path(buf, n);
    size_t slash = path.find_last_of(L"\\/");
    path = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1));
    return path + L"serialsim";
}

}  // namespace

// The connection state behind SerialSim. sock tells whether the simulator counts as running, wsa
// whether a WSAStartup is owed its WSACleanup, and error holds the text of the latest failure. A
// success does not clear error, so it means something only after a call that failed.
struct SerialSim::Impl {
    CRITICAL_SECTION lock;
    SOCKET sock = INVALID_SOCKET;
    bool wsa = false;
    std::string error;

    Impl() { InitializeCriticalSection(&lock); }
    ~Impl() { DeleteCriticalSection(&lock); }

    // Can be called repeatedly: the handle is reset once closed, and later calls then fail with
    // "the simulator is not running".
    void Close() {
        if (sock != INVALID_SOCKET) {
            closesocket(sock);
            sock = INVALID_SOCKET;
        }
    }

    // One request and its answer. The lock keeps requests of several threads whole.
    bool Call(Op op, uint32_t dev, const std::vector<uint8_t>& args, std::vector<uint8_t>* result) {
        EnterCriticalSection(&lock);
        bool ok = CallLocked(op, dev, args, result);
        LeaveCriticalSection(&lock);
        return ok;
    }

    // Sends one request and reads its whole answer; the caller holds the lock. A transport failure
    // closes the connection, because the position in the stream is then unknown and a late answer
    // would be taken for the next request's. A refusal by the simulator leaves it open, as that
    // answer was read to its end.
    bool CallLocked(Op op, uint32_t dev, const std::vector<uint8_t>& args,
                    std::vector<uint8_t>* result) {
        if (sock == INVALID_SOCKET) {
            error = "the simulator is not running";
            return false;
        }
        Buf req;
        // The length counts what follows it: one op byte, four bytes of device id and the
        // arguments. Creating "COM5" has 12 argument bytes (4 + 4 for the name, 4 for the number),
        // so 17 is written and 21 bytes are sent.
        req.U32((uint32_t)(5 + args.size()));
        req.data().push_back((uint8_t)op);
        req.U32(dev);
        req.data().insert(req.data().end(), args.begin(), args.end());
        // Every answer has at least a length and a status, so these eight bytes can be read before
        // the size of the rest is known.
        uint8_t head[8];
        if (!SendAll(sock, req.data().data(), req.data().size()) || !RecvAll(sock, head, 8)) {
            error = WsaErrorText("the control connection");
            Close();
            return false;
        }
        uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | ((uint32_t)head[3] << 24);
        uint32_t status = head[4] | (head[5] << 8) | (head[6] << 16) | ((uint32_t)head[7] << 24);
        // The length includes the four status bytes already read. A length of 16 leaves a body of
        // 12, and 4 leaves an empty one; less than 4 cannot be a valid answer and is rejected
        // below.
        std::vector<uint8_t> body(len >= 4 ? len - 4 : 0);
        if (len < 4 || !RecvAll(sock, body.data(), body.size())) {
            error = "the control connection broke";
            Close();
            return false;
        }
        // On failure the body is the simulator's error text, and the caller's result is left as it
        // was.
        if (status != 0) {
            error.assign(body.begin(), body.end());
            return false;
        }
        if (result)
            result->swap(body);
        return true;
    }
};

SerialSim::SerialSim() : m_impl(new Impl) {}

// The socket must be closed before WSACleanup, and both steps still need m_impl, so it is deleted
// last.
SerialSim::~SerialSim() {
    stop();
    if (m_impl->wsa)
        WSACleanup();
    delete m_impl;
}

bool SerialSim::running() const { return m_impl->sock != INVALID_SOCKET; }
const std::string& SerialSim::lastError() const { return m_impl->error; }

// Listens on a loopback port, starts the simulator with that port on its command line and waits
// for it to connect back. Returns true at once when already connected. Every failure before the
// accept closes the listener, so start can be tried again.
bool SerialSim::start(unsigned timeoutMs) {
    Impl& im = *m_impl;
    if (im.sock != INVALID_SOCKET)
        return true;
    // Done once per object, however often it is started and stopped, to match the single
    // WSACleanup in the destructor.
    if (!im.wsa) {
        WSADATA wd;
        if (WSAStartup(MAKEWORD(2, 2), &wd) != 0) {
            im.error = "WSAStartup failed";
            return false;
        }
        im.wsa = true;
    }
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        im.error = WsaErrorText("socket");
        return false;
    }
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below writes the chosen port back into
    // sa. Listening begins before the program is launched, so its connection finds the port open.
    sa.sin_port = 0;
    int salen = sizeof sa;
    if (bind(listener, (sockaddr*)&sa, sizeof sa) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (sockaddr*)&sa, &salen) != 0) {
        im.error = WsaErrorText("listen on 127.0.0.1");
        closesocket(listener);
        return false;
    }
    std::wstring exe = SimulatorPath();
    if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) {
        im.error = "the simulator program is missing (build it, or set SERIALSIM_EXE)";
        closesocket(listener);
        return false;
    }
    wchar_t cmd[MAX_PATH * 3];
    // The quotes keep a path with spaces as one argument.
    _snwprintf(cmd, sizeof cmd / sizeof cmd[0], L"\"%ls\" --connect %u", exe.c_str(),
               (unsigned)ntohs(sa.sin_port));
    // _snwprintf writes no terminator when the text fills the buffer. CreateProcessW also needs a
    // writable command line, hence the array.
    cmd[sizeof cmd / sizeof cmd[0] - 1] = 0;
    // Wine starts a native program this way; it runs detached, so it is not waited for.
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        im.error = LastErrorText("CreateProcess of the simulator");
        closesocket(listener);
        return false;
    }
    // Closing these handles does not end the process; it only gives up this program's references
    // to it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(listener, &fds);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval tv = {(long)(timeoutMs / 1000), (long)(timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument. A timeout gives 0 and an error gives -1, so anything but
    // 1 means there is no connection to accept.
    if (select(0, &fds, NULL, NULL, &tv) != 1) {
        im.error = "the simulator did not connect back (see serialsim.log)";
        closesocket(listener);
        return false;
    }
    im.sock = accept(listener, NULL, NULL);
    // One connection is all that is needed; the accepted socket does not depend on the listener.
    closesocket(listener);
    if (im.sock == INVALID_SOCKET) {
        im.error = WsaErrorText("accept");
        return false;
    }
    // Requests are small and each waits for its answer, so they are sent at once and not held back
    // to be merged.
    BOOL nodelay = TRUE;
    setsockopt(im.sock, IPPROTO_TCP, TCP_NODELAY, (const char*)&nodelay, sizeof nodelay);
    // On Windows this option takes a DWORD of milliseconds. When it expires, recv fails and
    // CallLocked closes the connection, so a silent simulator cannot block a caller forever.
    DWORD hangGuardMs = 60000;  // no request takes near this long
    setsockopt(im.sock, SOL_SOCKET, SO_RCVTIMEO, (const char*)&hangGuardMs, sizeof hangGuardMs);
    // The connection counts as started only when the other end answers a request.
    return im.Call(OP_PING, 0, {}, NULL);
}

void SerialSim::stop() { m_impl->Close(); }

int SerialSim::createDevice(const std::string& comName) {
    // In the protocol an empty name asks for an automatic one, so it is refused here and never
    // sent.
    if (comName.empty()) {
        m_impl->error = "no COM name";
        return -1;
    }
    Buf a;
    a.Str(comName);
    a.U32(0);
    std::vector<uint8_t> r;
    if (!m_impl->Call(OP_CREATE, 0, a.data(), &r))
        return -1;
    // The answer also carries the name after the id; it is not read, as the caller chose it.
    return (int)Parse(r).U32();
}

int SerialSim::createDeviceAuto(unsigned firstNumber, std::string* comName) {
    Buf a;
    a.Str("");
    a.U32(firstNumber);
    std::vector<uint8_t> r;
    if (!m_impl->Call(OP_CREATE, 0, a.data(), &r))
        return -1;
    // The id comes first and the name second, and they must be read in that order. comName may be
    // null.
    Parse p(r);
    int id = (int)p.U32();
    std::string name = p.Str();
    if (comName)
        *comName = name;
    return id;
}

// Contains the return and uses the caller's dev, so it fits only as the whole body of a method
// with that parameter. For operations without arguments or result.
#define SIMPLE_CALL(op) return m_impl->Call(op, (uint32_t)dev, {}, NULL)

bool SerialSim::removeDevice(int dev) { SIMPLE_CALL(OP_REMOVE); }
bool SerialSim::reset(int dev) { SIMPLE_CALL(OP_RESET); }
bool SerialSim::startInRamLoader(int dev) { SIMPLE_CALL(OP_START_RAM); }
bool SerialSim::clearFaults(int dev) { SIMPLE_CALL(OP_CLEAR_FAULTS); }
bool SerialSim::eraseFlash(int dev) { SIMPLE_CALL(OP_ERASE_FLASH); }
bool SerialSim::resetCounters(int dev) { SIMPLE_CALL(OP_RESET_COUNTERS); }
bool SerialSim::unplug(int dev) { SIMPLE_CALL(OP_UNPLUG); }
bool SerialSim::replug(int dev) { SIMPLE_CALL(OP_REPLUG); }

// Gives an empty string when the request fails; lastError() then has the reason.
std::string SerialSim::comName(int dev) {
    std::vector<uint8_t> r;
    if (!m_impl->Call(OP_COM_NAME, (uint32_t)dev, {}, &r))
        return std::string();
    return Parse(r).Str();
}

bool SerialSim::setRamLoaderImage(int dev, const std::vector<uint8_t>& image) {
    Buf a;
    a.Bytes(image);
    return m_impl->Call(OP_SET_RAM_IMAGE, (uint32_t)dev, a.data(), NULL);
}

bool SerialSim::setHandshakeSpeed(int dev, uint32_t baud) {
    Buf a;
    a.U32(baud);
    return m_impl->Call(OP_SET_HANDSHAKE, (uint32_t)dev, a.data(), NULL);
}

// The fields must go out in the order listed at OP_ADD_FAULT, as nothing on the wire names them.
// count is signed and keeps its bits through the cast: -1 travels as FF FF FF FF.
bool SerialSim::addFault(int dev, const Fault& f) {
    Buf a;
    a.U32(f.kind);
    a.U32(f.command);
    a.U32(f.skip);
    a.U32((uint32_t)f.count);
    a.U32(f.p1);
    a.U32(f.p2);
    return m_impl->Call(OP_ADD_FAULT, (uint32_t)dev, a.data(), NULL);
}

// out is replaced only when the request succeeds.
bool SerialSim::readFlash(int dev, uint32_t offset, uint32_t length, std::vector<uint8_t>* out) {
    Buf a;
    a.U32(offset);
    a.U32(length);
    std::vector<uint8_t> r;
    if (!m_impl->Call(OP_READ_FLASH, (uint32_t)dev, a.data(), &r))
        return false;
    *out = Parse(r).Bytes();
    return true;
}

bool SerialSim::writeFlash(int dev, uint32_t offset, const std::vector<uint8_t>& data) {
    Buf a;
    a.U32(offset);
    a.Bytes(data);
    return m_impl->Call(OP_WRITE_FLASH, (uint32_t)dev, a.data(), NULL);
}

bool SerialSim::readRam(int dev, std::vector<uint8_t>* out) {
    std::vector<uint8_t> r;
    if (!m_impl->Call(OP_READ_RAM, (uint32_t)dev, {}, &r))
        return false;
    *out = Parse(r).Bytes();
    return true;
}

bool SerialSim::counters(int dev, Counters* out) {
    std::vector<uint8_t> r;
    if (!m_impl->Call(OP_COUNTERS, (uint32_t)dev, {}, &r))
        return false;
    Parse p(r);
    uint32_t n = p.U32();
    // Sized for the longer of the two lists and filled with zeros, so every index below exists. If
    // 35 values arrive for the 37 known here, the last two, C_HANDSHAKE_SPEED and C_MAPPED, read
    // as 0; values beyond the known ones are ignored.
    std::vector<uint64_t> c((size_t)C_COUNT > n ? (size_t)C_COUNT : n, 0);
    for (uint32_t i = 0; i < n; ++i)
        c[i] = p.U64();
    Counters& o = *out;
    o.state = (uint32_t)c[C_STATE];
    o.speed = (uint32_t)c[C_SPEED];
    o.ttySpeed = (uint32_t)c[C_TTY_SPEED];
    o.rxBytes = c[C_RX_BYTES];
    o.rxWrongSpeedBytes = c[C_RX_WRONG_SPEED];
    o.txBytes = c[C_TX_BYTES];
    o.rxFrames = (uint32_t)c[C_RX_FRAMES];
    o.rxBadFrames = (uint32_t)c[C_RX_BAD_FRAMES];
    o.requests = (uint32_t)c[C_REQUESTS];
    o.answers = (uint32_t)c[C_ANSWERS];
    o.refusals = (uint32_t)c[C_REFUSALS];
    o.faultsApplied = (uint32_t)c[C_FAULTS];
    o.syncs = (uint32_t)c[C_SYNCS];
    o.memBegins = (uint32_t)c[C_MEM_BEGINS];
    o.memDatas = (uint32_t)c[C_MEM_DATAS];
    o.memEnds = (uint32_t)c[C_MEM_ENDS];
    o.changeBauds = (uint32_t)c[C_CHANGE_BAUDS];
    o.flashBegins = (uint32_t)c[C_FLASH_BEGINS];
    o.flashDatas = (uint32_t)c[C_FLASH_DATAS];
    o.flashMd5s = (uint32_t)c[C_FLASH_MD5S];
    o.flashEnds = (uint32_t)c[C_FLASH_ENDS];
    o.checksumErrors = (uint32_t)c[C_CHECKSUM_ERRORS];
    o.sequenceErrors = (uint32_t)c[C_SEQUENCE_ERRORS];
    o.markerErrors = (uint32_t)c[C_MARKER_ERRORS];
    o.resentBlocks = (uint32_t)c[C_RESENT_BLOCKS];
    o.duplicateBlocks = (uint32_t)c[C_DUPLICATE_BLOCKS];
    // The low 32 bits are taken as signed, so 0xFFFFFFFF there becomes -1.
    o.ramImageOk = (int32_t)c[C_RAM_IMAGE_OK];
    o.ramBytes = (uint32_t)c[C_RAM_BYTES];
    o.flashBytesWritten = c[C_FLASH_BYTES];
    o.lastEndFlag = (uint32_t)c[C_LAST_END_FLAG];
    o.lastNewBaud = (uint32_t)c[C_LAST_NEW_BAUD];
    o.clockUs = c[C_CLOCK_US];
    o.rxFirstUs = c[C_RX_FIRST_US];
    o.rxLastUs = c[C_RX_LAST_US];
    o.txLastUs = c[C_TX_LAST_US];
    o.handshakeSpeed = (uint32_t)c[C_HANDSHAKE_SPEED];
    o.mapped = (uint32_t)c[C_MAPPED];
    // A cut answer still fills out, with zeros for what is missing, but returns false.
    return p.ok();
}

bool SerialSim::transfers(int dev, std::vector<Transfer>* out) {
    std::vector<uint8_t> r;
    if (!m_impl->Call(OP_TRANSFERS, (uint32_t)dev, {}, &r))
        return false;
    Parse p(r);
    uint32_t n = p.U32();
    out->clear();
    // Testing ok() on each round ends the loop at a cut answer, whatever count it announced. The
    // list may then end with an incomplete entry, and the method returns false.
    for (uint32_t i = 0; i < n && p.ok(); ++i) {
        // Each transfer is T_COUNT values of eight bytes, 80 bytes in all. They are read in wire
        // order first and then picked by index.
        uint64_t f[T_COUNT];
        for (uint64_t& v : f)
            v = p.U64();
        Transfer t;
        t.kind = (uint32_t)f[T_KIND];
        t.offset = (uint32_t)f[T_OFFSET];
        t.size = (uint32_t)f[T_SIZE];
        t.received = (uint32_t)f[T_RECEIVED];
        t.blocks = (uint32_t)f[T_BLOCKS];
        t.resends = (uint32_t)f[T_RESENDS];
        t.md5Asked = (uint32_t)f[T_MD5_ASKED];
        t.ended = (uint32_t)f[T_ENDED];
        t.beginUs = f[T_BEGIN_US];
        t.endUs = f[T_END_US];
        out->push_back(t);
    }
    return p.ok();
}

bool SerialSim::setRawMode(int dev, bool echo, uint32_t baud) {
    Buf a;
    a.U32(echo ? 1 : 0);
    a.U32(baud);
    return m_impl->Call(OP_RAW_MODE, (uint32_t)dev, a.data(), NULL);
}

bool SerialSim::rawSend(int dev, const std::vector<uint8_t>& bytes) {
    Buf a;
    a.Bytes(bytes);
    return m_impl->Call(OP_RAW_SEND, (uint32_t)dev, a.data(), NULL);
}

// With clear set, the request also asks the simulator to drop the bytes it hands over.
bool SerialSim::rawReceived(int dev, std::vector<uint8_t>* out, bool clear) {
    Buf a;
    a.U32(clear ? 1 : 0);
    std::vector<uint8_t> r;
    if (!m_impl->Call(OP_RAW_RECEIVED, (uint32_t)dev, a.data(), &r))
        return false;
    *out = Parse(r).Bytes();
    return true;
}

// Polls the device's counters until rxBytes reaches the wanted total. The counter is tested before
// the clock, so even a timeout of 0 asks once. A failed request ends the wait and leaves its own
// error text.
bool SerialSim::waitRxBytes(int dev, uint64_t bytes, unsigned timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        Counters c;
        if (!counters(dev, &c))
            return false;
        if (c.rxBytes >= bytes)
            return true;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        if (GetTickCount() - start > timeoutMs) {
            m_impl->error = "the device did not take the bytes in time";
            return false;
        }
        // The lock is not held during the pause, so other threads' requests can go between two
        // polls.
        Sleep(5);
    }
}

}  // namespace serialsim
