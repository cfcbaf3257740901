// Session functions, the request packer, the write-then-read step and the exchanges.
#include "header_configure.h"

#include "rom_cmd.h"
#include "serialport.h"
#include "uarttrace.h"

#include <new>
#include <stdio.h>
#include <string.h>

namespace {

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t Blocks(uint32_t size, uint32_t block) { return (size + block - 1) / block; }

// The body both begin commands share: total size, block count, block size, start address.
void PutBeginData(uint8_t data[16], uint32_t size, uint32_t blocks, uint32_t blockSize, uint32_t address)
{
    PutU32(data, size);
    PutU32(data + 4, blocks);
    PutU32(data + 8, blockSize);
    PutU32(data + 12, address);
}

bool PortOpen(HANDLE port) { return port != nullptr && port != INVALID_HANDLE_VALUE; }

// Reads the answer of the request just written.
int ReadAnswer(UART_SESSION* s, int expected, const uint8_t** answer, int* answerLen)
{
    // Each read asks for no more bytes than can still belong to the answer, so it returns
    // as soon as the closing C0 is in instead of waiting out the interval time-out (Wine
    // has no "return with what is there after the first byte" mode). A frame cut by a gap
    // is completed by the next read; a read that gets nothing means the line stayed silent
    // for the whole read time-out. The budget bounds a line that keeps sending bytes.
    DWORD t = serial_timeout_unit(static_cast<int>(s->baud));
    DWORD budget = s->readConstant + static_cast<DWORD>(UART_RX_MAX) * t;
    DWORD start = GetTickCount();
    for (;;) {
        int want = slip_decoder_bytes_needed(&s->slipDecoder, expected);
        int got = serial_read(s->port, s->rxBuffer, static_cast<uint32_t>(want));
        if (got < 0) return -1;
        if (got == 0) return SLIP_NEED_MORE;
        int result = slip_decoder_feed(&s->slipDecoder, s->rxBuffer, got, answer, answerLen);
        if (result != SLIP_NEED_MORE) return result;
        if (GetTickCount() - start > budget) return SLIP_NEED_MORE;
    }
}

// An exchange that got no whole answer may have only given up too early: its answer can
// still be on the way and would be taken for the next request's (the same command's answer
// is accepted for any of its requests, so every later block would be acknowledged one
// behind). Before the next request, read and drop whatever comes until the line has been
// quiet for a read time-out: the phase's own, but no longer than the ordinary one, which
// is what quiet means on this line (a longer constant waits for the device's work, such as
// its digest, not for bytes in flight).
void SettleLine(UART_SESSION* s)
{
    const int baud = static_cast<int>(s->baud);
    const uint32_t quiet =
        s->readConstant < UART_READ_CONSTANT ? s->readConstant : UART_READ_CONSTANT;
    bool own = quiet != s->readConstant && serial_set_timeouts(s->port, baud, quiet);
    // One byte a read: a read that gets nothing has found the line quiet for the constant
    // (and one byte's multiplier), and bytes that are there come back at once. A line that
    // never goes quiet (noise) is given up on after a few quiet periods' worth.
    const DWORD t = serial_timeout_unit(baud);
    const DWORD budget = 4 * (quiet + static_cast<DWORD>(UART_RX_MAX) * t);
    const DWORD start = GetTickCount();
    while (serial_read(s->port, s->rxBuffer, 1) > 0 && GetTickCount() - start <= budget) {
    }
    if (own) serial_set_timeouts(s->port, baud, s->readConstant);
}

// Builds, frames and exchanges one request; the decoded answer on SLIP_FRAME.
int Exchange(UART_SESSION* s, const uint8_t* data, uint8_t command, uint16_t length,
             int expected, const uint8_t** answer, int* answerLen)
{
    *answer = nullptr;
    *answerLen = 0;
    uint32_t packetLen = pack_send_package(s, data, command, length);
    if (packetLen == UART_PACK_REFUSED) return -1;
    const uint8_t* frame = nullptr;
    int frameLen = 0;
    if (slip_encode(s, s->txPacket, static_cast<int>(packetLen), &frame, &frameLen) < 0)
        return -1;
    return send_receive_data(s, frame, frameLen, expected, answer, answerLen);
}

// The common ending: -1 for no complete frame, else the acceptance check.
int Judge(UART_SESSION* s, int decoded, const uint8_t* answer, int answerLen, uint8_t command,
          int minLength = UART_STATUS_LEN)
{
    if (decoded != SLIP_FRAME) return -1;
    return unpack_receive_package(s, answer, answerLen, command, minLength);
}

int Simple(UART_SESSION* s, const uint8_t* data, uint8_t command, uint16_t length)
{
    const uint8_t* answer;
    int answerLen;
    int decoded = Exchange(s, data, command, length, UART_STATUS_LEN, &answer, &answerLen);
    return Judge(s, decoded, answer, answerLen, command);
}

}  // namespace

