// The serial line: thin free functions over a Windows communications handle. All calls for
// one port come from that port's serve thread; the layer keeps no state of its own.
#pragma once

#include <windows.h>

#include <stdint.h>

// Time-out unit in ms: 10 x max(10000 / baud, 1), integer division (10 ms above 5000 baud).
DWORD serial_timeout_unit(int baud);
// Write time-out in ms: the time the largest frame the engine can send takes on the line
// at this speed (10 bits per byte), doubled as a margin, plus 1000.
DWORD serial_write_timeout(int baud);

// Opens "\\.\COMn" unshared, puts the line into a known raw state (binary, 8 data bits, no
// flow control of any kind, no error abort, no NUL stripping, no parity replacement; DTR
// and RTS as found, a handshake mode of either turned into "enable"), purges both queues
// and sets the open time-outs. INVALID_HANDLE_VALUE on any failure,
// with nothing left open.
HANDLE serial_open(const wchar_t* path, int baud, uint8_t stopBits, uint8_t parity);
// The device-control changes serial_open makes to what the driver reports (speed, byte
// size, parity and stop bits aside): every kind of flow control, XON/XOFF, NUL stripping,
// error characters and abort-on-error off; DTR and RTS kept, their handshake modes made
// "enable".
void serial_raw_line(DCB* dcb);
// Changes speed and format only; 1 on success, 0 (port unchanged) on failure.
int serial_set_state(HANDLE port, uint32_t baud, uint8_t stopBits, uint8_t parity);
// Read interval t, read multiplier t, read constant readConstant; 1 on success, 0 on failure.
int serial_set_timeouts(HANDLE port, int baud, uint32_t readConstant);
// One read of at most count bytes into buffer (room for count + 1: a zero byte is stored
// behind the data). Bytes received, 0 on time-out, -1 on failure.
int serial_read(HANDLE port, uint8_t* buffer, uint32_t count);
// One write; the bytes written (fewer on a write time-out) or -1 on failure.
int serial_write(HANDLE port, const uint8_t* buffer, uint32_t count);
// Discards whatever the receive queue holds; 1 on success, 0 on failure.
int serial_purge_input(HANDLE port);
void serial_close(HANDLE port);
// Traces "<operation> failed with error <code>:\n<system text>" for the calling thread's
// last error. Call it before any other Windows call on the thread.
void serial_print_error(const wchar_t* operation);
