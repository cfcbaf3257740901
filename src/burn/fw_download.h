// Downloading the burner image into a just-arrived device's RAM through the chip's ROM loader:
// MEM_BEGIN, one MEM_DATA per 2048-byte block, MEM_END, each packet answered by a 10-byte
// status on endpoint 0x85.
#pragma once

#include "rom_cmd.h"
#include "usbk_api.h"

#include <stdint.h>

#include <string>

const uint8_t ROM_CMD_MEM_BEGIN = 0x05;
const uint8_t ROM_CMD_MEM_END = 0x06;
const uint8_t ROM_CMD_MEM_DATA = 0x07;
const uint32_t ROM_BLOCK_SIZE = 0x800;
const uint32_t FW_DOWNLOAD_BUF_LEN = ROM_CMD_DATA_OFFSET + ROM_BLOCK_SIZE;
const int USB_WR_RETRIES = 10;

// Results of ours (bit 29 marks an application's code) where no Windows error applies.
const unsigned long FW_ERROR_NO_VALID_STATUS = 0x20000001;  // ten attempts, no failed transfer
const unsigned long FW_ERROR_EMPTY_IMAGE = 0x20000002;
const unsigned long FW_ERROR_BAD_PACKET = 0x20000003;       // a builder refused its arguments

uint8_t calc_checksum(const uint8_t* payload, uint32_t len);

// Each returns the packet length, or 0 when its arguments break its preconditions.
uint32_t build_mem_begin_command(uint8_t* buf, uint32_t buf_len, uint32_t total_len);
// The payload is expected at buf + 24; a payload elsewhere is copied there.
uint32_t build_mem_data_command(uint8_t* buf, uint32_t buf_len, const uint8_t* payload,
                                uint32_t payload_len, uint32_t seq);
uint32_t build_mem_end_command(uint8_t* buf, uint32_t buf_len);

// 0 on success; else the fatal status (0xF0-0xFF), a Windows error code or one of ours, with
// a description in err. ovl may be null: the transfers then run synchronously.
unsigned long send_mem_command(uint8_t* buf, uint32_t data_len, KUSB_HANDLE usbHandle,
                               KOVL_HANDLE ovl, std::string& err);
unsigned long send_mem_begin_command(uint8_t* buf, uint32_t buf_len, uint32_t total_len,
                                     KUSB_HANDLE usbHandle, KOVL_HANDLE ovl, std::string& err);
unsigned long send_mem_data_command(uint8_t* buf, uint32_t buf_len, const uint8_t* payload,
                                    uint32_t payload_len, uint32_t seq, KUSB_HANDLE usbHandle,
                                    KOVL_HANDLE ovl, std::string& err);
unsigned long send_mem_end_command(uint8_t* buf, uint32_t buf_len, KUSB_HANDLE usbHandle,
                                   KOVL_HANDLE ovl, std::string& err);

// The worker thread of one device; sesHandle is its BURN_SESSION. 0 after a download that
// succeeded, 1 otherwise.
unsigned __stdcall FwDownloadProc(void* sesHandle);
