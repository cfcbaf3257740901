// The PC's serial ports, as SetupAPI lists the present COM port interfaces. Never opens a
// port; runs on the calling (user interface) thread.
#pragma once

#include "afxcoll.h"
#include "afxstr.h"

#include <windows.h>
#include <setupapi.h>

struct SSerInfo {
    CString strFriendlyName;  // such as an adapter's name followed by "(COM5)"
};

// The system calls the listing makes; tests replace them where Wine cannot hold a case.
struct SERIAL_LIST_API {
    BOOL(WINAPI* getVersionEx)(OSVERSIONINFOW* info);
    HDEVINFO(WINAPI* getClassDevs)(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                   DWORD flags);
    BOOL(WINAPI* enumInterfaces)(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid,
                                 DWORD index, PSP_DEVICE_INTERFACE_DATA data);
    BOOL(WINAPI* getInterfaceDetail)(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                     PDWORD required, PSP_DEVINFO_DATA device);
    BOOL(WINAPI* getRegistryProperty)(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                      PDWORD type, PBYTE buffer, DWORD size, PDWORD required);
    BOOL(WINAPI* destroyList)(HDEVINFO set);
};

// The system's own SetupAPI and version calls.
const SERIAL_LIST_API& SerialListSystemApi();

// Empty text on success (ports then holds one record per port with both a friendly name
// and a description that fit 255 characters, in enumeration order); otherwise the error
// text and an empty array.
CString ListSerialPorts(CArray<SSerInfo, SSerInfo&>& ports);
CString ListSerialPortsWith(const SERIAL_LIST_API& api, CArray<SSerInfo, SSerInfo&>& ports);
