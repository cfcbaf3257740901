// One simulated serial device: a pseudo-terminal pair whose near end Wine sees as a COM
// port, a wire model that paces both directions at the device's speed, and the chip's ROM
// loader and RAM loader behind it. Each device runs on its own thread; the control thread
// calls the public methods, which take the device's lock.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../control_proto.h"
#include "../serialsim.h"
#include "slip.h"

namespace serialsim {

int64_t NowNs();  // CLOCK_MONOTONIC: the device clock

constexpr uint32_t kFlashSize = 8u << 20;
constexpr uint32_t kRamSize = 1u << 20;

class Device {
public:
    explicit Device(const std::string& dosdevices);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Makes the pair and maps comName ("COM12"); false with *err when the name is taken.
    bool Plug(const std::string& comName, std::string* err);
    std::string comName();

    void SetRamImage(const std::vector<uint8_t>& image);
    void SetHandshakeSpeed(uint32_t baud);
    void Reset();
    void StartInRamLoader();
    void AddFault(const Fault& f);
    void ClearFaults();
    bool ReadFlash(uint32_t offset, uint32_t length, std::vector<uint8_t>* out);
    bool WriteFlash(uint32_t offset, const std::vector<uint8_t>& data);
    void EraseFlash();
    std::vector<uint8_t> ReadRam();
    std::vector<uint64_t> Counters();
    void ResetCounters();
    std::vector<uint64_t> Transfers();  // proto::T_COUNT fields each
    void Unplug();
    bool Replug(std::string* err);
    void SetRawMode(bool echo, uint32_t baud);
    void RawSend(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> RawReceived(bool clear);

private:
    struct RxByte {
        uint8_t b;
        int64_t end;  // wire time at which its stop bit ends
    };
    struct TxChunk {
        std::vector<uint8_t> bytes;
        int64_t start;
        uint32_t baud;
        size_t sent;
    };
    struct Effects;   // what the scripted faults do to one request
    struct Answer;

    // line (device.cpp)
    void Run();
    void Wake();
    bool OpenPair(std::string* err);
    void ClosePair();
    void ReadLine(int64_t now);
    void DeliverDue(int64_t now);
    void FlushTx(int64_t now);
    int64_t NextWake(int64_t now) const;
    int64_t Enqueue(std::vector<uint8_t> bytes, int64_t earliest, uint32_t baud);
    bool SpeedAccepted();

    // loader (loader.cpp)
    void HandleFrame(const std::vector<uint8_t>& f, int64_t startNs, int64_t endNs);
    Effects MatchFaults(uint8_t com);
    void ProcessRom(uint8_t com, const uint8_t* d, uint32_t n, uint32_t check, Answer* a);
    void ProcessRamLoader(uint8_t com, const uint8_t* d, uint32_t n, uint32_t check,
                          const Effects& eff, Answer* a);
    void ProcessFlashData(const uint8_t* d, uint32_t n, uint32_t check, const Effects& eff,
                          Answer* a);
    int64_t SendAnswer(const Answer& a, const Effects& eff, int64_t frameEnd);
    void Refuse(Answer* a, uint8_t error);
    void BeginTransfer(uint32_t kind, uint32_t offset, uint32_t size, int64_t startNs);
    void ResetLoaderState();

    std::mutex m_mu;
    std::thread m_thread;
    bool m_quit = false;
    int m_wakePipe[2] = {-1, -1};

    // the pair; the slave end stays open here too, so its settings survive Wine's close
    int m_master = -1;
    int m_slave = -1;
    unsigned m_plugGen = 0;
    std::string m_dosdevices, m_com, m_link, m_pts;
    bool m_mapped = false;

    // wire model, in device-clock nanoseconds
    uint32_t m_speed = 115200;
    uint32_t m_ttySpeed = 0;
    int64_t m_rxWireEnd = 0;
    bool m_ptyHadMore = false;
    std::deque<RxByte> m_rxq;
    size_t m_rxqEnds = 0;        // 0xC0 bytes waiting in m_rxq
    std::deque<TxChunk> m_txq;
    int64_t m_txWireEnd = 0;
    bool m_txBlocked = false;
    int m_nsRun = 0;             // frames seen at 38400 since the line was last elsewhere
    uint32_t m_nsFollow = 0;     // odd speed the engine is known to be at, 0 none

    SlipReceiver m_slip{16384};
    int64_t m_frameStart = 0;

    // the chip
    State m_state = STATE_ROM;
    uint32_t m_handshake = 115200;
    bool m_haveExpectedRam = false;
    std::vector<uint8_t> m_expectedRam;
    std::vector<uint8_t> m_ram;
    bool m_ramBegun = false;
    uint32_t m_ramSize = 0, m_ramSeq = 0;
    std::vector<uint8_t> m_flash;
    bool m_flashBegun = false;
    uint32_t m_flashOffset = 0, m_flashSize = 0, m_flashSeq = 0, m_flashRecv = 0;
    bool m_expectResend = false;
    std::vector<Fault> m_faults;
    bool m_rawEcho = false;
    std::vector<uint8_t> m_rawBuf;

    uint64_t m_c[proto::C_COUNT] = {};
    std::vector<std::vector<uint64_t>> m_transfers;
    int m_curTransfer = -1;
};

}  // namespace serialsim
