// The serial engine's session, request packer, exchanges and loader commands. A session
// holds the whole state of one device's burn; every function takes it first and runs on
// that port's serve thread (only `abort` is written from elsewhere).
#pragma once

#include "afxstr.h"
#include "file_reader.h"
#include "slip.h"

#include <windows.h>

#include <stdint.h>

struct UART_SESSION;

typedef void(__cdecl* UART_PROGRESS_CALLBACK)(UART_SESSION* session, const CString* name,
                                               int percent);
typedef void(__cdecl* UART_SUCCESS_CALLBACK)(UART_SESSION* session);
typedef void(__cdecl* UART_ERROR_CALLBACK)(UART_SESSION* session, int code, const CString* text);

// Loader commands (COM)
const uint8_t UART_FLASH_BEGIN = 0x02;
const uint8_t UART_FLASH_DATA = 0x03;
const uint8_t UART_FLASH_END = 0x04;
const uint8_t UART_MEM_BEGIN = 0x05;
const uint8_t UART_MEM_END = 0x06;
const uint8_t UART_MEM_DATA = 0x07;
const uint8_t UART_ROM_SYNC = 0x08;
const uint8_t UART_CHANGE_BAUDRATE = 0x0F;
const uint8_t UART_FLASH_MD5 = 0x13;

const uint32_t UART_RAM_BLOCK = 2048;
const uint32_t UART_FLASH_BLOCK = 4096;
const uint32_t UART_RESEND_MARK = 0x55555555;
const int UART_RX_MAX = 64;
const int UART_TX_BUFFER = 10244;
const int UART_STATUS_LEN = 10;
const int UART_MD5_ANSWER_LEN = 26;
const uint32_t UART_DEFAULT_BAUD = 115200;
// Read constants of the phases (ms)
const uint32_t UART_READ_CONSTANT = 1000;
const uint32_t UART_HANDSHAKE_READ_CONSTANT = 100;
const uint32_t UART_MD5_READ_CONSTANT = 10000;

struct UART_SESSION {
    uint32_t baud;
    uint32_t stopBits;
    uint32_t parity;
    uint8_t rxBuffer[UART_RX_MAX + 1];
    uint8_t txBuffer[UART_TX_BUFFER];
    uint32_t ramSize;
    uint32_t ramBlocks;
    uint32_t ramAddress;
    uint32_t ramBytesSent;
    uint32_t ramSeq;
    uint8_t ramRetries;
    uint32_t flashSize;
    uint32_t flashBlocks;
    uint32_t flashOffset;
    uint32_t flashBytesSent;
    uint32_t flashSeq;
    uint8_t flashRetries;
    uint8_t deviceMd5[16];
    uint8_t resendFlag;
    HANDLE port;
    uint8_t* txPacket;
    FILE_READER ramReader;
    FILE_READER imageReader;
    volatile LONG abort;
    void* owner;
    UART_PROGRESS_CALLBACK progressCallback;
    UART_SUCCESS_CALLBACK successCallback;
    UART_ERROR_CALLBACK errorCallback;
    SLIP_DECODER slipDecoder;
    SLIP_ENCODER slipEncoder;
    // The read constant in force (ms), so an exchange bounds its reads by the phase's own
    // read time-out; set by uart_open_port and uart_set_read_timeouts.
    uint32_t readConstant;
    // 1 after an exchange whose write went out but no whole answer came: the next exchange
    // first lets the line settle (see send_receive_data).
    uint8_t lineUnsettled;
};

UART_SESSION* uart_create_session();
void uart_destroy_session(UART_SESSION* session);
void uart_open_port(UART_SESSION* session, const wchar_t* portName);
uint32_t uart_is_stopped(const UART_SESSION* session);
// Sets abort (from any thread).
void uart_request_stop(UART_SESSION* session);
// serial_set_timeouts with the session's speed and this read constant; 1 on success.
int uart_set_read_timeouts(UART_SESSION* session, uint32_t readConstant);

// The session-level codec calls.
int slip_encode(UART_SESSION* session, const uint8_t* bytes, int count, const uint8_t** frame,
                int* frameLen);
int slip_decode(UART_SESSION* session, const uint8_t* bytes, int count, const uint8_t** frame,
                int* frameLen);

// What pack_send_package returns for data that does not fit txBuffer (nothing is built).
const uint32_t UART_PACK_REFUSED = 0xFFFFFFFFu;

// Builds the request in txBuffer; returns SIZE + 8, or UART_PACK_REFUSED when the header
// and `length` data bytes would not fit the buffer.
uint32_t pack_send_package(UART_SESSION* session, const uint8_t* data, uint8_t command,
                           uint16_t length);
// One request on the wire and its answer. Starts with a clean decoder; after an exchange
// whose write went out but got no whole answer it first reads and drops whatever arrives
// until the line has been quiet for a read time-out (the one in force, at most the
// ordinary 1000 ms), so a late answer is never taken for this request's; then empties the
// receive queue and writes the whole frame (a short write fails with -1 before reading);
// then reads until the answer frame closes, the line stays silent for the read time-out in
// force, or the frame goes wrong. Returns the decoder result (SLIP_FRAME with *frame/*frameLen set,
// SLIP_NEED_MORE for silence or a frame left open, SLIP_BAD_ESCAPE, SLIP_OVERFLOW) or -1
// when the write or a read failed. `expected` is the answer's decoded length, so each read
// asks for no more bytes than can still belong to the frame and returns at the closing C0.
int send_receive_data(UART_SESSION* session, const uint8_t* frame, int length, int expected,
                      const uint8_t** answer, int* answerLen);
// 0 when the answer is a status of at least `minLength` bytes with DIR 1, COM = command,
// DATA0 = DATA1 = 0; else -2.
int unpack_receive_package(UART_SESSION* session, const uint8_t* frame, int frameLen,
                           uint8_t command, int minLength = UART_STATUS_LEN);

// The exchanges: 0 accepted, -1 no complete answer, -2 refused answer.
int uart_send_flash_begin_command(UART_SESSION* session, uint32_t offset, uint32_t size);
int uart_send_flash_data_command(UART_SESSION* session, const uint8_t* payload, uint16_t n);
int uart_send_flash_end_command(UART_SESSION* session, uint8_t flag);
int uart_send_mem_begin_command(UART_SESSION* session, uint32_t address, uint32_t size);
int uart_send_mem_end_command(UART_SESSION* session, uint8_t a, uint8_t b);
int uart_send_mem_data_command(UART_SESSION* session, const uint8_t* payload, uint16_t n);
int uart_send_sync_command(UART_SESSION* session);
int uart_send_change_baudrate_command(UART_SESSION* session, uint32_t newBaud,
                                      uint32_t currentBaud);
int uart_send_flash_md5_command(UART_SESSION* session, uint32_t address, uint32_t size);
