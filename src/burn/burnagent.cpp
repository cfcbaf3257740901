// The burn agent and the host side of the burner command protocol.
#include "burnagent.h"

#include "burntrace.h"
#include "korvel_device.h"
#include "logutil.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

const std::string TAG = "BurnAgent";
const unsigned kCmdWriteMs = 100;
const unsigned kReadMs = 200;
// A drain read: long enough for bytes the device already holds, short per burn.
const unsigned kDrainReadMs = 20;
const int kDrainReadsMax = 64;
const char* const kBurn = "BurnAgent::korvel_burn";

// Packs the command code above 25 flag bits; the mask keeps stray high flag bits from changing the
// code. FLASH_WRITE (1) with CMD_FLAG_CRC64 gives 0x2000008.
USB_CMD_COMMON MakeCommand(uint32_t code, uint32_t cmdFlags, uint32_t arg0, uint32_t arg1)
{
    USB_CMD_COMMON c;
    memset(&c, 0, sizeof c);
    c.code_flags = (code << 25) | (cmdFlags & 0x1FFFFFF);
    c.arg0 = arg0;
    c.arg1 = arg1;
    return c;
}

unsigned RespCode(const USB_RESP_COMMON& r) { return r.code >> 25; }

bool WriteCommand(void* dev, USB_CMD_COMMON* c)
{
    return korvel_device_write(dev, reinterpret_cast<unsigned char*>(c), sizeof *c,
                               EP_ADDR_CMD_RESP_OUT, kCmdWriteMs, nullptr) == sizeof *c;
}

// False on a short read as well as on a failed one, so callers look at the fields only after all
// 16 bytes have arrived.
bool ReadResponse(void* dev, USB_RESP_COMMON* r)
{
    memset(r, 0, sizeof *r);
    return korvel_device_read(dev, reinterpret_cast<unsigned char*>(r), sizeof *r,
                              EP_ADDR_CMD_RESP_IN, kReadMs, nullptr) == sizeof *r;
}

}  // namespace

// With CMD_FLAG_CRC64 as the default, startBurn's writes are each preceded by SET_CRC64 and get
// the doubled final wait.
BurnAgent::BurnAgent(std::string id)
    : deviceId(std::move(id)), device(nullptr), itemIndex(0), flags(CMD_FLAG_CRC64),
      listener(nullptr), snAddr(0), succeeded(0), stopped(false)
{
}

// Call before startBurn; an empty sn means that no SN is written.
void BurnAgent::setSN(const std::string& newSn, uint32_t addr)
{
    sn = newSn;
    snAddr = addr;
}

// Latches the calling thread's stop request into stopped, so that burn_file and startBurn can
// still tell a stop from a failure after the protocol methods have returned a plain 0. It
// therefore has to run on the burning thread.
bool BurnAgent::stopping()
{
    if (BurnStopRequested()) stopped = true;
    return stopped;
}

// Rounds up to whole MiB: 1 byte and 1 MiB both give 15, 1 MiB + 1 byte gives 30, and 0 gives 0.
uint32_t BurnAgent::longestWaitSeconds(uint64_t length)
{
    return static_cast<uint32_t>(((length + 0xFFFFF) >> 20) * 15);
}

