// The serial line over Win32 communications calls, synchronous only.
#include "serialport.h"

#include "uarttrace.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// The largest SLIP frame the engine's encoder can hold (its buffer size).
const DWORD kLargestFrame = 10240;
const DWORD kReadConstantAtOpen = 1000;
const DWORD kWriteConstant = 1000;

}  // namespace

void serial_raw_line(DCB* dcb)
{
    // Whatever an earlier program left: flow control or XON/XOFF would swallow the image's
    // 0x11 and 0x13 bytes or stall the line, NUL stripping would drop zeros. DTR and RTS
    // stay as found (boards wire reset and boot mode to them); only their handshake modes,
    // which are flow control, become a steady "on".
    dcb->fBinary = TRUE;
    dcb->fParity = dcb->Parity != NOPARITY;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    if (dcb->fDtrControl == DTR_CONTROL_HANDSHAKE) dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fDsrSensitivity = FALSE;
    dcb->fTXContinueOnXoff = TRUE;
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fErrorChar = FALSE;
    dcb->fNull = FALSE;
    if (dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) dcb->fRtsControl = RTS_CONTROL_ENABLE;
    dcb->fAbortOnError = FALSE;
}

// About ten character times in ms, at ten line bits per byte, with a floor of 10. At 115200 baud
// the division gives 0, so the result is 10; at 1200 it gives 8, so 80.
DWORD serial_timeout_unit(int baud)
{
    int perByte = baud > 0 ? 10000 / baud : 1;
    return 10 * static_cast<DWORD>(perByte > 1 ? perByte : 1);
}

// Twice the line time of the largest frame plus a fixed second. At 115200 baud, 102,400,000 /
// 115200 rounds up to 889 ms, giving 1000 + 1778 = 2778 ms.
DWORD serial_write_timeout(int baud)
{
    if (baud <= 0) baud = 1;
    unsigned long long lineMs =
        (static_cast<unsigned long long>(kLargestFrame) * 10 * 1000 + baud - 1) / baud;
    return kWriteConstant + static_cast<DWORD>(2 * lineMs);
}

void serial_print_error(const wchar_t* operation)
{
    // Read first, because the calls below may overwrite the thread's last error.
    DWORD code = GetLastError();
    wchar_t* text = nullptr;
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                               reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (len == 0) text = nullptr;
    const wchar_t* shown = text ? text : L"";
    // The 40 covers the fixed words, a signed number of up to 11 characters and the terminator.
    size_t chars = wcslen(shown) + wcslen(operation) + 40;
    wchar_t* line = static_cast<wchar_t*>(malloc(chars * sizeof(wchar_t)));
    if (line) {
        _snwprintf(line, chars - 1, L"%s failed with error %d:\n%s", operation,
                   static_cast<int>(code), shown);
        // _snwprintf leaves no terminator when the text fills the space it was given.
        line[chars - 1] = 0;
        uart_trace_wide(__FILE__, __LINE__, L"%s\n", line);
        free(line);
    }
    // FormatMessageW allocated this text itself, so it goes back through LocalFree, not free.
    if (text) LocalFree(text);
    // callers may still want the code (the trace is only a side effect)
    SetLastError(code);
}

HANDLE serial_open(const wchar_t* path, int baud, uint8_t stopBits, uint8_t parity)
{
    HANDLE port = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        serial_print_error(L"CreateFile");
        return INVALID_HANDLE_VALUE;
    }
    DCB dcb;
    ZeroMemory(&dcb, sizeof(dcb));
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(port, &dcb)) {
        serial_print_error(L"GetCommState");
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    serial_raw_line(&dcb);
    if (!SetCommState(port, &dcb)) {
        serial_print_error(L"SetCommState");
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    COMMTIMEOUTS to;
    DWORD t = serial_timeout_unit(baud);
    to.ReadIntervalTimeout = t;
    to.ReadTotalTimeoutMultiplier = 0;
    to.ReadTotalTimeoutConstant = kReadConstantAtOpen;
    to.WriteTotalTimeoutMultiplier = 0;
    to.WriteTotalTimeoutConstant = serial_write_timeout(baud);
    if (!SetCommTimeouts(port, &to)) {
        serial_print_error(L"SetCommTimeouts");
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    // Bytes a device sent before we opened would be read as an answer to our first request.
    if (!PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)) {
        serial_print_error(L"PurgeComm");
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

// Changes speed and framing on an open port and leaves the flow-control flags as serial_open set
// them. Time-outs are not touched, so serial_set_timeouts must follow a speed change to match them
// to the new baud.
int serial_set_state(HANDLE port, uint32_t baud, uint8_t stopBits, uint8_t parity)
{
    DCB dcb;
    ZeroMemory(&dcb, sizeof(dcb));
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(port, &dcb)) {
        serial_print_error(L"GetCommState");
        return 0;
    }
    const DCB previous = dcb;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.fParity = parity != NOPARITY;
    if (!SetCommState(port, &dcb)) {
        serial_print_error(L"SetCommState");
        // A driver may apply part of the block before it refuses the rest (Wine sets the
        // speed before it checks the stop bits): put the previous settings back.
        DWORD code = GetLastError();
        SetCommState(port, const_cast<DCB*>(&previous));
        // The restoring call may have replaced the error of the refused one, which is the one
        // callers need.
        SetLastError(code);
        return 0;
    }
    return 1;
}

// A silent line ends a read after readConstant plus t for each requested byte: 12 bytes at 115200
// baud with 1000 wait 1120 ms. Once a byte has arrived, a gap longer than t ends the read sooner.
int serial_set_timeouts(HANDLE port, int baud, uint32_t readConstant)
{
    COMMTIMEOUTS to;
    DWORD t = serial_timeout_unit(baud);
    to.ReadIntervalTimeout = t;
    to.ReadTotalTimeoutMultiplier = t;
    to.ReadTotalTimeoutConstant = readConstant;
    to.WriteTotalTimeoutMultiplier = 0;
    to.WriteTotalTimeoutConstant = serial_write_timeout(baud);
    if (!SetCommTimeouts(port, &to)) {
        serial_print_error(L"SetCommTimeouts");
        return 0;
    }
    return 1;
}

// The buffer must hold count + 1 bytes, because a zero is stored after the data; the session's
// receive buffer has that spare byte. A time-out is no failure: it returns the bytes that came,
// possibly 0, while -1 means ReadFile failed.
int serial_read(HANDLE port, uint8_t* buffer, uint32_t count)
{
    DWORD got = 0;
    if (!ReadFile(port, buffer, count, &got, nullptr)) {
        serial_print_error(L"ReadFile");
        return -1;
    }
    buffer[got] = 0;
    return static_cast<int>(got);
}

int serial_write(HANDLE port, const uint8_t* buffer, uint32_t count)
{
    DWORD put = 0;
    if (!WriteFile(port, buffer, count, &put, nullptr)) {
        serial_print_error(L"WriteFile");
        return -1;
    }
    // May be less than count; send_receive_data treats that as a failed request.
    return static_cast<int>(put);
}

// Drops only bytes already received; output still queued is left alone.
int serial_purge_input(HANDLE port)
{
    if (!PurgeComm(port, PURGE_RXCLEAR)) {
        serial_print_error(L"PurgeComm");
        return 0;
    }
    return 1;
}

void serial_close(HANDLE port) { CloseHandle(port); }
