// One serve of one serial port, driving the engine the way the serial burn page's serve
// thread does: open at 115200, the RAM loader (up to 10 tries), a pause, the handshake,
// the line speed, every image of the burn list to its window address, then the SN. For the
// tests and the benchmark only; the product's serve thread lives with the serial page.
#pragma once

#include "afxstr.h"
#include "firmwaremanager.h"

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

struct UART_SESSION;

struct UartServeOptions {
    CString port;                          // "COM21"
    std::vector<FirmwareManager::BurnItem> images;
    std::string sn;                        // empty: no SN
    uint32_t snAddress = 0x7FF004;
    std::string ramLoaderPath = "ramloader/flash_proxy.img";
    DWORD ramRetryPauseMs = 1000;          // after a failed RAM loader try
    DWORD pauseAfterRamMs = 2000;          // before the handshake
    uint32_t targetBaud = 3000000;
};

struct UartServeResult {
    int ramResult = -1;
    int handshakeResult = -1;
    int baudResult = -1;
    int ramTries = 0;
    std::vector<int> imageResults;  // per image, in order (not run: no entry)
    int snResult = 1;               // 1: not attempted
    bool success = false;
    std::vector<std::pair<int, std::wstring>> errors;  // error callbacks, in order
    std::vector<std::pair<std::wstring, int>> progress;
    // QueryPerformanceCounter seconds from the start of Run()
    double openedAt = 0, ramDoneAt = 0, speedDoneAt = 0, endAt = 0;
    double flashSeconds = 0;        // summed over the image and SN downloads
    uint64_t flashBytes = 0;
};

class UartServe {
public:
    explicit UartServe(const UartServeOptions& options);
    ~UartServe();
    UartServe(const UartServe&) = delete;
    UartServe& operator=(const UartServe&) = delete;

    // Runs the whole serve on the calling thread.
    UartServeResult Run();
    // From any thread: the serve ends at its next abort point (within one exchange).
    void Stop();

private:
    static void __cdecl OnProgress(UART_SESSION* s, const CString* name, int percent);
    static void __cdecl OnError(UART_SESSION* s, int code, const CString* text);
    bool Pause(DWORD ms);
    bool Stopped();

    UartServeOptions m_opt;
    UartServeResult m_result;
    CRITICAL_SECTION m_lock;  // guards m_session and its abort flag
    UART_SESSION* m_session = nullptr;
    volatile LONG m_stop = 0;
    HANDLE m_wake;
    bool m_snReturned = false;
};