UART_SESSION* uart_create_session()
{
    UART_SESSION* s = new (std::nothrow) UART_SESSION;
    if (s == nullptr) return nullptr;
    memset(s, 0, sizeof(*s));
    s->baud = UART_DEFAULT_BAUD;
    s->port = nullptr;
    s->txPacket = s->txBuffer;
    slip_decoder_reset(&s->slipDecoder);
    s->readConstant = UART_READ_CONSTANT;
    return s;
}

void uart_destroy_session(UART_SESSION* session)
{
    if (session == nullptr) return;
    if (PortOpen(session->port)) serial_close(session->port);
    file_reader_close(&session->ramReader);
    file_reader_close(&session->imageReader);
    delete session;
}

void uart_open_port(UART_SESSION* session, const wchar_t* portName)
{
    wchar_t path[100];
    session->baud = UART_DEFAULT_BAUD;
    session->readConstant = UART_READ_CONSTANT;
    session->lineUnsettled = 0;
    int n = _snwprintf(path, 100, L"\\\\.\\%s", portName);
    if (n < 0 || n >= 100) {
        session->port = INVALID_HANDLE_VALUE;
        return;
    }
    session->port = serial_open(path, static_cast<int>(session->baud),
                                static_cast<uint8_t>(session->stopBits),
                                static_cast<uint8_t>(session->parity));
}

uint32_t uart_is_stopped(const UART_SESSION* session)
{
    if (session == nullptr) return 1;
    return static_cast<uint32_t>(InterlockedCompareExchange(
        const_cast<volatile LONG*>(&session->abort), 0, 0));
}

void uart_request_stop(UART_SESSION* session)
{
    if (session) InterlockedExchange(&session->abort, 1);
}

int uart_set_read_timeouts(UART_SESSION* session, uint32_t readConstant)
{
    if (!serial_set_timeouts(session->port, static_cast<int>(session->baud), readConstant))
        return 0;
    session->readConstant = readConstant;
    return 1;
}

int slip_encode(UART_SESSION* session, const uint8_t* bytes, int count, const uint8_t** frame,
                int* frameLen)
{
    return slip_encoder_run(&session->slipEncoder, bytes, count, frame, frameLen);
}

int slip_decode(UART_SESSION* session, const uint8_t* bytes, int count, const uint8_t** frame,
                int* frameLen)
{
    return slip_decoder_feed(&session->slipDecoder, bytes, count, frame, frameLen);
}

uint32_t pack_send_package(UART_SESSION* s, const uint8_t* data, uint8_t command,
                           uint16_t length)
{
    s->txPacket = s->txBuffer;
    const bool block = command == UART_MEM_DATA || command == UART_FLASH_DATA;
    const uint32_t header = block ? ROM_CMD_DATA_OFFSET : ROM_CMD_HEADER_LEN;
    if (header + length > sizeof(s->txBuffer)) return UART_PACK_REFUSED;
    uint8_t* p = s->txPacket;
    p[0] = ROM_DIR_REQUEST;
    p[1] = command;
    uint32_t size;
    uint32_t check;
    if (block) {
        uint32_t seq = command == UART_MEM_DATA ? s->ramSeq : s->flashSeq;
        uint32_t r = (command == UART_FLASH_DATA && s->resendFlag) ? UART_RESEND_MARK : 0;
        PutU32(p + 8, length);
        PutU32(p + 12, seq);
        PutU32(p + 16, r);
        PutU32(p + 20, r);
        if (length) memmove(p + ROM_CMD_DATA_OFFSET, data, length);
        size = static_cast<uint32_t>(length) + 16;
        check = uart_calc_checksum(data, length);
    } else {
        if (length) memmove(p + ROM_CMD_HEADER_LEN, data, length);
        size = length;
        check = 0;
    }
    p[2] = static_cast<uint8_t>(size);
    p[3] = static_cast<uint8_t>(size >> 8);
    PutU32(p + 4, check);
    return size + 8;
}

int send_receive_data(UART_SESSION* s, const uint8_t* frame, int length, int expected,
                      const uint8_t** answer, int* answerLen)
{
    *answer = nullptr;
    *answerLen = 0;
    // A late answer to an earlier request, or the rest of a frame an earlier read cut,
    // must never be judged as this request's answer.
    slip_decoder_reset(&s->slipDecoder);
    if (s->lineUnsettled) {
        SettleLine(s);
        s->lineUnsettled = 0;
    }
    if (!serial_purge_input(s->port)) return -1;
    int put = serial_write(s->port, frame, static_cast<uint32_t>(length));
    if (put < length) return -1;
    int result = ReadAnswer(s, expected, answer, answerLen);
    if (result != SLIP_FRAME) s->lineUnsettled = 1;
    return result;
}

