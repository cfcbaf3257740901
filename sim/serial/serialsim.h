// Test-side control of the simulated serial devices (never linked into the product).
//
// The devices themselves live in a native Linux program, build/bin/serialsim, which owns
// the far end of one pseudo-terminal per device and maps the near end to a COM name in the
// test's Wine prefix (dosdevices/comN -> /dev/pts/M). A test program links
// serialsim_client, calls SerialSim::start() (which launches that program through
// CreateProcess and lets it connect back over loopback TCP) and then drives the devices
// with the calls below. When the test program ends or calls stop(), the connection closes
// and the simulator removes its COM mappings and exits by itself. See README.md.
//
// Every call returns false (or -1) on failure and leaves the reason in lastError(). The
// calls are safe to make from several threads; each one is a short request and answer.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace serialsim {

// Loader commands as the device reads them from the COM byte of a request.
enum Command : uint8_t {
    CMD_ANY = 0x00,  // in a fault: every command
    CMD_FLASH_BEGIN = 0x02,
    CMD_FLASH_DATA = 0x03,
    CMD_FLASH_END = 0x04,
    CMD_MEM_BEGIN = 0x05,
    CMD_MEM_END = 0x06,
    CMD_MEM_DATA = 0x07,
    CMD_SYNC = 0x08,
    CMD_CHANGE_BAUDRATE = 0x0F,
    CMD_FLASH_MD5 = 0x13,
};

// The error byte (DATA1) of a refusal the device makes by itself; DATA0 is then 1.
enum DeviceError : uint8_t {
    ERR_BAD_FORMAT = 0x01,     // SIZE disagrees with the frame, a field out of range
    ERR_BAD_COMMAND = 0x02,    // unknown here (MEM_* to the RAM loader, FLASH_* to the ROM)
    ERR_BAD_CHECKSUM = 0x03,
    ERR_BAD_SEQUENCE = 0x04,
    ERR_BAD_MARKER = 0x05,     // resend words wrong: not 0/0x55555555, or missing on a resend
    ERR_BAD_SIZE = 0x06,       // block length, block count or total size wrong
    ERR_OUT_OF_RANGE = 0x07,   // beyond the 8 MiB flash or the RAM
    ERR_NOT_COMPLETE = 0x08,   // MEM_END before every announced byte arrived
    ERR_WRITE_FAILED = 0x09,   // flash write error (fault)
    ERR_BAD_SPEED = 0x0A,      // CHANGE_BAUDRATE with a wrong current or unusable new speed
};

enum State : uint32_t {
    STATE_ROM = 0,         // chip ROM loader at 115200 baud
    STATE_RAM_LOADER = 1,  // the downloaded RAM loader, at the handshake speed, then faster
    STATE_CRASHED = 2,     // a RAM loader other than the expected image was started: silent
    STATE_UNPLUGGED = 3,   // pair closed, COM name unmapped
    STATE_RAW = 4,         // raw line mode (echo or capture), no protocol
};

enum FaultKind : uint32_t {
    FAULT_SILENCE = 1,        // request not taken, no answer
    FAULT_DROP_BLOCK = 2,     // the same as SILENCE; with CMD_ANY it waits for a data block
    FAULT_LATE = 3,           // answer p1 ms late
    FAULT_SPLIT = 4,          // answer's first p2 wire bytes (0: half), p1 ms gap, then the rest
    FAULT_TRUNCATE = 5,       // only the answer's first p2 wire bytes (0: half), never the rest
    FAULT_GARBAGE = 6,        // p1 bytes (0: 8) of noise (never 0xC0) before the answer frame
    FAULT_BAD_ESCAPE = 7,     // answer frame holds 0xDB followed by 0x01
    FAULT_OVERLONG = 8,       // answer frame of p1 decoded bytes (0: 80), status at its start
    FAULT_SHORT = 9,          // answer frame of only p1 decoded bytes (0: 8) of the status
    FAULT_REFUSE = 10,        // request not taken; answer refused as p1 (Refusal) says, value p2
    // these three wait for their own command when given CMD_ANY
    FAULT_WRONG_MD5 = 11,     // FLASH_MD5 answer's digest byte p1 (0..15) inverted
    FAULT_FLASH_WRITE_ERROR = 12,  // FLASH_DATA not written, refused with ERR_WRITE_FAILED
    FAULT_FLASH_CORRUPT = 13,      // FLASH_DATA accepted but byte p1 of the block inverted
    FAULT_UNPLUG = 14,        // the device unplugs itself when the request arrives (no answer)
    FAULT_BUSY = 15,          // p1 ms of work before the answer, one request at a time: the
                              // answer leaves p1 ms after the later of the request's arrival
                              // and the end of the answer before it (so answers queued behind
                              // a late one come p1 ms after it, not straight behind it)
};

