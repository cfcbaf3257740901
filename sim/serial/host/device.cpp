// The line side of a simulated device: the pseudo-terminal pair, its COM mapping, and the
// wire model that paces what the device takes in and sends at 10 bits per byte.
#include "device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "log.h"

namespace serialsim {

using namespace proto;

namespace {

// The device reads at most this much ahead of its wire, so a writer meets the line's limit
// once the pty's own buffer is full.
constexpr size_t kReadAhead = 4096;
// Bytes a sender or an echo hands over in one batch at most late by this.
constexpr int64_t kBatchNs = 1000000;

struct SpeedCode {
    speed_t code;
    uint32_t baud;
};
// The speeds Wine hands through to the tty; every other one arrives as 38400.
const SpeedCode kVisible[] = {
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B921600, 921600},
    {B1000000, 1000000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
    {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

speed_t CodeFor(uint32_t baud) {
    for (const SpeedCode& s : kVisible)
        if (s.baud == baud)
            return s.code;
    return B38400;
}

uint32_t BaudFor(speed_t code) {
    for (const SpeedCode& s : kVisible)
        if (s.code == code)
            return s.baud;
    return 0;
}

bool Visible(uint32_t baud) { return CodeFor(baud) != B38400 || baud == 38400; }

// Wire time of k bytes at baud: 10 bits each.
inline int64_t BytesNs(uint64_t k, uint32_t baud) {
    return (int64_t)(k * 10000000000ull / baud);
}

}  // namespace

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

Device::Device(const std::string& dosdevices) : m_dosdevices(dosdevices), m_flash(kFlashSize, 0xFF) {
    if (pipe2(m_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        m_wakePipe[0] = m_wakePipe[1] = -1;
    m_c[C_RAM_IMAGE_OK] = (uint64_t)(int64_t)-1;
    m_thread = std::thread([this] { Run(); });
}

Device::~Device() {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_quit = true;
        ClosePair();
    }
    Wake();
    m_thread.join();
    close(m_wakePipe[0]);
    close(m_wakePipe[1]);
}

void Device::Wake() {
    char c = 1;
    if (write(m_wakePipe[1], &c, 1) < 0) {
        // full pipe: the thread is going to wake anyway
    }
}

bool Device::Plug(const std::string& comName, std::string* err) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_com = comName;
    std::string lower = comName;
    for (char& ch : lower)
        ch = (char)tolower((unsigned char)ch);
    m_link = m_dosdevices + "/" + lower;
    if (!OpenPair(err))
        return false;
    Wake();
    return true;
}

std::string Device::comName() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_com;
}

bool Device::OpenPair(std::string* err) {
    char name[128];
    int master, slave;
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *err = std::string("openpty: ") + strerror(errno);
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A fresh pty echoes and edits lines; a COM port does neither until told so.
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);