int unpack_receive_package(UART_SESSION* s, const uint8_t* frame, int frameLen, uint8_t command,
                           int minLength)
{
    // A frame too short for its status must not be judged on bytes an earlier, longer
    // frame left in the buffer.
    if (frame == nullptr || frameLen < minLength) return -2;
    const ROM_CMD_STATUS* st = reinterpret_cast<const ROM_CMD_STATUS*>(frame);
    if (st->dir != ROM_DIR_RESPONSE || st->com != command || st->data0 != 0 || st->data1 != 0)
        return -2;
    return 0;
}

int uart_send_flash_begin_command(UART_SESSION* s, uint32_t offset, uint32_t size)
{
    uint32_t blocks = Blocks(size, UART_FLASH_BLOCK);
    s->flashOffset = offset;
    s->flashSize = size;
    s->flashBlocks = blocks;
    s->flashBytesSent = 0;
    s->flashSeq = 0;
    uint8_t data[16];
    PutBeginData(data, size, blocks, UART_FLASH_BLOCK, offset);
    return Simple(s, data, UART_FLASH_BEGIN, sizeof(data));
}

int uart_send_flash_data_command(UART_SESSION* s, const uint8_t* payload, uint16_t n)
{
    int r = Simple(s, payload, UART_FLASH_DATA, n);
    if (r == 0) {
        s->flashBytesSent += n;
        s->flashSeq += 1;
        s->resendFlag = 0;
    } else {
        s->resendFlag = 1;
    }
    return r;
}

int uart_send_flash_end_command(UART_SESSION* s, uint8_t flag)
{
    uint8_t data[4];
    PutU32(data, flag);
    return Simple(s, data, UART_FLASH_END, sizeof(data));
}

int uart_send_mem_begin_command(UART_SESSION* s, uint32_t address, uint32_t size)
{
    uint32_t blocks = Blocks(size, UART_RAM_BLOCK);
    s->ramAddress = address;
    s->ramSize = size;
    s->ramBlocks = blocks;
    s->ramBytesSent = 0;
    s->ramSeq = 0;
    uint8_t data[16];
    PutBeginData(data, size, blocks, UART_RAM_BLOCK, address);
    return Simple(s, data, UART_MEM_BEGIN, sizeof(data));
}

int uart_send_mem_end_command(UART_SESSION* s, uint8_t a, uint8_t b)
{
    uint8_t data[8];
    PutU32(data, a);
    PutU32(data + 4, b);
    return Simple(s, data, UART_MEM_END, sizeof(data));
}

int uart_send_mem_data_command(UART_SESSION* s, const uint8_t* payload, uint16_t n)
{
    int r = Simple(s, payload, UART_MEM_DATA, n);
    if (r == 0) {
        s->ramBytesSent += n;
        s->ramSeq += 1;
    }
    return r;
}

int uart_send_sync_command(UART_SESSION* s)
{
    uint8_t data[36] = {0x07, 0x07, 0x12, 0x20};
    memset(data + 4, 0x55, 32);
    const uint8_t* answer;
    int answerLen;
    int decoded = Exchange(s, data, UART_ROM_SYNC, sizeof(data), UART_STATUS_LEN, &answer,
                           &answerLen);
    if (decoded != SLIP_FRAME) {
        UART_TRACE("Unpack receive package trigger error\n");
        return -1;
    }
    return unpack_receive_package(s, answer, answerLen, UART_ROM_SYNC);
}

int uart_send_change_baudrate_command(UART_SESSION* s, uint32_t newBaud, uint32_t currentBaud)
{
    uint8_t data[8];
    PutU32(data, newBaud);
    PutU32(data + 4, currentBaud);
    return Simple(s, data, UART_CHANGE_BAUDRATE, sizeof(data));
}

int uart_send_flash_md5_command(UART_SESSION* s, uint32_t address, uint32_t size)
{
    uint8_t data[16];
    PutU32(data, address);
    PutU32(data + 4, size);
    PutU32(data + 8, 0);
    PutU32(data + 12, 0);
    const uint8_t* answer;
    int answerLen;
    int decoded = Exchange(s, data, UART_FLASH_MD5, sizeof(data), UART_MD5_ANSWER_LEN, &answer,
                           &answerLen);
    if (decoded != SLIP_FRAME) return -1;
    // Copied before the check, so a refused answer still shows what the device said; a
    // frame too short to hold a digest leaves no stale one behind.
    if (answerLen >= UART_MD5_ANSWER_LEN)
        memcpy(s->deviceMd5, answer + UART_STATUS_LEN, 16);
    else
        memset(s->deviceMd5, 0, 16);
    return Judge(s, decoded, answer, answerLen, UART_FLASH_MD5, UART_MD5_ANSWER_LEN);
}
