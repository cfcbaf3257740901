// The USB access library (libusbK) as the engine sees it: our own declarations of the types
// and functions it calls, binary-compatible with the library's published interface, and the
// table of functions filled at run time from the library file. Every function of the library
// uses the stdcall convention and reports failure by FALSE and the thread's last error.
#pragma once

#include <windows.h>

#include <stddef.h>

#include <string>

// Handles are opaque pointers of the library.
typedef void* KLST_HANDLE;
typedef void* KUSB_HANDLE;
typedef void* KOVL_HANDLE;       // passed as the LPOVERLAPPED of a transfer
typedef void* KOVL_POOL_HANDLE;
typedef void* KHOT_HANDLE;

const int KLST_STRING_MAX_LEN = 256;

struct KLST_DEV_COMMON_INFO {
    INT Vid;
    INT Pid;
    INT MI;  // interface number of a composite device, -1 otherwise
    CHAR InstanceID[KLST_STRING_MAX_LEN];
};

// One entry of a device list (also what the hot-plug callback receives).
struct KLST_DEVINFO {
    KLST_DEV_COMMON_INFO Common;
    INT DriverID;  // 0 the library's own driver, 2 WinUSB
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

// The pattern of a device list or hot-plug monitor; fixed at 1024 bytes.
struct KLST_PATTERN_MATCH {
    CHAR DeviceID[KLST_STRING_MAX_LEN];
    CHAR DeviceInterfaceGUID[KLST_STRING_MAX_LEN];
    CHAR ClassGUID[KLST_STRING_MAX_LEN];
    UCHAR reserved[1024 - KLST_STRING_MAX_LEN * 3];
};

// Kinds the hot-plug callback receives.
const INT KLST_SYNC_FLAG_ADDED = 0x0002;
const INT KLST_SYNC_FLAG_REMOVED = 0x0004;
// Monitor flag: report the matching devices already present right after the start.
const UINT KHOT_FLAG_PLUG_ALL_ON_INIT = 0x0001;

typedef VOID(WINAPI* KHOT_PLUG_CB)(KHOT_HANDLE hot, KLST_DEVINFO_HANDLE info, INT plugType);
typedef VOID(WINAPI* KHOT_POWER_BROADCAST_CB)(KHOT_HANDLE hot, KLST_DEVINFO_HANDLE info, UINT event);

// Parameters of a hot-plug monitor; fixed at 2048 bytes.
struct KHOT_PARAMS {
    HWND UserHwnd;
    UINT UserMessage;
    UINT Flags;
    KLST_PATTERN_MATCH PatternMatch;
    KHOT_PLUG_CB OnHotPlug;
    KHOT_POWER_BROADCAST_CB OnPowerBroadcast;
    UCHAR reserved[2048 - sizeof(KLST_PATTERN_MATCH) - sizeof(UINT_PTR) * 3 - sizeof(UINT) * 2];
};

// The layout the library's binary interface fixes (32-bit build).
static_assert(sizeof(KLST_DEV_COMMON_INFO) == 268, "common device information");
static_assert(offsetof(KLST_DEVINFO, DriverID) == 268, "DriverID offset");
static_assert(offsetof(KLST_DEVINFO, DeviceID) == 528, "DeviceID offset");
static_assert(offsetof(KLST_DEVINFO, Mfg) == 1040, "Mfg offset");
static_assert(offsetof(KLST_DEVINFO, DevicePath) == 2064, "DevicePath offset");
static_assert(offsetof(KLST_DEVINFO, BusNumber) == 2332, "BusNumber offset");
static_assert(offsetof(KLST_DEVINFO, DeviceAddress) == 2336, "DeviceAddress offset");
static_assert(sizeof(KLST_DEVINFO) == 2596, "device information record");
static_assert(sizeof(KLST_PATTERN_MATCH) == 1024, "pattern is 1024 bytes");
static_assert(offsetof(KHOT_PARAMS, PatternMatch) == 12, "hot-plug pattern offset");
static_assert(offsetof(KHOT_PARAMS, OnHotPlug) == 1036, "hot-plug callback offset");
static_assert(sizeof(KHOT_PARAMS) == 2048, "hot-plug parameters are 2048 bytes");

// The functions the engine calls, in the library's stdcall convention.
struct UsbKApi {
    BOOL(WINAPI* LstK_InitEx)(KLST_HANDLE* list, INT flags, KLST_PATTERN_MATCH* pattern);
    BOOL(WINAPI* LstK_FindByVidPid)(KLST_HANDLE list, INT vid, INT pid, KLST_DEVINFO_HANDLE* info);
    BOOL(WINAPI* LstK_Free)(KLST_HANDLE list);
    BOOL(WINAPI* UsbK_Init)(KUSB_HANDLE* handle, KLST_DEVINFO_HANDLE info);
    BOOL(WINAPI* UsbK_Free)(KUSB_HANDLE handle);
    BOOL(WINAPI* UsbK_ClaimInterface)(KUSB_HANDLE handle, UCHAR numberOrIndex, BOOL isIndex);
    BOOL(WINAPI* UsbK_ReleaseInterface)(KUSB_HANDLE handle, UCHAR numberOrIndex, BOOL isIndex);
    BOOL(WINAPI* UsbK_ReadPipe)(KUSB_HANDLE handle, UCHAR pipe, UCHAR* buf, UINT len, UINT* done,
                                LPOVERLAPPED ovl);
    BOOL(WINAPI* UsbK_WritePipe)(KUSB_HANDLE handle, UCHAR pipe, UCHAR* buf, UINT len, UINT* done,
                                 LPOVERLAPPED ovl);
    BOOL(WINAPI* UsbK_FlushPipe)(KUSB_HANDLE handle, UCHAR pipe);
    BOOL(WINAPI* UsbK_ResetPipe)(KUSB_HANDLE handle, UCHAR pipe);
    BOOL(WINAPI* OvlK_Init)(KOVL_POOL_HANDLE* pool, KUSB_HANDLE handle, INT count, INT flags);
    BOOL(WINAPI* OvlK_Acquire)(KOVL_HANDLE* ovl, KOVL_POOL_HANDLE pool);
    BOOL(WINAPI* OvlK_Release)(KOVL_HANDLE ovl);
    BOOL(WINAPI* OvlK_ReUse)(KOVL_HANDLE ovl);
    BOOL(WINAPI* OvlK_Free)(KOVL_POOL_HANDLE pool);
    BOOL(WINAPI* OvlK_WaitOrCancel)(KOVL_HANDLE ovl, INT timeoutMs, UINT* done);
    BOOL(WINAPI* HotK_Init)(KHOT_HANDLE* hot, KHOT_PARAMS* params);
    BOOL(WINAPI* HotK_Free)(KHOT_HANDLE hot);
};

// The current table. While no library is loaded (or the last one lacked a function) every
// entry is a stand-by that fails with ERROR_PROC_NOT_FOUND, so no caller meets a null pointer.
const UsbKApi& UsbK();
bool UsbKIsLoaded();

// Frees the library loaded before, then loads fileName (a bare file name) by its full path in
// the executable's folder, else in the system folder; never through a search that includes
// the current folder. True when every function was found.
bool UsbKLoad(const wchar_t* fileName);
void UsbKUnload();
// Tests only: puts a table of fakes in place of the library's (freeing a loaded one).
void UsbKInstall(const UsbKApi& table);

// Full path of fileName in the executable's folder when such a file exists, else in the
// system folder (which may not hold it either); used for every DLL the engine loads.
std::wstring TrustedDllPath(const wchar_t* fileName);
HMODULE LoadTrustedDll(const wchar_t* fileName);
