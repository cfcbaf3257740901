// The RAM loader's side: handshake at the loader's speed, the line speed change, and the
// flash downloads with their MD5 check.
#pragma once

#include "header_configure.h"

extern const uint32_t HANDSHAKE_BAUD_RATES[4];  // 115200, 1024000, 1536000, 3000000

const uint32_t UART_FLASH_WINDOW = 0x80000000u;
const uint32_t UART_FLASH_SIZE = 0x800000u;  // 8 MiB

// 0 when the RAM loader answered ROM_SYNC (baud and port at that speed); -1 after 7 full
// passes over the four speeds or on an abort. No callback.
int flash_loader_handshake(UART_SESSION* session);
// 0 when the loader accepted the new speed (baud and port moved); -1 or -2 at the 7th
// counted failure, after the error callback. No abort test.
int flash_loader_change_baudrate(UART_SESSION* session, uint32_t newBaud);
// Writes the file to the window address: 0, -1 (outside the window or running past its
// end, unreadable file, time-outs, abort), -2 (refused answers) or -5 (digest mismatch).
int flash_loader_download_file(UART_SESSION* session, const char* path, uint32_t address,
                               uint8_t endFlag, uint8_t md5);
int flash_loader_download_buffer(UART_SESSION* session, const uint8_t* data, uint32_t length,
                                 uint32_t address, uint8_t endFlag, uint8_t md5,
                                 const CString* name);
// Code for RAM is not written over this line: sends nothing, returns 0.
int flash_loader_download_ram(UART_SESSION* session, const char* path, uint32_t address,
                              uint8_t endFlag);