enum Refusal : uint32_t {
    REFUSE_WRONG_COM = 1,  // COM of the answer = request's COM ^ 0x80 (or p2 when nonzero)
    REFUSE_DIR0 = 2,       // DIR 0
    REFUSE_DATA0 = 3,      // DATA0 = p2 (0: 1)
    REFUSE_DATA1 = 4,      // DATA0 0, DATA1 = p2 (0: 1)
};

// One scripted fault. It applies to requests whose COM matches `command` (CMD_ANY: all),
// after letting `skip` matching requests pass untouched, to the next `count` matching
// requests (-1: every one from then on). Requests that arrive at a wrong line speed or in
// broken frames are not requests and do not count. Several faults may apply to one request.
struct Fault {
    FaultKind kind = FAULT_SILENCE;
    uint8_t command = CMD_ANY;
    uint32_t skip = 0;
    int32_t count = 1;
    uint32_t p1 = 0;
    uint32_t p2 = 0;
};

// A snapshot of one device. Times are the device's own clock in microseconds (a monotonic
// clock that the wire model of the line runs on; only differences mean anything).
struct Counters {
    uint32_t state = 0;          // State
    uint32_t speed = 0;          // the speed the device listens and talks at now
    uint32_t ttySpeed = 0;       // the speed the engine's side last set, as the tty shows it
                                 // (38400 for 1024000, 1536000 and other odd speeds)
    uint64_t rxBytes = 0;        // bytes taken from the line at the right speed
    uint64_t rxWrongSpeedBytes = 0;  // bytes that arrived while the line was at another speed
    uint64_t txBytes = 0;
    uint32_t rxFrames = 0;       // complete frames decoded (requests or not)
    uint32_t rxBadFrames = 0;    // bad escape, too long, too short or not a request
    uint32_t requests = 0;       // requests taken (every command)
    uint32_t answers = 0;        // answer frames sent
    uint32_t refusals = 0;       // answers with a nonzero DATA0 or DATA1, or otherwise refused
    uint32_t faultsApplied = 0;
    uint32_t syncs = 0, memBegins = 0, memDatas = 0, memEnds = 0;  // requests by command
    uint32_t changeBauds = 0, flashBegins = 0, flashDatas = 0, flashMd5s = 0, flashEnds = 0;
    uint32_t checksumErrors = 0;
    uint32_t sequenceErrors = 0;
    uint32_t markerErrors = 0;
    uint32_t resentBlocks = 0;     // FLASH_DATA carrying the resend words 0x55555555
    uint32_t duplicateBlocks = 0;  // a block already taken, sent again (acknowledged again)
    int32_t ramImageOk = -1;       // after MEM_END: 1 expected image (or none set), 0 other, -1 none yet
    uint32_t ramBytes = 0;         // RAM loader bytes taken in the last download
    uint64_t flashBytesWritten = 0;
    uint32_t lastEndFlag = 0;      // the flag of the last FLASH_END
    uint32_t lastNewBaud = 0;      // the new speed of the last accepted CHANGE_BAUDRATE
    uint64_t clockUs = 0;          // the device clock when the snapshot was taken
    uint64_t rxFirstUs = 0;        // wire start of the first byte taken since resetCounters
    uint64_t rxLastUs = 0;         // wire end of the last byte taken
    uint64_t txLastUs = 0;         // wire end of the last byte sent
    uint32_t handshakeSpeed = 0;   // the speed the RAM loader starts at
    uint32_t mapped = 0;           // 1 while the COM name is mapped
    uint32_t wrongSpeedFrames = 0; // frames sent while the line was at another speed (not
                                   // taken; counted so a test sees every request it sent)
};

