// Handshake, line speed and flash downloads over the RAM loader.
#include "flash_loader.h"

#include "serialport.h"
#include "uarttrace.h"

#include "mbedtls/md5.h"

#include <string.h>

// Finds the speed at which the device answers, moves the line to another speed, and writes images
// into the flash window with begin, data, optional digest and end commands. The handshake leaves
// the speed that answered in baud, and the speed change sends that as the current one. Files and
// memory buffers share one download routine, which reads them through Source and closes it on
// every way out. Retries are counted in the session's flashRetries: a download clears it on entry,
// while the handshake and the speed change start from whatever it holds.
const uint32_t HANDSHAKE_BAUD_RATES[4] = {115200, 1024000, 1536000, 3000000};

namespace {

const char* const kOvertime = "RECEIVE OVERTIME......";

// Where a flash download's bytes come from: a file through the session's image reader, or
// a buffer in memory.
struct Source {
    UART_SESSION* s;
    bool file;
    const uint8_t* data;
    uint32_t length;
    uint32_t at;

    uint32_t Size() const { return file ? file_reader_size(&s->imageReader) : length; }
    // The next block: a whole block unless the data ends sooner; null on a read fault.
    const uint8_t* Next(uint32_t* count)
    {
        if (file) {
            *count = UART_FLASH_BLOCK;
            return static_cast<const uint8_t*>(file_reader_read(&s->imageReader, count));
        }
        // Once the buffer is used up, rest is 0 and the caller gets a count of 0, which Download
        // treats as a read fault.
        uint32_t rest = length - at;
        *count = rest < UART_FLASH_BLOCK ? rest : UART_FLASH_BLOCK;
        const uint8_t* p = data + at;
        at += *count;
        return p;
    }
    void Close()
    {
        if (file) file_reader_close(&s->imageReader);
    }
};

// Wording of one download step. A trace is printed at every failure; refusedText goes to the error
// callback, and only when the step gives up.
struct StepText {
    const char* overtimeTrace;
    const char* refusedTrace;
    const char* refusedText;
};

const StepText kBegin = {"RECEIVE OVERTIME......\n", "BEGIN COMMAND FORMAT ERROR, SEND AGAIN\n",
                         "BEGIN COMMAND FORMAT ERROR"};
const StepText kData = {"RECEIVE OVERTIME......\n", "DATA COMMAND FORMAT ERROR, SEND AGAIN\n",
                        "DATA COMMAND FORMAT ERROR"};
const StepText kMd5 = {"CONNECT OVERTIME......\n", "MD5 FORMAT ERROR, CONNECT AGAIN\n",
                       "MD5 FORMAT ERROR"};
const StepText kEnd = {"RECEIVE OVERTIME......\n", "END COMMAND FORMAT ERROR, SEND AGAIN\n",
                       "END COMMAND FORMAT ERROR"};

// The text lives only until the callback returns, so a callback that needs it longer must copy it.
void ReportError(UART_SESSION* s, int code, const char* text)
{
    if (s->errorCallback) {
        CString t(text);
        s->errorCallback(s, code, &t);
    }
}

// Counts a failed exchange of a flash step. True: send again. False: the 7th counted
// failure; the source is closed, the error reported, and *code holds the result.
bool CountFlash(UART_SESSION* s, int r, const StepText& step, Source* src, int* code)
{
    UART_TRACE("%s", r == -1 ? step.overtimeTrace : step.refusedTrace);
    // Counts 0 to 5 each allow another send, so a step starting at 0 sends at most seven times.
    if (s->flashRetries >= 6) {
        s->flashRetries = 0;
        src->Close();
        *code = r;
        ReportError(s, r, r == -1 ? kOvertime : step.refusedText);
        return false;
    }
    ++s->flashRetries;
    return true;
}

int Download(UART_SESSION* s, Source* src, uint32_t address, uint8_t endFlag, uint8_t md5,
             const CString& name)
{
    int code = 0;
    uint32_t offset = address - UART_FLASH_WINDOW;
    uint32_t size = src->Size();
    mbedtls_md5_context ctx;
    if (md5) mbedtls_md5_init(&ctx);
    // Aborts and failures below end here: the context holds no resources of its own, but
    // free it all the same.
    struct Md5Guard {
        mbedtls_md5_context* c;
        ~Md5Guard() { if (c) mbedtls_md5_free(c); }
    } guard = {md5 ? &ctx : nullptr};

    s->flashRetries = 0;
    for (;;) {
        if (uart_is_stopped(s)) { src->Close(); return -1; }
        int r = uart_send_flash_begin_command(s, offset, size);
        if (md5) mbedtls_md5_starts_ret(&ctx);
        if (r == 0) break;
        if (!CountFlash(s, r, kBegin, src, &code)) return code;
    }

    s->flashRetries = 0;
    for (uint32_t block = 0, blocks = s->flashBlocks; block < blocks; ++block) {
        if (uart_is_stopped(s)) { src->Close(); return -1; }
        uint32_t count = 0;
        const uint8_t* data = src->Next(&count);
        if (data == nullptr || count == 0) {
            UART_TRACE("error reading block %u of %u\n", block, blocks);
            src->Close();
            return -1;
        }
        if (md5) mbedtls_md5_update_ret(&ctx, data, count);
        for (;;) {
            if (uart_is_stopped(s)) { src->Close(); return -1; }
            int r = uart_send_flash_data_command(s, data, static_cast<uint16_t>(count));
            if (r == 0) {
                if (s->progressCallback) {
                    int percent = static_cast<int>(static_cast<float>(s->flashSeq) /
                                                   static_cast<float>(blocks) * 100.0f);
                    s->progressCallback(s, &name, percent);
                }
                break;
            }
            if (!CountFlash(s, r, kData, src, &code)) return code;
        }
        s->flashRetries = 0;
    }

    if (md5) {
        // The device computes its digest before it answers, so the step waits longer; the
        // ordinary read constant is back on every way out of it, so what follows (the next
        // image's requests after a failure) waits only as long as usual.
        uart_set_read_timeouts(s, UART_MD5_READ_CONSTANT);
        int r;
        for (;;) {
            if (uart_is_stopped(s)) { src->Close(); r = -1; break; }
            r = uart_send_flash_md5_command(s, address, s->flashSize);
            if (r == 0 || !CountFlash(s, r, kMd5, src, &code)) break;
        }
        uart_set_read_timeouts(s, UART_READ_CONSTANT);
        if (r != 0) return r;
        unsigned char digest[16];
        mbedtls_md5_finish_ret(&ctx, digest);
        if (memcmp(digest, s->deviceMd5, 16) != 0) {
            UART_TRACE("MD5 CHECK ERROR\n");
            src->Close();
            ReportError(s, -5, "MD5 CHECK ERROR");
            return -5;
        }
    }

    // flashRetries carries over from the digest step on purpose: failures there count
    // against the end step.
    for (;;) {
        if (uart_is_stopped(s)) { src->Close(); return -1; }
        int r = uart_send_flash_end_command(s, endFlag);
        if (r == 0) break;
        if (!CountFlash(s, r, kEnd, src, &code)) return code;
    }
    s->flashRetries = 0;
    src->Close();
    return 0;
}

// The window is [0x80000000, 0x80800000); an image must lie wholly inside it, so that it
// can neither wrap nor be written past the end of the flash.
bool InWindow(uint32_t address, uint32_t size)
{
    if (address < UART_FLASH_WINDOW) return false;
    uint32_t offset = address - UART_FLASH_WINDOW;
    if (offset >= UART_FLASH_SIZE) return false;
    // Compared with the room left rather than by adding, since offset + size could wrap in 32
    // bits. At offset 0x7FF000 there is room for 0x1000 bytes: that size passes, 0x1001 does not.
    return size <= UART_FLASH_SIZE - offset;
}

}  // namespace

