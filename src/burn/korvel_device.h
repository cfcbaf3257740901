// The device layer: one burner device opened by its device id, and bulk transfers with
// per-transfer time-outs over its four endpoints. The four functions are also exported from
// the executable (see korvel_device.def), so they keep the C++ names and the cdecl convention.
#pragma once

#include "usbk_api.h"

const unsigned EP_ADDR_CMD_RESP_OUT = 0x06;   // burner commands
const unsigned EP_ADDR_CMD_RESP_IN = 0x85;    // command responses and error texts
const unsigned EP_ADDR_DATA_RESP_OUT = 0x04;  // flash data blocks
const unsigned EP_ADDR_DATA_RESP_IN = 0x83;   // data-block responses

// The vendor and product of the burner device.
const INT KORVEL_VID = 0x1234;
const INT KORVEL_PID = 0x5678;
// Longest device id the list pattern holds (its field keeps a terminating zero).
const size_t KORVEL_MAX_DEVICE_ID = KLST_STRING_MAX_LEN - 1;

// The open-device record, allocated zero-filled by the open and owned by the caller until the
// close; callers outside see it as an untyped pointer.
struct KORVEL_DEVICE {
    KUSB_HANDLE usbHandle;
    INT driverId;  // 0 the library's own driver, 2 WinUSB
    KOVL_POOL_HANDLE ovlPool;
    KOVL_HANDLE ovlDataIn;   // 0x83
    KOVL_HANDLE ovlDataOut;  // 0x04
    KOVL_HANDLE ovlCmdIn;    // 0x85
    KOVL_HANDLE ovlCmdOut;   // 0x06
};

void __cdecl korvel_device_close(void* dev);
void* __cdecl korvel_device_open(const char* deviceId);
// Both return the bytes moved; *error (when given) is 0 unless a transfer failed.
unsigned int __cdecl korvel_device_read(void* dev, unsigned char* buf, unsigned int buf_size,
                                        unsigned int ep_addr, unsigned int timeoutMs,
                                        unsigned long* error);
unsigned int __cdecl korvel_device_write(void* dev, unsigned char* buf, unsigned int buf_size,
                                         unsigned int ep_addr, unsigned int timeoutMs,
                                         unsigned long* error);