    if (symlink(name, m_link.c_str()) != 0) {
        struct stat st;
        // a mapping left by a simulator that was killed points nowhere: take it over
        if (errno == EEXIST && stat(m_link.c_str(), &st) != 0 && errno == ENOENT &&
            unlink(m_link.c_str()) == 0 && symlink(name, m_link.c_str()) == 0) {
        } else {
            *err = m_com + " is already mapped in " + m_dosdevices;
            close(master);
            close(slave);
            return false;
        }
    }
    RegisterLink(m_link);
    m_master = master;
    m_slave = slave;
    m_pts = name;
    m_mapped = true;
    ++m_plugGen;
    m_c[C_MAPPED] = 1;
    Log("%s: mapped to %s", m_com.c_str(), name);
    return true;
}

void Device::ClosePair() {
    if (m_mapped) {
        unlink(m_link.c_str());
        UnregisterLink(m_link);
        Log("%s: unmapped", m_com.c_str());
    }
    if (m_master >= 0)
        close(m_master);
    if (m_slave >= 0)
        close(m_slave);
    m_master = m_slave = -1;
    m_mapped = false;
    m_c[C_MAPPED] = 0;
    ++m_plugGen;
    m_rxq.clear();
    m_rxqEnds = 0;
    m_txq.clear();
    m_txBlocked = false;
    m_slip.Reset();
}

void Device::Unplug() {
    std::lock_guard<std::mutex> lk(m_mu);
    ClosePair();
    m_state = STATE_UNPLUGGED;
    Wake();
}

bool Device::Replug(std::string* err) {
    std::lock_guard<std::mutex> lk(m_mu);
    ClosePair();
    ResetLoaderState();
    m_state = STATE_ROM;
    m_speed = 115200;
    if (!OpenPair(err)) {
        m_state = STATE_UNPLUGGED;
        return false;
    }
    Wake();
    return true;
}

void Device::Run() {
    std::unique_lock<std::mutex> lk(m_mu);
    while (!m_quit) {
        int64_t now = NowNs();
        DeliverDue(now);
        FlushTx(now);
        now = NowNs();
        int64_t wake = NextWake(now);
        pollfd fds[2];
        fds[0] = {m_wakePipe[0], POLLIN, 0};
        int nfds = 1;
        unsigned gen = m_plugGen;
        if (m_master >= 0) {
            short ev = 0;
            if (m_rxq.size() <= kReadAhead / 2)
                ev |= POLLIN;
            if (m_txBlocked)
                ev |= POLLOUT;
            fds[1] = {m_master, ev, 0};
            nfds = 2;
        }
        timespec ts, *tsp = nullptr;
        if (wake != INT64_MAX) {
            int64_t d = std::max<int64_t>(wake - now, 0);
            ts.tv_sec = d / 1000000000;
            ts.tv_nsec = d % 1000000000;
            tsp = &ts;
        }
        lk.unlock();
        int r = ppoll(fds, nfds, tsp, nullptr);
        lk.lock();
        if (r <= 0)
            continue;
        if (fds[0].revents) {
            char buf[64];
            while (read(m_wakePipe[0], buf, sizeof buf) > 0) {
            }
        }
        if (nfds == 2 && gen == m_plugGen && m_master >= 0) {
            if (fds[1].revents & POLLOUT)
                m_txBlocked = false;
            if (fds[1].revents & POLLIN)
                ReadLine(NowNs());
        }
    }
}

int64_t Device::NextWake(int64_t now) const {
    int64_t wake = INT64_MAX;
    if (!m_rxq.empty()) {
        if (m_state == STATE_RAW) {
            wake = std::min(m_rxq.front().end + kBatchNs, m_rxq.back().end);
        } else if (m_rxqEnds > 0) {
            // a frame can complete only at a 0xC0
            for (const RxByte& rb : m_rxq)
                if (rb.b == kSlipEnd) {
                    wake = rb.end;
                    break;
                }
        }
        // read more once half of what was read ahead has gone over the wire
        if (m_rxq.size() > kReadAhead / 2)
            wake = std::min(wake, m_rxq[m_rxq.size() - kReadAhead / 2 - 1].end);
        else
            wake = std::min(wake, m_rxq.back().end);
    }
    if (!m_txq.empty() && !m_txBlocked) {
        const TxChunk& c = m_txq.front();
        int64_t first = c.start + BytesNs(c.sent + 1, c.baud);
        int64_t last = c.start + BytesNs(c.bytes.size(), c.baud);
        wake = std::min(wake, std::min(first + kBatchNs, last));
    }
    (void)now;
    return wake;
}

bool Device::SpeedAccepted() {
    // for the speeds the tty shows, ReadLine has already dropped bytes at another speed
    if (m_state == STATE_RAW || Visible(m_speed))
        return true;
    if (m_nsFollow == m_speed)
        return true;  // the engine has already been heard, or told, at this speed
    // The handshake tries 1024000 before 1536000 and both reach the tty as 38400: the first
    // frame of a run at 38400 was sent at 1024000, the second at 1536000.
    uint32_t guess = m_nsRun == 0 ? 1024000 : m_nsRun == 1 ? 1536000 : 0;
    ++m_nsRun;
    if (guess != m_speed)
        return false;
    m_nsFollow = m_speed;
    return true;
}

void Device::ReadLine(int64_t now) {
    size_t room = kReadAhead > m_rxq.size() ? kReadAhead - m_rxq.size() : 0;
    if (room == 0)
        return;
    uint8_t buf[kReadAhead];
    ssize_t n = read(m_master, buf, room);
    if (n <= 0)
        return;
    termios t;
    speed_t code = B0;
    if (tcgetattr(m_slave, &t) == 0)
        code = cfgetospeed(&t);
    m_ttySpeed = BaudFor(code);
    if (code != B38400)
        m_nsRun = 0;
    int avail = 0;
    bool more = (size_t)n == room || (ioctl(m_master, FIONREAD, &avail) == 0 && avail > 0);
    if (code != CodeFor(m_speed)) {
        // sent at another speed: the device sees noise, and loses any frame in progress
        m_c[C_RX_WRONG_SPEED] += (uint64_t)n;
        m_slip.Reset();
        m_ptyHadMore = more;
        return;
    }
    // Bytes that waited in the pty were on the wire back to back with the earlier ones.
    int64_t base = m_ptyHadMore ? m_rxWireEnd : std::max(m_rxWireEnd, now);
    for (ssize_t i = 0; i < n; ++i) {
        m_rxq.push_back({buf[i], base + BytesNs(i + 1, m_speed)});
        if (buf[i] == kSlipEnd)
            ++m_rxqEnds;
    }
    if (m_c[C_RX_FIRST_US] == 0)
        m_c[C_RX_FIRST_US] = (uint64_t)(base / 1000);
    m_rxWireEnd = base + BytesNs(n, m_speed);
    m_c[C_RX_LAST_US] = (uint64_t)(m_rxWireEnd / 1000);
    m_c[C_RX_BYTES] += (uint64_t)n;
    m_ptyHadMore = more;
}

void Device::DeliverDue(int64_t now) {
    std::vector<uint8_t> echo;
    unsigned gen = m_plugGen;
    while (!m_rxq.empty() && m_rxq.front().end <= now && gen == m_plugGen) {
        RxByte rb = m_rxq.front();
        m_rxq.pop_front();
        if (rb.b == kSlipEnd)
            --m_rxqEnds;
        if (m_state == STATE_RAW) {
            m_rawBuf.push_back(rb.b);
            if (m_rawEcho)
                echo.push_back(rb.b);
            continue;
        }
        if (!m_slip.inFrame() || (rb.b == kSlipEnd && m_slip.frame().empty()))
            m_frameStart = rb.end - BytesNs(1, m_speed);
        SlipReceiver::Result r = m_slip.Feed(rb.b);
        if (r == SlipReceiver::kError) {
            ++m_c[C_RX_BAD_FRAMES];
        } else if (r == SlipReceiver::kFrame) {
            ++m_c[C_RX_FRAMES];
            std::vector<uint8_t> frame = m_slip.frame();
            if (SpeedAccepted())
                HandleFrame(frame, m_frameStart, rb.end);
            else
                m_c[C_RX_WRONG_SPEED] += frame.size() + 2;
        }
    }
    if (!echo.empty())
        Enqueue(std::move(echo), now, m_speed);
}

int64_t Device::Enqueue(std::vector<uint8_t> bytes, int64_t earliest, uint32_t baud) {
    if (bytes.empty() || m_master < 0)
        return std::max(earliest, m_txWireEnd);
    int64_t start = std::max(earliest, m_txWireEnd);
    int64_t end = start + BytesNs(bytes.size(), baud);
    m_txWireEnd = end;
    m_txq.push_back({std::move(bytes), start, baud, 0});
    return end;
}

void Device::FlushTx(int64_t now) {
    while (!m_txq.empty() && !m_txBlocked && m_master >= 0) {
        TxChunk& c = m_txq.front();
        // bytes whose wire time has come
        size_t due = 0;
        if (now >= c.start)
            due = (size_t)std::min<uint64_t>((uint64_t)(now - c.start) * c.baud / 10000000000ull,
                                             c.bytes.size());
        if (due <= c.sent)
            return;
        ssize_t w = write(m_master, c.bytes.data() + c.sent, due - c.sent);
        if (w < 0) {
            if (errno == EAGAIN)
                m_txBlocked = true;
            return;
        }
        c.sent += (size_t)w;
        m_c[C_TX_BYTES] += (uint64_t)w;
        m_c[C_TX_LAST_US] = (uint64_t)((c.start + BytesNs(c.sent, c.baud)) / 1000);
        if (c.sent < c.bytes.size())
            return;
        m_txq.pop_front();
    }
}

}  // namespace serialsim
