// Burns one USB device whose burner image already runs: opens it by its device id,
// synchronises, writes every image of the burn list and then the SN, and reports each step
// to a BurnListener. Also the host side of the burner's command protocol.
#pragma once

#include "crc64.h"
#include "firmwaremanager.h"

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// Command codes of the burner protocol (bits 25-31 of a command's first word).
enum {
    UNUSED_CODE = 0,
    FLASH_WRITE = 1,
    VERIFY_ONLY = 2,
    ERASE_ONLY = 3,
    SYNC = 4,
    GET_RESULT = 5,
    SET_CRC64 = 6,
    SHOW_DONE = 7,
    CMD_CODE_COUNT = 8,
    INVALID_CODE = CMD_CODE_COUNT
};

enum {
    RESP_CODE_SUCCESS = 0,
    RESP_CODE_ERROR = 1,  // errdesc_len bytes of error text follow on 0x85
    RESP_CODE_READY = 2,
    RESP_CODE_ONGOING = 3,
    RESP_CODE_BUSY = 4
};

const uint32_t CMD_FLAG_CRC64 = 0x8;
const uint32_t BURN_BLOCK_SIZE = 4096;

#pragma pack(push, 1)
struct USB_CMD_COMMON {
    uint32_t code_flags;  // bits 25-31 cmdcode, bits 0-24 flags
    uint32_t arg0;        // FLASH_WRITE address; SET_CRC64 bits 0-31
    uint32_t arg1;        // FLASH_WRITE length; SET_CRC64 bits 32-63
    uint32_t reserved;
};
struct USB_RESP_COMMON {
    uint32_t code;  // bits 25-31 respcode
    uint8_t cmdorg;  // the command answered; 0 means any
    uint8_t errdesc_len;
    uint8_t unused[10];
};
#pragma pack(pop)
static_assert(sizeof(USB_CMD_COMMON) == 16, "commands are 16 bytes");
static_assert(sizeof(USB_RESP_COMMON) == 16, "responses are 16 bytes");

// Result codes of onBurnError beyond the three fixed ones: a write that failed inside the
// protocol, and a burn stopped by the engine.
const int BURN_ERR_OPEN_DEVICE = -1;
const int BURN_ERR_SYNC = -2;
const int BURN_ERR_OPEN_FILE = -3;
const int BURN_ERR_WRITE = -4;
const int BURN_ERR_STOPPED = -5;

class BurnAgent;

// Callbacks of one burn, all on the burning thread; each returns before the burn goes on.
class BurnListener {
public:
    virtual void onBurnStart(BurnAgent* agent) = 0;
    virtual void onBurnProgress(BurnAgent* agent, const std::string& text, int percent) = 0;
    virtual void onItemProgress(BurnAgent* agent, const FirmwareManager::BurnItem& item, int percent) = 0;
    virtual void onBurnSuccess(BurnAgent* agent) = 0;
    virtual void onBurnError(BurnAgent* agent, int code, const std::string& text) = 0;

protected:
    ~BurnListener() = default;
};

class BurnAgent {
public:
    explicit BurnAgent(std::string deviceId);

    void setSN(const std::string& sn, uint32_t snAddr);
    // Mode 1 burns the images (and the SN); it runs to its end on the calling thread.
    void startBurn(std::vector<FirmwareManager::BurnItem> items, BurnListener* listener, int mode);
    std::string getSN() const { return sn; }
    uint32_t isSucceeded() const { return succeeded; }
    uint32_t getItemIndex() const { return itemIndex; }

    // The burner protocol; each answers 1 or 0 and logs the reason of a 0.
    int korvel_sync(void* dev, unsigned attempts);
    int korvel_get_result(void* dev, uint8_t code, unsigned waitMs);
    int korvel_set_crc64(void* dev, uint64_t crc, uint32_t cmdFlags);
    int korvel_burn(void* dev, uint32_t addr, const uint8_t* data, uint32_t len, uint32_t cmdFlags,
                    const std::string& text);
    int korvel_burn(void* dev, uint32_t addr, FILE* file, uint32_t cmdFlags);

    // The longest wait for one data response, in seconds (15 for every started MiB).
    static uint32_t longestWaitSeconds(uint64_t length);
    // The final GET_RESULT wait in ms: the longest wait, doubled with CMD_FLAG_CRC64.
    static uint32_t resultWaitMs(uint64_t length, uint32_t cmdFlags);
    // The block counter's share of the progress, 0 to 45.
    static uint32_t blockPercent(uint64_t sent, uint64_t length);

private:
    int burn_file(const FirmwareManager::BurnItem& item);
    // Both forms of korvel_burn; file null for data in memory.
    int burn(void* dev, uint32_t addr, const uint8_t* data, FILE* file, uint32_t len,
             uint32_t cmdFlags, const std::string& text);
    int readErrorText(void* dev, uint8_t len, std::string* text);
    // Reads and drops what waits on the command-response endpoint before the first command.
    void drainCommandResponses(void* dev);
    bool stopping();

    void notifyStart();
    void notifyProgress(int percent, const std::string& text);
    void notifySuccess();
    void notifyError(int code, const std::string& text);

    std::string deviceId;
    void* device;  // the open KORVEL_DEVICE, null outside startBurn
    std::vector<FirmwareManager::BurnItem> items;
    uint32_t itemIndex;
    uint32_t flags;
    BurnListener* listener;
    std::string sn;
    uint32_t snAddr;
    uint32_t succeeded;
    bool stopped;  // the engine asked this thread to stop while the burn ran
};