// Computed in 64 bits and clamped to the 32-bit maximum, so a huge length cannot wrap to a short
// wait. 1 MiB gives 15000, or 30000 with the checksum flag.
uint32_t BurnAgent::resultWaitMs(uint64_t length, uint32_t cmdFlags)
{
    uint64_t ms = uint64_t(longestWaitSeconds(length)) * 1000;
    if (cmdFlags & CMD_FLAG_CRC64) ms *= 2;
    return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

// Adding half the length rounds to nearest: 4096 of 8192 bytes is 22.5 and yields 23. The zero
// check prevents a division by zero.
uint32_t BurnAgent::blockPercent(uint64_t sent, uint64_t length)
{
    if (length == 0) return 0;
    return static_cast<uint32_t>((sent * 45 + length / 2) / length);
}

// Takes the text that follows an error response off the response endpoint. len is at most 255, so
// the 256-byte zeroed buffer keeps its terminator. The read's result is ignored: the text is for
// the log only, and a failed read must not hide the original error.
int BurnAgent::readErrorText(void* dev, uint8_t len, std::string* text)
{
    char buf[256];
    memset(buf, 0, sizeof buf);
    if (len > 0)
        korvel_device_read(dev, reinterpret_cast<unsigned char*>(buf), len, EP_ADDR_CMD_RESP_IN,
                           kReadMs, nullptr);
    buf[sizeof buf - 1] = '\0';
    *text = buf;
    return 1;
}

void BurnAgent::drainCommandResponses(void* dev)
{
    // A ROM-loader status that came after its download had gone on still waits on 0x85
    // when the burner is opened; read as the answer to the first command, it would leave
    // every later command reading the answer of the one before. Nothing is sent yet, so
    // whatever comes now is stale. (A read that times out also flushes the pipe.)
    unsigned char stale[64];
    for (int i = 0; i < kDrainReadsMax; ++i) {
        const unsigned n = korvel_device_read(dev, stale, sizeof stale, EP_ADDR_CMD_RESP_IN, kDrainReadMs, nullptr);
        if (n == 0) return;
        LogD(TAG, __LINE__, "%s: dropped %u stale bytes waiting on endpoint 0x%02x\n", "BurnAgent::startBurn", n,
             EP_ADDR_CMD_RESP_IN);
    }
}

// Asks until the burner answers SYNC with success. Unlike the other commands, a failed write is
// retried here too, since the burner may not be listening yet. An error response ends it at once;
// busy, silence and mismatched answers each use up one attempt. burn also calls it to check that a
// quiet burner is still alive.
int BurnAgent::korvel_sync(void* dev, unsigned attempts)
{
    for (unsigned i = 0; i < attempts; ++i) {
        if (stopping()) return 0;
        USB_CMD_COMMON cmd = MakeCommand(SYNC, 0, 0, 0);
        if (!WriteCommand(dev, &cmd)) {
            Sleep(10);
            continue;
        }
        USB_RESP_COMMON resp;
        if (!ReadResponse(dev, &resp)) {
            Sleep(10);
            continue;
        }
        unsigned code = RespCode(resp);
        if (code == RESP_CODE_BUSY) {
            Sleep(10);
            continue;
        }
        if (code == RESP_CODE_SUCCESS) {
            if (resp.cmdorg == SYNC || resp.cmdorg == 0) return 1;
            continue;  // an answer to another command: ask again at once
        }
        if (code == RESP_CODE_ERROR) {
            std::string text;
            readErrorText(dev, resp.errdesc_len, &text);
            LogE(TAG, __LINE__, "korvel SYNC command failed! in response, cmdorg = %d, %s: %s\n",
                 resp.cmdorg, "BurnAgent::korvel_sync", text.c_str());
            return 0;
        }
    }
    LogE(TAG, __LINE__, "korvel SYNC command has been retried for %d times, FAILED!\n",
         static_cast<int>(attempts));
    return 0;
}

// Polls for the outcome of an earlier command: awaited is that command's code, not GET_RESULT, and
// an origin of 0 is accepted for it. Codes other than success and error count as still running.
int BurnAgent::korvel_get_result(void* dev, uint8_t awaited, unsigned waitMs)
{
    // One poll more than the whole 100 ms steps, so a wait of 0 still asks once and 30000 asks 301
    // times. The sum is 64-bit because waitMs may be 0xFFFFFFFF. Polls are counted rather than
    // time, so slow reads stretch the real wait.
    const uint64_t attempts = (uint64_t(waitMs) + 100) / 100;
    for (uint64_t i = 0; i < attempts; ++i) {
        if (stopping()) return 0;
        USB_CMD_COMMON cmd = MakeCommand(GET_RESULT, 0, 0, 0);
        if (!WriteCommand(dev, &cmd)) return 0;
        USB_RESP_COMMON resp;
        if (!ReadResponse(dev, &resp) || (resp.cmdorg != awaited && resp.cmdorg != 0)) {
            Sleep(100);
            continue;
        }
        unsigned code = RespCode(resp);
        if (code == RESP_CODE_SUCCESS) return 1;
        if (code == RESP_CODE_ERROR) {
            std::string text;
            readErrorText(dev, resp.errdesc_len, &text);
            LogE(TAG, __LINE__, "%s: %s\n", "BurnAgent::korvel_get_result", text.c_str());
            return 0;
        }
        Sleep(100);  // still running
    }
    LogE(TAG, __LINE__, "%s: timeout!\n", "BurnAgent::korvel_get_result");
    return 0;
}

// Sends the checksum as two halves, low word first. It must succeed before FLASH_WRITE is
// requested. A failed write ends it, while a missing, busy or foreign answer costs one of three
// tries; here an origin of 0 does not count as a match.
int BurnAgent::korvel_set_crc64(void* dev, uint64_t crc, uint32_t cmdFlags)
{
    for (int i = 0; i < 3; ++i) {
        if (stopping()) return 0;
        USB_CMD_COMMON cmd = MakeCommand(SET_CRC64, cmdFlags, static_cast<uint32_t>(crc),
                                         static_cast<uint32_t>(crc >> 32));
        if (!WriteCommand(dev, &cmd)) return 0;
        USB_RESP_COMMON resp;
        if (!ReadResponse(dev, &resp)) {
            Sleep(10);
            continue;
        }
        if (resp.cmdorg != SET_CRC64) continue;
        unsigned code = RespCode(resp);
        if (code == RESP_CODE_BUSY) {
            Sleep(10);
            continue;
        }
        if (code == RESP_CODE_SUCCESS) return 1;
        if (code == RESP_CODE_ERROR) {
            std::string text;
            readErrorText(dev, resp.errdesc_len, &text);
            LogE(TAG, __LINE__, "korvel SET_CRC64 command failed! %s: %s\n",
                 "BurnAgent::korvel_set_crc64", text.c_str());
            return 0;
        }
    }
    LogE(TAG, __LINE__, "%s: retry sending SET_CRC64 for %d times!\n", "BurnAgent::korvel_set_crc64", 3);
    return 0;
}

int BurnAgent::korvel_burn(void* dev, uint32_t addr, const uint8_t* data, uint32_t len,
                           uint32_t cmdFlags, const std::string& text)
{
    return burn(dev, addr, data, nullptr, len, cmdFlags, text);
}

// Measures the file and leaves it open for the caller to close. The empty text makes progress go
// to onItemProgress instead of onBurnProgress.
int BurnAgent::korvel_burn(void* dev, uint32_t addr, FILE* file, uint32_t cmdFlags)
{
    if (!file) return 0;
    long length = -1;
    if (fseek(file, 0, SEEK_END) == 0) length = ftell(file);
    fseek(file, 0, SEEK_SET);
    // Covers both a failed seek to the end and a failed ftell, before the length is cast to
    // unsigned.
    if (length < 0) {
        LogE(TAG, __LINE__, "%s: CANNOT measure the image file!\n", kBurn);
        return 0;
    }
    return burn(dev, addr, nullptr, file, static_cast<uint32_t>(length), cmdFlags, std::string());
}

// Exactly one of data and file is the source; file wins if both are given. A len of 0 sends no
// blocks but still goes through the command and the final result.
int BurnAgent::burn(void* dev, uint32_t addr, const uint8_t* data, FILE* file, uint32_t len,
                    uint32_t cmdFlags, const std::string& text)
{
    if (!file && !data && len > 0) return 0;
    uint8_t* block = static_cast<uint8_t*>(malloc(BURN_BLOCK_SIZE));
    if (!block) {
        LogE(TAG, __LINE__, "CANNOT allocate %d bytes for data buffer!\n", static_cast<int>(BURN_BLOCK_SIZE));
        return 0;
    }
    LogD(TAG, __LINE__, "burn flash from 0x%x to 0x%x\n", addr, addr + len);
    bool ok = true;
    // Runs once; the loop exists so that a break from any step reaches the free below.
    do {
        if (cmdFlags & CMD_FLAG_CRC64) {
            uint64_t crc = 0;
            int got = file ? calc_crc64_of_file(file, &crc) : calc_crc64_of_data(data, len, &crc);
            if (!got) {
                LogE(TAG, __LINE__, "%s: FAILED to calculate crc64 value of image data!\n", kBurn);
                ok = false;
                break;
            }
            if (!korvel_set_crc64(dev, crc, cmdFlags)) {
                LogE(TAG, __LINE__, "%s: FAILED to set crc64 value into korvel device!\n", kBurn);
                ok = false;
                break;
            }
        }
        bool accepted = false;
        // Only READY opens the data phase. A failed write or an error response gives up
        // immediately; other answers use up a try.
        for (int i = 0; i < 3 && ok && !accepted; ++i) {
            if (stopping()) {
                ok = false;
                break;
            }
            USB_CMD_COMMON cmd = MakeCommand(FLASH_WRITE, cmdFlags, addr, len);
            if (!WriteCommand(dev, &cmd)) {
                ok = false;
                break;
            }
            USB_RESP_COMMON resp;
            if (!ReadResponse(dev, &resp)) {
                Sleep(10);
                continue;
            }
            unsigned code = RespCode(resp);
            if (code == RESP_CODE_READY) {
                accepted = true;
            } else if (code == RESP_CODE_ERROR) {
                std::string errText;
                readErrorText(dev, resp.errdesc_len, &errText);
                LogE(TAG, __LINE__, "%s: %s\n", kBurn, errText.c_str());
                ok = false;
            } else if (code == RESP_CODE_BUSY) {
                Sleep(10);
            }
        }
        if (!ok) break;
        if (!accepted) {
            LogE(TAG, __LINE__, "%s: retry sending FLASH_WRITE for %d times!\n", kBurn, 3);
            ok = false;
            break;
        }
        Sleep(10);

        // Progress: up to 45 from the blocks, up to 50 more while the burner keeps us waiting.
        uint32_t percentage = 0;
        uint32_t lastReported = 0;
        float extra = 0.0f;
        notifyProgress(0, text);
        // Reports only when the sum has risen by more than 0.5 since the last report, which spares
        // the listener repeats. With extra alone growing, 0.5 is held back and 1.0 is reported as
        // 1. Neither part ever shrinks, so progress never runs backwards, and it stops at 95 until
        // the final result is in.
        auto report = [&] {
            float sum = static_cast<float>(percentage) + extra;
            if (sum - static_cast<float>(lastReported) > 0.5f) {
                lastReported = static_cast<uint32_t>(sum + 0.5f);
                notifyProgress(static_cast<int>(lastReported), text);
            }
        };
        const uint32_t longest = longestWaitSeconds(len);
        // The checksum pass used the same FILE, so its position cannot be relied on here.
        if (file) fseek(file, 0, SEEK_SET);

        uint64_t sent = 0;
        while (sent < len) {
            if (stopping()) {
                ok = false;
                break;
            }
            uint32_t held = 0;
            // The last block may be short: 10000 bytes go out as 4096, 4096 and 1808.
            const uint32_t want = len - sent < BURN_BLOCK_SIZE ? static_cast<uint32_t>(len - sent) : BURN_BLOCK_SIZE;
            if (file) {
                // fread may return less than asked, so it is repeated until the block is full, the
                // file ends or an error shows.
                while (held < want) {
                    size_t n = fread(block + held, 1, want - held, file);
                    held += static_cast<uint32_t>(n);
                    if (held >= want || feof(file)) break;
                    if (ferror(file)) {
                        LogE(TAG, __LINE__, "\n%s: error(%08Xh) occurs in reading image file! readBytes = %u\n",
                             kBurn, static_cast<unsigned>(GetLastError()), held);
                        ok = false;
                        break;
                    }
                    printf("\n%s: no end & no error, but read %d (< %d) bytes!\n", kBurn,
                           static_cast<int>(held), static_cast<int>(want));
                }
                if (!ok) break;
                // ok stays true here, so the burner's answer to GET_RESULT decides the outcome.
                if (held == 0) break;  // the file ended early
            } else {
                memcpy(block, data + sent, want);
                held = want;
            }
            unsigned long err = 0;
            if (korvel_device_write(dev, block, held, EP_ADDR_DATA_RESP_OUT, kReadMs, &err) != held) {
                ok = false;
                break;
            }
            const DWORD writtenAt = GetTickCount();
            USB_RESP_COMMON resp;
            // Waits for this block's acknowledgement, which must arrive before the next block is
            // sent.
            for (;;) {
                memset(&resp, 0, sizeof resp);
                err = 0;
                unsigned n = korvel_device_read(dev, reinterpret_cast<unsigned char*>(&resp), sizeof resp,
                                                EP_ADDR_DATA_RESP_IN, kReadMs, &err);
                if (n == sizeof resp) break;
                // An empty read with ERROR_CANCELLED is taken as no answer yet; any other
                // incomplete read is a failure. Elapsed time is in whole seconds, so a 1 MiB
                // image, with a limit of 15, gives up once 16 have passed. The unsigned
                // subtraction stays right when the tick count wraps.
                if (n == 0 && err == ERROR_CANCELLED) {
                    const DWORD elapsed = (GetTickCount() - writtenAt) / 1000;
                    if (elapsed > longest) {
                        printf("%s: timeout to read data response (elasped %d sec)!\n", kBurn,
                               static_cast<int>(elapsed));
                        ok = false;
                        break;
                    }
                    // A quiet data channel is tolerated only while the burner still answers SYNC
                    // on the command channel.
                    if (stopping() || !korvel_sync(dev, 3)) {
                        ok = false;
                        break;
                    }
                    // Half a point for each quiet round, capped at 50 so that waiting cannot push
                    // the total past 95.
                    extra += 0.5f;
                    if (extra > 50.0f) extra = 50.0f;
                    report();
                    Sleep(20);
                    continue;
                }
                printf("%s: failed to read data response, bytes = %d, ErrorCode = 0x%08x\n", kBurn,
                       static_cast<int>(n), static_cast<unsigned>(err));
                ok = false;
                break;
            }
            if (!ok) break;
            unsigned code = RespCode(resp);
            // READY acknowledges each block, the last one included; even SUCCESS counts as a
            // failure here.
            if (code != RESP_CODE_READY) {
                if (code == RESP_CODE_ERROR) {
                    std::string errText;
                    readErrorText(dev, resp.errdesc_len, &errText);
                    LogE(TAG, __LINE__, "%s: %s\n", kBurn, errText.c_str());
                }
                ok = false;
                break;
            }
            sent += held;
            percentage = blockPercent(sent, len);
            report();
        }
    } while (false);
    free(block);
    if (!ok) {
        LogE(TAG, __LINE__, "\n%s: FLASH_WRITE command failed!\n", kBurn);
        return 0;
    }
    // Acknowledged blocks do not yet mean a finished write, so 100 is reported only after the
    // burner confirms FLASH_WRITE.
    if (!korvel_get_result(dev, FLASH_WRITE, resultWaitMs(len, cmdFlags))) {
        LogE(TAG, __LINE__, "\n%s: FLASH_WRITE command failed!\n", kBurn);
        return 0;
    }
    notifyProgress(100, text);
    LogD(TAG, __LINE__, "\n%s: FLASH_WRITE command successful!\n", kBurn);
    return 1;
}

// Turns a failure into exactly one onBurnError, so startBurn adds none of its own. The ANSI path
// serves only the messages.
int BurnAgent::burn_file(const FirmwareManager::BurnItem& item)
{
    const std::string path = WideToMultiByte(CP_ACP, item.name);
    // Opened by its UTF-16 name: the ANSI form may not name the file at all.
    FILE* file = _wfopen(item.name, L"rb");
    if (!file) {
        notifyError(BURN_ERR_OPEN_FILE, "Open file failed! path=" + path);
        return 0;
    }
    int r = korvel_burn(device, static_cast<uint32_t>(item.addr), file, flags);
    fclose(file);
    if (!r) {
        if (stopped)
            notifyError(BURN_ERR_STOPPED, "Burn stopped! path=" + path);
        else
            notifyError(BURN_ERR_WRITE, "Burn failed! path=" + path);
    }
    return r;
}

void BurnAgent::startBurn(std::vector<FirmwareManager::BurnItem> list, BurnListener* newListener, int mode)
{
    items = std::move(list);
    listener = newListener;
    device = korvel_device_open(deviceId.c_str());
    if (!device) {
        notifyError(BURN_ERR_OPEN_DEVICE, "Cannot open device!");
        return;
    }
    drainCommandResponses(device);
    do {
        if (!korvel_sync(device, 10)) {
            if (stopped)
                notifyError(BURN_ERR_STOPPED, "Burn stopped!");
            else
                notifyError(BURN_ERR_SYNC, "Failed to sync device!");
            break;
        }
        Sleep(1);
        notifyStart();
        if (mode != 1) break;
        bool allWritten = true;
        for (size_t i = 0; i < items.size(); ++i) {
            if (stopping()) {
                notifyError(BURN_ERR_STOPPED, "Burn stopped!");
                allWritten = false;
                break;
            }
            FirmwareManager::BurnItem item = items[i];
            if (!burn_file(item)) {
                allWritten = false;
                break;
            }
            ++itemIndex;
        }
        if (allWritten && !sn.empty()) {
            const std::string snText = "SN=" + sn;
            if (!korvel_burn(device, snAddr, reinterpret_cast<const uint8_t*>(sn.data()),
                             static_cast<uint32_t>(sn.size()), flags, snText)) {
                notifyError(stopped ? BURN_ERR_STOPPED : BURN_ERR_WRITE,
                            std::string(stopped ? "Burn stopped! " : "Burn failed! ") + snText);
                allWritten = false;
            }
        }
        if (allWritten) notifySuccess();
    } while (false);
    korvel_device_close(device);
    device = nullptr;
}

void BurnAgent::notifyStart()
{
    if (listener) listener->onBurnStart(this);
}

// A non-empty text selects the text callback; otherwise the current item is reported, and nothing
// is sent once itemIndex has passed the list.
void BurnAgent::notifyProgress(int percent, const std::string& text)
{
    if (!listener) return;
    if (!text.empty())
        listener->onBurnProgress(this, text, percent);
    else if (itemIndex < items.size())
        listener->onItemProgress(this, items[itemIndex], percent);
}

void BurnAgent::notifySuccess()
{
    if (listener) listener->onBurnSuccess(this);
    // Set after the callback returns, so isSucceeded() still answers 0 inside a first
    // onBurnSuccess.
    succeeded = 1;
}

void BurnAgent::notifyError(int code, const std::string& text)
{
    if (listener) listener->onBurnError(this, code, text);
}
