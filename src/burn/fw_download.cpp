// ROM-loader packets and the burner-image download of one device's worker thread.
#include "fw_download.h"

#include "afxfence.h"
#include "burnadmin.h"
#include "burntrace.h"
#include "textutil.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Feeds the burner image to the ROM loader of one device and then hands the device over for
// burning. FwDownloadProc checks the session, binds its stop flag to the thread and runs
// FwDownload, which reads the file in blocks and sends a begin packet, the numbered data packets
// and an end packet, in that order. The builders lay each packet out in one shared buffer, and
// send_mem_command writes it and waits for the matching status, repeating both on failure. The
// stop flag is polled between blocks and before each attempt, and a stopped download reports no
// error to the listener.
const UCHAR EP_ROM_OUT = 0x04;
const UCHAR EP_ROM_IN = 0x85;
const INT kTransferWaitMs = 200;

void PutHeader(uint8_t* buf, uint8_t com, uint16_t size, uint32_t check)
{
    ROM_CMD_PACKET h;
    h.dir = ROM_DIR_REQUEST;
    h.com = com;
    h.size = size;
    h.check = check;
    memcpy(buf, &h, sizeof h);
}

void PutWords(uint8_t* dst, const uint32_t* words, size_t count)
{
    memcpy(dst, words, count * sizeof(uint32_t));  // the host's order is the wire's (LE)
}

// One transfer of send_mem_command; true when it completed. *lastError keeps the code of a
// failed transfer.
bool Transfer(bool write, KUSB_HANDLE h, UCHAR ep, uint8_t* buf, uint32_t len, UINT* done,
              KOVL_HANDLE ovl, int retries, unsigned long* lastError)
{
    const UsbKApi& k = UsbK();
    const char* name = write ? "WritePipe" : "ReadPipe";
    *done = 0;
    // With an overlapped object the wait is limited to kTransferWaitMs and then cancelled; without
    // one the pipe call itself does the waiting.
    if (ovl) {
        // The object still carries the result of its last transfer, so it is reset before each
        // use.
        k.OvlK_ReUse(ovl);
        BOOL ok = write ? k.UsbK_WritePipe(h, ep, buf, len, done, static_cast<LPOVERLAPPED>(ovl))
                        : k.UsbK_ReadPipe(h, ep, buf, len, done, static_cast<LPOVERLAPPED>(ovl));
        if (ok) return true;
        // Read at once, because the trace, the sleep and the flush below may change the thread's
        // last error.
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
            BURN_TRACE("%s 0x%x failed (retries = %d), errorCode = %08Xh\n", name, ep, retries,
                       static_cast<unsigned>(e));
        } else {
            *done = 0;
            if (k.OvlK_WaitOrCancel(ovl, kTransferWaitMs, done)) return true;
            e = GetLastError();
            BURN_TRACE("%s 0x%x FAILED (retries = %d), errorCode = %08Xh\n", name, ep, retries,
                       static_cast<unsigned>(e));
        }
        // A zero code leaves the earlier one in place, so the final result can still name the
        // transfer that failed.
        if (e) *lastError = e;
        Sleep(10);
        k.UsbK_FlushPipe(h, ep);
        return false;
    }
    BOOL ok = write ? k.UsbK_WritePipe(h, ep, buf, len, done, nullptr)
                    : k.UsbK_ReadPipe(h, ep, buf, len, done, nullptr);
    // A write must move all len bytes. A short read passes here, because send_mem_command checks
    // the count itself.
    if (ok && (!write || *done >= len)) return true;
    DWORD e = ok ? 0 : GetLastError();
    BURN_TRACE("%s 0x%x failed (retries = %d), errorCode = %08Xh\n", name, ep, retries,
               static_cast<unsigned>(e));
    if (e) *lastError = e;
    Sleep(10);
    return false;
}

}  // namespace

uint8_t calc_checksum(const uint8_t* payload, uint32_t len) { return rom_checksum(payload, len); }