// Moves the port to each speed before asking for an answer there; a time-out and a refusal both
// lead to the next speed. flashRetries counts whole passes here and is not cleared on success, so
// two failed passes leave a speed change that follows four resends instead of six.
int flash_loader_handshake(UART_SESSION* s)
{
    int index = 0;
    uart_set_read_timeouts(s, UART_HANDSHAKE_READ_CONSTANT);
    for (;;) {
        if (uart_is_stopped(s)) return -1;
        s->baud = HANDSHAKE_BAUD_RATES[index];
        serial_set_state(s->port, s->baud, static_cast<uint8_t>(s->stopBits),
                         static_cast<uint8_t>(s->parity));
        if (uart_send_sync_command(s) == 0) {
            uart_set_read_timeouts(s, UART_READ_CONSTANT);
            return 0;
        }
        // Only the step from the last speed back to the first completes a pass and is counted.
        if (++index < 4) continue;
        index = 0;
        if (s->flashRetries >= 6) {
            UART_TRACE("HANDSHAKE ERROR\n");
            s->flashRetries = 0;
            uart_set_read_timeouts(s, UART_READ_CONSTANT);
            return -1;
        }
        ++s->flashRetries;
    }
}

int flash_loader_change_baudrate(UART_SESSION* s, uint32_t newBaud)
{
    for (;;) {
        int r = uart_send_change_baudrate_command(s, newBaud, s->baud);
        // The port moves only after the loader has accepted, because that answer still comes at
        // the old speed. On failure baud and port stay as they were.
        if (r == 0) {
            s->baud = newBaud;
            serial_set_state(s->port, s->baud, static_cast<uint8_t>(s->stopBits),
                             static_cast<uint8_t>(s->parity));
            return 0;
        }
        UART_TRACE("%s", r == -1 ? "RECEIVE OVERTIME......\n"
                                 : "CHANGE BAUDRATE FORMAT ERROR, SEND AGAIN\n");
        if (s->flashRetries >= 6) {
            s->flashRetries = 0;
            ReportError(s, r, r == -1 ? kOvertime : "CHANGE BAUDRATE FORMAT ERROR");
            return r;
        }
        ++s->flashRetries;
    }
}

int flash_loader_download_file(UART_SESSION* s, const char* path, uint32_t address,
                               uint8_t endFlag, uint8_t md5)
{
    // Checked before the file is opened, so a bad address costs no file access; the size can be
    // checked only once the file is open.
    if (address < UART_FLASH_WINDOW || address - UART_FLASH_WINDOW >= UART_FLASH_SIZE) return -1;
    if (!file_reader_open(&s->imageReader, path)) return -1;
    if (!InWindow(address, file_reader_size(&s->imageReader))) {
        file_reader_close(&s->imageReader);
        return -1;
    }
    Source src = {s, true, nullptr, 0, 0};
    CString name(path);
    return Download(s, &src, address, endFlag, md5, name);
}

// The bytes are not copied, so the buffer must stay unchanged until this returns. Without a name
// the progress callback gets an empty one.
int flash_loader_download_buffer(UART_SESSION* s, const uint8_t* data, uint32_t length,
                                 uint32_t address, uint8_t endFlag, uint8_t md5,
                                 const CString* name)
{
    if (!InWindow(address, length)) return -1;
    Source src = {s, false, data, length, 0};
    CString shown = name ? *name : CString();
    return Download(s, &src, address, endFlag, md5, shown);
}

int flash_loader_download_ram(UART_SESSION* session, const char* path, uint32_t address,
                              uint8_t endFlag)
{
    return 0;
}
