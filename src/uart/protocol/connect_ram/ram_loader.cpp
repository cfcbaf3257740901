// RAM loader download: ROM_SYNC, MEM_BEGIN, MEM_DATA per 2048-byte block, MEM_END.
#include "ram_loader.h"

#include "uarttrace.h"

// Sends the loader image over the session in a fixed order: sync, begin, one data command per
// block, end. The begin step, each block and the end step start with a cleared ramRetries, so each
// has its own allowance of refusals. Every failure returns -1 without an error callback, and only
// the trace tells the causes apart.
const char* const RAM_LOADER_PATH = "ramloader/flash_proxy.img";

namespace {

// Tells a step's loop to move on, to send the same command again, or to close the reader and give
// up.
enum StepEnd { kDone, kResend, kFail };

// A silent answer ends the download at once; a refused one is sent again until the 7th
// counted refusal of the step.
StepEnd Count(UART_SESSION* s, int r, const char* refusedTrace)
{
    if (r == 0) return kDone;
    if (r == -1) {
        UART_TRACE("RECEIVE OVERTIME......\n");
        return kFail;
    }
    UART_TRACE("%s", refusedTrace);
    // Starting from 0, six refusals are each followed by a resend; the seventh finds 6 here and
    // fails.
    if (s->ramRetries >= 6) {
        s->ramRetries = 0;
        return kFail;
    }
    ++s->ramRetries;
    return kResend;
}

}  // namespace

int ram_loader_download(UART_SESSION* session) { return ram_loader_download_path(session, RAM_LOADER_PATH); }

int ram_loader_download_path(UART_SESSION* s, const char* path)
{
    if (!file_reader_open(&s->ramReader, path)) return -1;
    // This and name must be set up before the first goto, as C++ forbids a jump past their
    // initialization to done.
    int result = 0;
    CString name(path);

    // sync
    for (;;) {
        if (uart_is_stopped(s)) { result = -1; goto done; }
        int r = uart_send_sync_command(s);
        if (r == 0) break;
        // The same rule as in Count, written out because this step traces a time-out in other
        // words.
        if (r == -1) {
            UART_TRACE("CONNECT OVERTIME......\n");
            file_reader_close(&s->ramReader);
            return -1;
        }
        UART_TRACE("SYNC FORMAT ERROR, CONNECT AGAIN\n");
        if (s->ramRetries >= 6) {
            s->ramRetries = 0;
            file_reader_close(&s->ramReader);
            return -1;
        }
        ++s->ramRetries;
    }
    s->ramRetries = 0;

    // begin
    for (;;) {
        if (uart_is_stopped(s)) { result = -1; goto done; }
        StepEnd e = Count(s, uart_send_mem_begin_command(s, 0, file_reader_size(&s->ramReader)),
                          "BEGIN COMMAND FORMAT ERROR, SEND AGAIN\n");
        if (e == kDone) break;
        if (e == kFail) { file_reader_close(&s->ramReader); return -1; }
    }
    s->ramRetries = 0;

    // data: every block asks for a whole block; only the file's end makes one shorter
    for (uint32_t block = 0, blocks = s->ramBlocks; block < blocks; ++block) {
        if (uart_is_stopped(s)) { result = -1; goto done; }
        uint32_t count = UART_RAM_BLOCK;
        const uint8_t* data = static_cast<const uint8_t*>(file_reader_read(&s->ramReader, &count));
        // An empty read is a failure too: the loop runs only for blocks still owed, so the file
        // ended too early.
        if (data == nullptr || count == 0) {
            UART_TRACE("error reading %s at block %u\n", path, block);
            file_reader_close(&s->ramReader);
            return -1;
        }
        // A resend uses the bytes already read; reading again here would skip a block.
        for (;;) {
            StepEnd e = Count(s, uart_send_mem_data_command(s, data, static_cast<uint16_t>(count)),
                              "DATA COMMAND FORMAT ERROR, SEND AGAIN\n");
            if (e == kDone) {
                if (s->progressCallback) {
                    // Cut to a whole number: ramSeq 1 of 3 blocks gives 33.
                    int percent = static_cast<int>(static_cast<float>(s->ramSeq) /
                                                   static_cast<float>(blocks) * 100.0f);
                    s->progressCallback(s, &name, percent);
                }
                break;
            }
            if (e == kFail) { file_reader_close(&s->ramReader); return -1; }
        }
        s->ramRetries = 0;
    }

    // end
    for (;;) {
        if (uart_is_stopped(s)) { result = -1; goto done; }
        StepEnd e = Count(s, uart_send_mem_end_command(s, 0, 0),
                          "END COMMAND FORMAT ERROR, SEND AGAIN\n");
        if (e == kDone) break;
        if (e == kFail) { file_reader_close(&s->ramReader); return -1; }
    }

// Reached by aborts with result -1 and by falling through after the end command with 0; the other
// failures close the reader themselves.
done:
    s->ramRetries = 0;
    file_reader_close(&s->ramReader);
    return result;
}