uint32_t build_mem_begin_command(uint8_t* buf, uint32_t buf_len, uint32_t total_len)
{
    assert(buf && total_len > 0 && buf_len >= 24);
    if (!buf || total_len == 0 || buf_len < 24) return 0;
    // Rounds up so that a partial last block counts: 5000 bytes give (5000 + 2047) / 2048 = 3
    // blocks. The 64-bit sum cannot wrap for a total near 4 GiB.
    const uint32_t blocks = static_cast<uint32_t>((uint64_t(total_len) + ROM_BLOCK_SIZE - 1) / ROM_BLOCK_SIZE);
    const uint32_t words[4] = {total_len, blocks, ROM_BLOCK_SIZE, 0};
    PutHeader(buf, ROM_CMD_MEM_BEGIN, 16, 0);
    PutWords(buf + ROM_CMD_HEADER_LEN, words, 4);
    return 24;
}

uint32_t build_mem_data_command(uint8_t* buf, uint32_t buf_len, const uint8_t* payload,
                                uint32_t payload_len, uint32_t seq)
{
    // SIZE is 16 bits: the payload plus its sub-header must fit.
    const bool valid = buf && payload && payload_len > 0 && payload_len <= 0xFFFF - 16 &&
                       uint64_t(buf_len) >= ROM_CMD_DATA_OFFSET + uint64_t(payload_len);
    assert(valid);
    if (!valid) return 0;
    uint8_t* at = buf + ROM_CMD_DATA_OFFSET;
    // The payload moves before the header is written, since it may lie at the front of buf where
    // the header goes. memmove allows the two ranges to overlap.
    if (payload != at) memmove(at, payload, payload_len);
    const uint32_t words[4] = {payload_len, seq, 0, 0};
    // SIZE counts the 16 sub-header bytes, but the checksum covers the payload alone, taken at its
    // final place because the move may have overwritten the source. A 904-byte block gives SIZE
    // 920 and a packet of 928 bytes.
    PutHeader(buf, ROM_CMD_MEM_DATA, static_cast<uint16_t>(payload_len + 16),
              calc_checksum(at, payload_len));
    PutWords(buf + ROM_CMD_HEADER_LEN, words, 4);
    return ROM_CMD_DATA_OFFSET + payload_len;
}

uint32_t build_mem_end_command(uint8_t* buf, uint32_t buf_len)
{
    assert(buf && buf_len >= 16);
    if (!buf || buf_len < 16) return 0;
    const uint32_t words[2] = {0, 0};
    PutHeader(buf, ROM_CMD_MEM_END, 8, 0);
    PutWords(buf + ROM_CMD_HEADER_LEN, words, 2);
    return 16;
}

