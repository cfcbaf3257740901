// serialsim: simulated serial devices on Wine COM ports, driven by one test program.
//
// Usage: serialsim --connect <port> [--log <file>]
// Connects to the test program's listener on 127.0.0.1:<port> and serves its control
// requests (control_proto.h) until that connection closes; then removes every COM mapping
// it made and exits.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "log.h"

using namespace serialsim;
using namespace serialsim::proto;

namespace {

// A cursor over a request body that it only references, so the vector must outlive it. A read past
// the end yields 0 or an empty value and leaves ok false for good, so callers can read several
// fields and check once.
struct Reader {
    const std::vector<uint8_t>& b;
    size_t at = 0;
    bool ok = true;
    uint32_t U32() {
        if (at + 4 > b.size()) {
            ok = false;
            return 0;
        }
        // Little-endian: 00 C2 01 00 gives 0x0001C200, 115200. The top byte is widened to unsigned
        // first, because shifting a promoted int by 24 could reach its sign bit.
        uint32_t v = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
        at += 4;
        return v;
    }
    std::vector<uint8_t> Bytes() {
        uint32_t n = U32();
        if (!ok || at + n > b.size()) {
            ok = false;
            return {};
        }
        std::vector<uint8_t> v(b.begin() + at, b.begin() + at + n);
        at += n;
        return v;
    }
    std::string Str() {
        std::vector<uint8_t> v = Bytes();
        return std::string(v.begin(), v.end());
    }
};

void PutU32(std::vector<uint8_t>* o, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        o->push_back((uint8_t)(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>* o, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        o->push_back((uint8_t)(v >> (8 * i)));
}
// The layout Reader::Bytes expects, a 32-bit length and then the data: "COM5" goes out as 04 00 00
// 00 and its four characters.
void PutBytes(std::vector<uint8_t>* o, const std::vector<uint8_t>& v) {
    PutU32(o, (uint32_t)v.size());
    o->insert(o->end(), v.begin(), v.end());
}
void PutStr(std::vector<uint8_t>* o, const std::string& s) {
    PutBytes(o, std::vector<uint8_t>(s.begin(), s.end()));
}

// Loops because a stream socket may deliver fewer bytes than asked for. End of stream counts as
// failure, even in the middle of a request.
bool ReadAll(int fd, void* p, size_t n) {
    uint8_t* q = (uint8_t*)p;
    while (n > 0) {
        ssize_t r = read(fd, q, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        q += r;
        n -= (size_t)r;
    }
    return true;
}

// Continues after partial writes. A closed peer shows up here as a failed write, because main
// ignores SIGPIPE.
bool WriteAll(int fd, const void* p, size_t n) {
    const uint8_t* q = (const uint8_t*)p;
    while (n > 0) {
        ssize_t r = write(fd, q, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        q += r;
        n -= (size_t)r;
    }
    return true;
}

// _exit runs no destructors, so the mappings have to be removed from the link table first.
void OnSignal(int) {
    RemoveAllLinks();
    _exit(3);
}

// Answers requests one at a time. A device's id is its index in m_devices, so a removed device
// leaves a null slot behind and the other ids stay valid.
class Server {
public:
    explicit Server(std::string dosdevices) : m_dosdevices(std::move(dosdevices)) {}

    // One request; false ends the session.
    bool Serve(int fd) {
        uint8_t head[4];
        if (!ReadAll(fd, head, 4))
            return false;
        uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | ((uint32_t)head[3] << 24);
        // The smallest request is an opcode byte and a 4-byte id, hence 5. The 64 MiB ceiling
        // bounds the allocation below. A length outside this range ends the session, as the start
        // of the next request could no longer be found.
        if (len < 5 || len > (64u << 20))
            return false;
        std::vector<uint8_t> req(len);
        if (!ReadAll(fd, req.data(), len))
            return false;
        uint8_t op = req[0];
        Reader in{req, 1};
        uint32_t id = in.U32();
        std::vector<uint8_t> out;
        std::string err;
        // A refused request does not end the session: whatever is in out is dropped and the error
        // text is sent in its place.
        bool ok = Dispatch(op, id, in, &out, &err);
        std::vector<uint8_t> ans;
        // Holds the place of the length, filled in below once the size is known. The length leaves
        // out its own four bytes: a ping answer is 8 bytes long and announces 4.
        PutU32(&ans, 0);
        PutU32(&ans, ok ? 0 : 1);
        if (ok)
            ans.insert(ans.end(), out.begin(), out.end());
        else
            ans.insert(ans.end(), err.begin(), err.end());
        uint32_t n = (uint32_t)ans.size() - 4;
        for (int i = 0; i < 4; ++i)
            ans[i] = (uint8_t)(n >> (8 * i));
        return WriteAll(fd, ans.data(), ans.size());
    }

    void RemoveAll() { m_devices.clear(); }

private:
    Device* Find(uint32_t id, std::string* err) {
        if (id < m_devices.size() && m_devices[id])
            return m_devices[id].get();
        *err = "no device " + std::to_string(id);
        return nullptr;
    }

    bool Create(Reader& in, std::vector<uint8_t>* out, std::string* err) {
        std::string name = in.Str();
        uint32_t first = in.U32();
        if (!in.ok)
            return (*err = "bad request"), false;
        // Owned locally until plugging succeeds, so a failed attempt destroys the device and uses
        // up no id.
        auto dev = std::make_unique<Device>(m_dosdevices);
        if (!name.empty()) {
            if (!dev->Plug(name, err))
                return false;
        } else {
            bool done = false;
            // Tries names upwards until one plugs in; 0 starts at COM1. With first = 5 and COM5
            // and COM6 refused, the device becomes COM7. A first above 256 skips the loop and
            // fails.
            for (uint32_t n = first ? first : 1; n <= 256 && !done; ++n) {
                std::string e;
                name = "COM" + std::to_string(n);
                done = dev->Plug(name, &e);
            }
            if (!done)
                return (*err = "no free COM name from COM" + std::to_string(first)), false;
        }
        // The size before push_back is the index the new device is about to get.
        PutU32(out, (uint32_t)m_devices.size());
        PutStr(out, name);
        m_devices.push_back(std::move(dev));
        return true;
    }

    bool Dispatch(uint8_t op, uint32_t id, Reader& in, std::vector<uint8_t>* out,
                  std::string* err) {
        // Ping and create come before the lookup because they need no existing device; their id is
        // ignored.
        if (op == OP_PING)
            return true;
        if (op == OP_CREATE)
            return Create(in, out, err);
        Device* d = Find(id, err);
        if (!d)
            return false;
        // Cases that break reach the shared check for truncated input at the end; those that
        // return bypass it.
        switch (op) {
        case OP_REMOVE: m_devices[id].reset(); return true;
        case OP_COM_NAME: PutStr(out, d->comName()); return true;
        case OP_SET_RAM_IMAGE: d->SetRamImage(in.Bytes()); break;
        case OP_SET_HANDSHAKE: {
            uint32_t baud = in.U32();
            if (baud == 0)
                return (*err = "speed 0"), false;
            d->SetHandshakeSpeed(baud);
            break;
        }
        case OP_RESET: d->Reset(); break;
        case OP_START_RAM: d->StartInRamLoader(); break;
        case OP_ADD_FAULT: {
            Fault f;
            f.kind = (FaultKind)in.U32();
            f.command = (uint8_t)in.U32();
            f.skip = in.U32();
            // Carried as unsigned on the wire: FFFFFFFF becomes -1, which means every matching
            // request from then on.
            f.count = (int32_t)in.U32();
            f.p1 = in.U32();
            f.p2 = in.U32();
            if (in.ok)
                d->AddFault(f);
            break;
        }
        case OP_CLEAR_FAULTS: d->ClearFaults(); break;
        case OP_READ_FLASH: {
            uint32_t off = in.U32(), len = in.U32();
            std::vector<uint8_t> bytes;
            // With in.ok tested first, a truncated request is reported as "bad request" and not as
            // a range error.
            if (in.ok && !d->ReadFlash(off, len, &bytes))
                return (*err = "range beyond the flash"), false;
            PutBytes(out, bytes);
            break;
        }
        case OP_WRITE_FLASH: {
            uint32_t off = in.U32();
            std::vector<uint8_t> bytes = in.Bytes();
            if (in.ok && !d->WriteFlash(off, bytes))
                return (*err = "range beyond the flash"), false;
            break;
        }
        case OP_ERASE_FLASH: d->EraseFlash(); break;
        case OP_READ_RAM: PutBytes(out, d->ReadRam()); break;
        case OP_COUNTERS: {
            std::vector<uint64_t> c = d->Counters();
            PutU32(out, (uint32_t)c.size());
            for (uint64_t v : c)
                PutU64(out, v);
            break;
        }
        case OP_RESET_COUNTERS: d->ResetCounters(); break;
        case OP_TRANSFERS: {
            std::vector<uint64_t> t = d->Transfers();
            // The list is flat, with T_COUNT values per transfer, but the count sent is in
            // transfers: for three of them it is 3, followed by 3 * T_COUNT values.
            PutU32(out, (uint32_t)(t.size() / T_COUNT));
            for (uint64_t v : t)
                PutU64(out, v);
            break;
        }
        case OP_UNPLUG: d->Unplug(); break;
        case OP_REPLUG: return d->Replug(err);
        case OP_RAW_MODE: {
            uint32_t echo = in.U32(), baud = in.U32();
            if (in.ok && baud == 0)
                return (*err = "speed 0"), false;
            if (in.ok)
                d->SetRawMode(echo != 0, baud);
            break;
        }
        case OP_RAW_SEND: d->RawSend(in.Bytes()); break;
        case OP_RAW_RECEIVED: PutBytes(out, d->RawReceived(in.U32() != 0)); break;
        default: return (*err = "unknown request " + std::to_string(op)), false;
        }
        if (!in.ok)
            return (*err = "bad request"), false;
        return true;
    }

    std::string m_dosdevices;
    std::vector<std::unique_ptr<Device>> m_devices;
};

}  // namespace

// Returns 2 when setup fails and 0 once the session has ended; a handled signal exits with 3.
// Output is redirected before the port is checked, so that even the usage message reaches the log.
int main(int argc, char** argv) {
    int port = 0;
    std::string logPath = "serialsim.log";
    // Options are read in pairs: an unknown pair is skipped and a lone last argument ignored. A
    // port that is not a number becomes 0 and is rejected below.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--connect"))
            port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--log"))
            logPath = argv[i + 1];
    }
    // Started from a Wine process, we inherit its standard handles: holding the test
    // runner's pipes open would keep it waiting, so everything goes to the log.
    int devnull = open("/dev/null", O_RDWR);
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(devnull, 0);
    dup2(logFd >= 0 ? logFd : devnull, 1);
    dup2(logFd >= 0 ? logFd : devnull, 2);
    // Drops the other inherited descriptors, along with the originals of the two just opened,
    // whose duplicates live on as 0 to 2. It has to come after the dup2 calls and before the
    // socket is opened, or it would close what is still needed.
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    if (port <= 0 || port > 65535) {
        Log("usage: serialsim --connect <port> [--log <file>]");
        return 2;
    }

    signal(SIGPIPE, SIG_IGN);
    // Installed before any device can exist, so no mapping is made while these signals would still
    // kill the process without cleanup.
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGHUP, OnSignal);

    // WINEPREFIX wins, even when set to an empty string. Otherwise HOME=/home/u leads to
    // /home/u/.wine/dosdevices.
    std::string prefix;
    if (const char* p = getenv("WINEPREFIX"))
        prefix = p;
    else if (const char* h = getenv("HOME"))
        prefix = std::string(h) + "/.wine";
    std::string dosdevices = prefix + "/dosdevices";
    struct stat st;
    if (stat(dosdevices.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Log("no dosdevices folder at %s", dosdevices.c_str());
        return 2;
    }

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
        Log("cannot connect to 127.0.0.1:%d: %s", port, strerror(errno));
        return 2;
    }
    int one = 1;
    // Answers are small and the peer waits for each one; Nagle's algorithm could hold them back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Log("serving 127.0.0.1:%d, prefix %s", port, prefix.c_str());

    Server server(dosdevices);
    // Ends when the peer closes, a length is out of range or an answer cannot be written.
    while (server.Serve(fd)) {
    }
    Log("control connection closed: removing the devices");
    server.RemoveAll();
    close(fd);
    return 0;
}
