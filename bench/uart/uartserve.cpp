// The engine-level serve driver.
#include "uartserve.h"

#include "flash_loader.h"
#include "header_configure.h"
#include "ram_loader.h"

namespace {

double Now()
{
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

const uint8_t kEndFlag = 2;

}  // namespace

UartServe::UartServe(const UartServeOptions& options) : m_opt(options)
{
    InitializeCriticalSection(&m_lock);
    // Auto-reset and initially unset: a Stop made before a Pause stays pending, and ends exactly
    // one wait.
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// Run must have returned and no Stop may be in progress, as both use the lock and the event.
UartServe::~UartServe()
{
    CloseHandle(m_wake);
    DeleteCriticalSection(&m_lock);
}

// The flag is set and the session looked up under one lock. Either Stop finds the session here, or
// Run finds m_stop when it publishes the session, so no request is lost. Nothing clears m_stop, so
// a later Run on this object is stopped too.
void UartServe::Stop()
{
    EnterCriticalSection(&m_lock);
    InterlockedExchange(&m_stop, 1);
    if (m_session) uart_request_stop(m_session);
    LeaveCriticalSection(&m_lock);
    SetEvent(m_wake);
}

// Reads m_session without the lock because only Run's thread calls this, and only that thread
// changes the pointer.
bool UartServe::Stopped() { return uart_is_stopped(m_session) != 0; }

bool UartServe::Pause(DWORD ms) { return WaitForSingleObject(m_wake, ms) == WAIT_OBJECT_0; }

void __cdecl UartServe::OnProgress(UART_SESSION* s, const CString* name, int percent)
{
    UartServe* self = static_cast<UartServe*>(s->owner);
    self->m_result.progress.emplace_back(std::wstring(name ? name->GetString() : L""), percent);
}

// Called by the engine, and directly by Run when a step fails. Either way m_snReturned then keeps
// Run from writing the SN.
void __cdecl UartServe::OnError(UART_SESSION* s, int code, const CString* text)
{
    UartServe* self = static_cast<UartServe*>(s->owner);
    self->m_result.errors.emplace_back(code, std::wstring(text ? text->GetString() : L""));
    self->m_snReturned = true;  // the page's error callback gives the SN back
}

UartServeResult UartServe::Run()
{
    m_result = UartServeResult();
    m_snReturned = false;
    double t0 = Now();
    UART_SESSION* s = uart_create_session();
    if (!s) return m_result;
    // The callbacks cast owner back to this object, so it is set before any engine call that could
    // report.
    s->owner = this;
    s->progressCallback = OnProgress;
    s->errorCallback = OnError;
    EnterCriticalSection(&m_lock);
    m_session = s;
    if (m_stop) uart_request_stop(s);
    LeaveCriticalSection(&m_lock);

    uart_open_port(s, m_opt.port);
    m_result.openedAt = Now() - t0;
    bool ok = false;
    // Runs once; a break from any step leads to the shared teardown with ok still false.
    do {
        int r = -1;
        for (int tries = 0; tries < 10; ++tries) {
            // Checked before each try, so a Stop that cuts the pause short ends the loop here.
            // Stopped before the first try, r stays -1 and is reported as a failed connection.
            if (Stopped()) break;
            ++m_result.ramTries;
            r = ram_loader_download_path(s, m_opt.ramLoaderPath.c_str());
            if (r == 0) break;
            Pause(m_opt.ramRetryPauseMs);
        }
        m_result.ramResult = r;
        m_result.ramDoneAt = Now() - t0;
        if (r != 0) {
            CString t(L"CONNECT WITH ROM TRIGGER ERROR");
            OnError(s, r, &t);
            break;
        }
        if (Stopped()) break;
        Pause(m_opt.pauseAfterRamMs);
        m_result.handshakeResult = flash_loader_handshake(s);
        if (m_result.handshakeResult != 0) {
            CString t(L"HANDSHAKE FAILED");
            OnError(s, -1, &t);
            break;
        }
        m_result.baudResult = flash_loader_change_baudrate(s, m_opt.targetBaud);
        m_result.speedDoneAt = Now() - t0;
        if (m_result.baudResult != 0) {
            CString t;
            t.Format(L"CHANGE BAUDRATE, RET=%d", m_result.baudResult);
            OnError(s, m_result.baudResult, &t);
            break;
        }
        bool allWritten = true;
        // A failed image doesn't end the loop; the rest are still tried. A stop does end it, and
        // the remaining images get no entry in imageResults.
        for (const FirmwareManager::BurnItem& item : m_opt.images) {
            if (Stopped()) {
                allWritten = false;
                break;
            }
            CStringA path(item.name);
            // addr is a 32-bit long on Windows, so addresses from 0x80000000 up are negative
            // there; the cast restores them for the range tests.
            uint32_t flash = static_cast<uint32_t>(item.addr);
            uint32_t w = flash + UART_FLASH_WINDOW;
            int ir = -1;
            double start = Now();
            // Below 0x80000000 goes to flash, from 0xE0000000 up to RAM. Anything between, such as
            // 0x90000000, is not sent and is recorded as -1. Only successful flash downloads add
            // to the time and byte totals.
            if (flash < 0x80000000u) {
                ir = flash_loader_download_file(s, path, w, kEndFlag, 1);
                if (ir == 0) {
                    m_result.flashSeconds += Now() - start;
                    m_result.flashBytes += s->flashSize;
                }
            } else if (flash >= 0xE0000000u) {
                ir = flash_loader_download_ram(s, path, w, kEndFlag);
            }
            m_result.imageResults.push_back(ir);
            if (ir != 0) allWritten = false;
        }
        // Starts true so that a serve without an SN can still succeed.
        bool snOk = true;
        if (!m_opt.sn.empty() && !m_snReturned && !Stopped()) {
            snOk = false;
            if (m_opt.snAddress < 0x80000000u) {
                CString name;
                name.Format(L"SN=%s", CString(m_opt.sn.c_str()).GetString());
                double start = Now();
                m_result.snResult = flash_loader_download_buffer(
                    s, reinterpret_cast<const uint8_t*>(m_opt.sn.data()),
                    static_cast<uint32_t>(m_opt.sn.size()), m_opt.snAddress + UART_FLASH_WINDOW,
                    kEndFlag, 1, &name);
                if (m_result.snResult == 0) {
                    m_result.flashSeconds += Now() - start;
                    m_result.flashBytes += m_opt.sn.size();
                }
            } else {
                m_result.snResult = -1;
            }
            snOk = m_result.snResult == 0;
        } else if (!m_opt.sn.empty()) {
            // An SN was wanted but an error or a stop came first: the serve fails and snResult
            // stays 1.
            snOk = false;
        }
        ok = allWritten && snOk;
    } while (false);
    m_result.success = ok;

    // The pointer is cleared under the lock before the session is destroyed, so a concurrent Stop
    // can't reach a freed session.
    EnterCriticalSection(&m_lock);
    m_session = nullptr;
    LeaveCriticalSection(&m_lock);
    uart_destroy_session(s);
    // Taken after the teardown, so endAt includes destroying the session.
    m_result.endAt = Now() - t0;
    return m_result;
}