// Makes up to USB_WR_RETRIES attempts, each a full write of the packet followed by a read of its
// status. Success and a fatal status end the loop at once; a failed transfer, a status that does
// not match, or a status from 0x01 to 0xEF costs one attempt.
unsigned long send_mem_command(uint8_t* buf, uint32_t data_len, KUSB_HANDLE usbHandle,
                               KOVL_HANDLE ovl, std::string& err)
{
    const UsbKApi& k = UsbK();
    if (!buf || data_len < ROM_CMD_HEADER_LEN) {
        err = "Invalid ROM command packet!";
        return FW_ERROR_BAD_PACKET;
    }
    // The second header byte, as PutHeader laid it out, kept to match the status against.
    const uint8_t com = buf[1];
    unsigned long lastError = 0;
    for (int retries = 0; retries < USB_WR_RETRIES; ++retries) {
        // Checked before each attempt, so a stop takes effect once the attempt in progress ends
        // rather than after all ten.
        if (BurnStopRequested()) {
            // The engine is stopping this device: no further attempt.
            err = Printf("Download stopped (retries = %d)", retries);
            return ERROR_OPERATION_ABORTED;
        }
        UINT done = 0;
        if (!Transfer(true, usbHandle, EP_ROM_OUT, buf, data_len, &done, ovl, retries, &lastError))
            continue;

        uint8_t status[ROM_CMD_STATUS_LEN];
        memset(status, 0, sizeof status);
        if (!Transfer(false, usbHandle, EP_ROM_IN, status, sizeof status, &done, ovl, retries,
                      &lastError))
            continue;
        ROM_CMD_STATUS st;
        memcpy(&st, status, sizeof st);
        // A status must answer this packet: a late one of an earlier packet is no answer.
        if (done < ROM_CMD_STATUS_LEN || st.dir != ROM_DIR_RESPONSE || st.com != com) {
            BURN_TRACE("ReadPipe 0x%x, return %u bytes, NOT valid command response status!\n",
                       EP_ROM_IN, static_cast<unsigned>(done));
            Sleep(10);
            // Clears leftover input so that the next attempt does not read it as its own status.
            k.UsbK_FlushPipe(usbHandle, EP_ROM_IN);
            continue;
        }
        // Statuses from 0xF0 up are final: the status itself becomes the return value, so 0xF1
        // returns 241 without another attempt.
        if (st.data0 >= 0xF0) {
            BURN_TRACE("%s: Return Fatal Error! (retries = %d)\n", "send_mem_command", retries);
            err = Printf("Return Fatal Error! (retries = %d)", retries);
            return st.data0;
        }
        if (st.data0 == 0) {
            BURN_TRACE("%s: Return Successful! (retries = %d)\n", "send_mem_command", retries);
            return 0;
        }
        BURN_TRACE("%s: Return Error = 0x%x (retries = %d)\n", "send_mem_command", st.data0, retries);
        Sleep(10);
    }
    BURN_TRACE("%s: ERROR! Retry WritePipe has reaches max (%d)!\n", "send_mem_command", USB_WR_RETRIES);
    err = Printf("Retry WritePipe has reaches max (%d)!", USB_WR_RETRIES);
    // Never 0: a failed packet must not read as success even when no transfer failed.
    return lastError ? lastError : FW_ERROR_NO_VALID_STATUS;
}

unsigned long send_mem_begin_command(uint8_t* buf, uint32_t buf_len, uint32_t total_len,
                                     KUSB_HANDLE usbHandle, KOVL_HANDLE ovl, std::string& err)
{
    uint32_t n = build_mem_begin_command(buf, buf_len, total_len);
    if (!n) {
        err = "Invalid MEM_BEGIN arguments!";
        return FW_ERROR_BAD_PACKET;
    }
    return send_mem_command(buf, n, usbHandle, ovl, err);
}

unsigned long send_mem_data_command(uint8_t* buf, uint32_t buf_len, const uint8_t* payload,
                                    uint32_t payload_len, uint32_t seq, KUSB_HANDLE usbHandle,
                                    KOVL_HANDLE ovl, std::string& err)
{
    uint32_t n = build_mem_data_command(buf, buf_len, payload, payload_len, seq);
    if (!n) {
        err = "Invalid MEM_DATA arguments!";
        return FW_ERROR_BAD_PACKET;
    }
    return send_mem_command(buf, n, usbHandle, ovl, err);
}

unsigned long send_mem_end_command(uint8_t* buf, uint32_t buf_len, KUSB_HANDLE usbHandle,
                                   KOVL_HANDLE ovl, std::string& err)
{
    uint32_t n = build_mem_end_command(buf, buf_len);
    if (!n) {
        err = "Invalid MEM_END arguments!";
        return FW_ERROR_BAD_PACKET;
    }
    return send_mem_command(buf, n, usbHandle, ovl, err);
}