// One download as the device saw it: from the first wire byte of its BEGIN request to the
// last wire byte of the answer to its END request (device clock).
struct Transfer {
    uint32_t kind = 0;       // CMD_MEM_BEGIN (RAM loader) or CMD_FLASH_BEGIN
    uint32_t offset = 0;     // flash offset, or RAM address
    uint32_t size = 0;       // announced bytes
    uint32_t received = 0;   // payload bytes taken
    uint32_t blocks = 0;     // data requests taken (resends included)
    uint32_t resends = 0;
    uint32_t md5Asked = 0;   // FLASH_MD5 requests during it
    uint32_t ended = 0;      // 1 once its END was answered
    uint64_t beginUs = 0;
    uint64_t endUs = 0;      // 0 while not ended
};

class SerialSim {
public:
    SerialSim();
    ~SerialSim();  // stop()
    SerialSim(const SerialSim&) = delete;
    SerialSim& operator=(const SerialSim&) = delete;

    // Launches build/bin/serialsim (beside this program, or the path in the environment
    // variable SERIALSIM_EXE) and waits up to `timeoutMs` for it to connect back.
    bool start(unsigned timeoutMs = 10000);
    // Closes the connection; the simulator unmaps every COM name it made and exits.
    void stop();
    bool running() const;
    const std::string& lastError() const;

    // A device in the ROM loader state on the COM name given ("COM12"); fails when the
    // prefix already maps that name. Returns the device id (>= 0) or -1.
    int createDevice(const std::string& comName);
    // The same on the first free COMn with n >= firstNumber; the chosen name in *comName.
    int createDeviceAuto(unsigned firstNumber, std::string* comName);
    bool removeDevice(int dev);
    std::string comName(int dev);

    // The RAM loader image the ROM must receive; empty (the default) accepts any image.
    // Another image sends the device to STATE_CRASHED when MEM_END is answered.
    bool setRamLoaderImage(int dev, const std::vector<uint8_t>& image);
    // The speed the RAM loader listens at first (default 115200).
    bool setHandshakeSpeed(int dev, uint32_t baud);
    // Back to the ROM loader at 115200 (as after a power cycle); flash kept, faults cleared.
    bool reset(int dev);
    // Straight into the RAM loader at the handshake speed, as if it had been downloaded.
    bool startInRamLoader(int dev);

    bool addFault(int dev, const Fault& fault);
    bool clearFaults(int dev);

    // Flash: 8 MiB, erased (0xFF) at creation.
    bool readFlash(int dev, uint32_t offset, uint32_t length, std::vector<uint8_t>* out);
    bool writeFlash(int dev, uint32_t offset, const std::vector<uint8_t>& data);
    bool eraseFlash(int dev);
    // The RAM loader bytes of the last download, as received.
    bool readRam(int dev, std::vector<uint8_t>* out);

    bool counters(int dev, Counters* out);
    // Zeroes the counters, the transfer list and the rx clock marks.
    bool resetCounters(int dev);
    // Downloads since the last resetCounters (at most the last 256), oldest first.
    bool transfers(int dev, std::vector<Transfer>* out);

    // Unplug closes the pair and unmaps the COM name; replug makes a new pair on the same
    // name with the device back in the ROM loader (flash kept).
    bool unplug(int dev);
    bool replug(int dev);

    // Raw line mode at `baud` (paced like the protocol): every byte taken is kept (readable
    // with rawReceived) and, with echo, sent back. reset() leaves raw mode.
    bool setRawMode(int dev, bool echo, uint32_t baud);
    // Sends bytes on the line, paced at the device's speed.
    bool rawSend(int dev, const std::vector<uint8_t>& bytes);
    // The bytes taken in raw mode so far; with clear, they are dropped from the device.
    bool rawReceived(int dev, std::vector<uint8_t>* out, bool clear = true);

    // Polls counters() until rxBytes reaches `bytes`, or `timeoutMs` passes (a hang guard).
    bool waitRxBytes(int dev, uint64_t bytes, unsigned timeoutMs);

private:
    struct Impl;
    Impl* m_impl;
};

}  // namespace serialsim
