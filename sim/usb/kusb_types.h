// The libusbK types the stand-in deals in, declared from the library's public
// documentation and laid out as the real library's 32-bit build lays them out, so that a
// program built against the real library works unchanged against the stand-in.
#pragma once

#include <windows.h>

#include <stddef.h>

#define KUSB_API WINAPI  // every libusbK export and callback is stdcall

const int KLST_STRING_MAX_LEN = 256;

struct KLST_DEV_COMMON_INFO {
    INT Vid;
    INT Pid;
    INT MI;  // interface number of a composite device's function, -1 otherwise
    CHAR InstanceID[KLST_STRING_MAX_LEN];
};

struct KLST_DEVINFO {
    KLST_DEV_COMMON_INFO Common;
    INT DriverID;  // 0 libusbK, 1 libusb0, 2 WinUSB, 3 libusb0 filter
    CHAR DeviceInterfaceGUID[KLST_STRING_MAX_LEN];
    CHAR DeviceID[KLST_STRING_MAX_LEN];
    CHAR ClassGUID[KLST_STRING_MAX_LEN];
    CHAR Mfg[KLST_STRING_MAX_LEN];
    CHAR DeviceDesc[KLST_STRING_MAX_LEN];
    CHAR Service[KLST_STRING_MAX_LEN];
    CHAR SymbolicLink[KLST_STRING_MAX_LEN];
    CHAR DevicePath[KLST_STRING_MAX_LEN];
    INT LUsb0FilterIndex;
    BOOL Connected;
    INT SyncFlags;
    INT BusNumber;
    INT DeviceAddress;
    CHAR SerialNumber[KLST_STRING_MAX_LEN];
};
typedef KLST_DEVINFO* KLST_DEVINFO_HANDLE;

// Fixed size of 1024 bytes.
struct KLST_PATTERN_MATCH {
    CHAR DeviceID[KLST_STRING_MAX_LEN];
    CHAR DeviceInterfaceGUID[KLST_STRING_MAX_LEN];
    CHAR ClassGUID[KLST_STRING_MAX_LEN];
    UCHAR z_F_i_x_e_d[1024 - KLST_STRING_MAX_LEN * 3];
};

typedef void* KLST_HANDLE;
typedef void* KUSB_HANDLE;
typedef void* KOVL_POOL_HANDLE;
typedef void* KOVL_HANDLE;
typedef void* KHOT_HANDLE;

const INT KLST_SYNC_FLAG_ADDED = 0x0002;
const INT KLST_SYNC_FLAG_REMOVED = 0x0004;
const UINT KHOT_FLAG_PLUG_ALL_ON_INIT = 0x0001;

typedef VOID(KUSB_API* KHOT_PLUG_CB)(KHOT_HANDLE HotHandle, KLST_DEVINFO_HANDLE DeviceInfo,
                                     INT PlugType);
typedef VOID(KUSB_API* KHOT_POWER_BROADCAST_CB)(KHOT_HANDLE HotHandle,
                                                KLST_DEVINFO_HANDLE DeviceInfo, UINT PbtEvent);

// Fixed size of 2048 bytes.
struct KHOT_PARAMS {
    HWND UserHwnd;
    UINT UserMessage;
    UINT Flags;
    KLST_PATTERN_MATCH PatternMatch;
    KHOT_PLUG_CB OnHotPlug;
    KHOT_POWER_BROADCAST_CB OnPowerBroadcast;
    UCHAR z_F_i_x_e_d[2048 - sizeof(KLST_PATTERN_MATCH) - sizeof(UINT_PTR) * 3 -
                      sizeof(UINT) * 2];
};

static_assert(sizeof(KLST_DEV_COMMON_INFO) == 268, "common info");
static_assert(offsetof(KLST_DEVINFO, DriverID) == 268, "DriverID");
static_assert(offsetof(KLST_DEVINFO, DeviceID) == 528, "DeviceID");
static_assert(offsetof(KLST_DEVINFO, DevicePath) == 2064, "DevicePath");
static_assert(offsetof(KLST_DEVINFO, BusNumber) == 2332, "BusNumber");
static_assert(offsetof(KLST_DEVINFO, DeviceAddress) == 2336, "DeviceAddress");
static_assert(sizeof(KLST_DEVINFO) == 2596, "device information record");
static_assert(sizeof(KLST_PATTERN_MATCH) == 1024, "pattern");
static_assert(offsetof(KHOT_PARAMS, PatternMatch) == 12, "pattern in hot-plug params");
static_assert(offsetof(KHOT_PARAMS, OnHotPlug) == 1036, "callback in hot-plug params");
static_assert(sizeof(KHOT_PARAMS) == 2048, "hot-plug params");