namespace {

// Everything after the session check; the caller binds the stop flag.
unsigned FwDownload(BurnAdmin* admin, BURN_SESSION* ses)
{
    const UsbKApi& k = UsbK();
    const std::string path = admin->getBurnerImage();
    const CString pathW = admin->getBurnerImageW();
    const uint32_t delay = admin->getRomReadyDelay();
    const char* id = ses->deviceId;
    BURN_TRACE("Enter FwDownload for %s...\n", id);

    KOVL_HANDLE ovl = nullptr;
    // Failing to get an overlapped object is not an error: ovl stays null and the transfers run
    // synchronously.
    if (ses->ovlPool && !k.OvlK_Acquire(&ovl, ses->ovlPool)) ovl = nullptr;

    // A stop or a failure reported to nobody would leave the cell silent: each failure before
    // the first packet tells the listener why, unless the engine is stopping the device.
    auto fail = [&](unsigned long code, const std::string& text) {
        BURN_TRACE("%s", text.c_str());
        if (!ses->stopFlag) {
            // Trace text ends with a newline; the listener gets the same text without it.
            std::string shown = text;
            while (!shown.empty() && shown.back() == '\n') shown.pop_back();
            admin->notifyError(ses, static_cast<int>(code), shown);
        }
    };

    FILE* file = _wfopen(pathW, L"rb");
    if (!file) {
        DWORD e = GetLastError();
        fail(e ? e : ERROR_OPEN_FAILED, Printf("CANNOT open file %s!\n", path.c_str()));
        FreeSessionUsb(ses, ovl);
        return 1;
    }
    // Stays 1 until the end packet has been answered, so each break below means failure and leads
    // to the one cleanup block.
    unsigned result = 1;
    uint8_t* buf = nullptr;
    do {
        long length = -1;
        // If the seek fails, length stays -1, and ftell also returns -1 on error, so the single
        // test below catches both.
        if (fseek(file, 0, SEEK_END) == 0) length = ftell(file);
        fseek(file, 0, SEEK_SET);
        if (length < 0) {
            DWORD e = GetLastError();
            fail(e ? e : ERROR_READ_FAULT, Printf("CANNOT read file %s!\n", path.c_str()));
            break;
        }
        buf = static_cast<uint8_t*>(malloc(FW_DOWNLOAD_BUF_LEN));
        if (!buf) {
            fail(ERROR_NOT_ENOUGH_MEMORY, Printf("CANNOT allocate %d bytes for data buffer!\n",
                                                 static_cast<int>(FW_DOWNLOAD_BUF_LEN)));
            break;
        }
        // An empty image must stop here, because build_mem_begin_command requires a total above 0
        // and asserts on it.
        if (length == 0) {
            fail(FW_ERROR_EMPTY_IMAGE, Printf("Burner image %s is empty!\n", path.c_str()));
            break;
        }
        // The wait comes before the pipes are reset and the first packet is sent, so that the
        // loader is up by then.
        Sleep(delay);
        BURN_TRACE("%s: has slept for %d ms to let ROM get ready!\n", "FwDownload", static_cast<int>(delay));
        const UCHAR pipes[] = {0x83, 0x04, 0x85, 0x06};
        // Resets all four endpoints, though the download itself uses only 0x04 and 0x85.
        for (UCHAR p : pipes) k.UsbK_ResetPipe(ses->usbHandle, p);

        std::string err;
        BURN_TRACE("%s: start send_mem_begin_command...\n", "FwDownload");
        // The length measured above is what the loader is told to expect, so the file must not
        // change between here and the end of the loop.
        unsigned long r = send_mem_begin_command(buf, FW_DOWNLOAD_BUF_LEN, static_cast<uint32_t>(length),
                                                 ses->usbHandle, ovl, err);
        if (r) {
            BURN_TRACE("FAILED to send MEM_BEGIN command for %s!\n", id);
            if (!ses->stopFlag) admin->notifyError(ses, static_cast<int>(r), err);
            break;
        }
        Sleep(10);
        BURN_TRACE("%s: reading file %s...\n", "FwDownload", path.c_str());
        bool failed = false;
        uint32_t remaining = static_cast<uint32_t>(length);
        // An image of 5000 bytes goes out as seq 0 and 1 with 2048 bytes each and seq 2 with 904.
        // The block size used here must equal the one announced in MEM_BEGIN.
        for (uint32_t seq = 0; !ses->stopFlag && remaining > 0; ++seq) {
            const uint32_t want = remaining < ROM_BLOCK_SIZE ? remaining : ROM_BLOCK_SIZE;
            // Reading straight to the payload offset lets the builder skip its move. buf has room
            // for the headers and exactly one full block, so want must not exceed ROM_BLOCK_SIZE.
            size_t n = fread(buf + ROM_CMD_DATA_OFFSET, 1, want, file);
            // A short count is a read error only when the end of the file was not reached.
            if (n < want && !feof(file)) {
                DWORD e = GetLastError();
                BURN_TRACE("%s: error(%08Xh) occurs in reading file %s! readBytes = %u\n", "FwDownload",
                           static_cast<unsigned>(e), path.c_str(), static_cast<unsigned>(n));
                if (!ses->stopFlag)
                    admin->notifyError(ses, static_cast<int>(e ? e : ERROR_READ_FAULT),
                                       Printf("CANNOT read file %s!", path.c_str()));
                failed = true;
                break;
            }
            if (n == 0) break;  // the file is shorter than it was measured
            r = send_mem_data_command(buf, FW_DOWNLOAD_BUF_LEN, buf + ROM_CMD_DATA_OFFSET,
                                      static_cast<uint32_t>(n), seq, ses->usbHandle, ovl, err);
            if (r) {
                BURN_TRACE("FAILED to send MEM_DATA command for %s!\n", id);
                if (!ses->stopFlag) admin->notifyError(ses, static_cast<int>(r), err);
                failed = true;
                break;
            }
            Sleep(10);
            remaining -= static_cast<uint32_t>(n);
            if (n < want) break;
        }
        BURN_TRACE("%s: end reading file %s! readBytes = %u\n", "FwDownload", path.c_str(),
                   static_cast<unsigned>(length - remaining));
        // A stop ends the loop without setting failed, so both are tested. Either way no MEM_END
        // is sent and the result stays 1.
        if (failed || ses->stopFlag) break;

        BURN_TRACE("%s: start send_mem_end_command...\n", "FwDownload");
        r = send_mem_end_command(buf, FW_DOWNLOAD_BUF_LEN, ses->usbHandle, ovl, err);
        if (r) {
            BURN_TRACE("FAILED to send MEM_END command for %s!\n", id);
            if (!ses->stopFlag) admin->notifyError(ses, static_cast<int>(r), err);
            break;
        }
        Sleep(100);
        result = 0;
    } while (false);

    free(buf);
    fclose(file);
    // Runs on success and failure alike, and before the listener is told, so the session's USB
    // handle and ovl must not be used below.
    FreeSessionUsb(ses, ovl);
    // Past this line the result is 0 whatever follows: a stop that arrives now only suppresses the
    // notification.
    if (result != 0) return result;
    // The burner now runs; the listener burns inside this call, on this thread.
    if (BurnAdmin::peekInstance() && !ses->stopFlag) admin->notifyBurnerReady(ses);
    BURN_TRACE("Exit FwDownload for %s...\n", id);
    return 0;
}

}  // namespace

unsigned __stdcall FwDownloadProc(void* sesHandle)
{
    return AfxFenced("FwDownloadProc", 1u, [sesHandle]() -> unsigned {
        BurnAdmin* admin = BurnAdmin::peekInstance();
        if (!admin) return 1;
        BURN_SESSION* ses = static_cast<BURN_SESSION*>(sesHandle);
        if (!ses || !ses->usbHandle) {
            BURN_TRACE("%s: parameter error (sesHandle = %p, usbHandle = %p)\n", "FwDownloadProc",
                       sesHandle, ses ? ses->usbHandle : nullptr);
            return 1;
        }
        // Must come before FwDownload, because send_mem_command sees a stop only through this
        // binding. It also covers the burn that the listener runs inside FwDownload.
        BurnBindStopFlag(&ses->stopFlag);
        unsigned r = FwDownload(admin, ses);
        // The bound pointer leads into the session, so it is cleared before this thread is done
        // with ses.
        BurnBindStopFlag(nullptr);
        return r;
    });
}
