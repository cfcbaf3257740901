// Serial port listing over SetupAPI.
#include "serialportlist.h"

#include <vector>

namespace {

// Walks the present COM port interfaces through a table of function pointers, so one loop serves
// the system's calls and substitutes alike. ListSerialPortsWith calls ReadDetail for each
// interface before ReadProperty, because the detail call fills the device record that the property
// reads need. A port whose property cannot be read is skipped, whereas a failed enumeration or
// detail call ends the walk and empties the result.
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0,
                                {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const DWORD kPropertyBytes = 512;  // 255 UTF-16 characters and the terminating zero

// Takes the thread's last error, so it has to run before another Windows call can replace it. The
// code is printed in hex: error 122 appears as "(err=7a)".
CString ErrorText(const wchar_t* what)
{
    CString text;
    text.Format(L"%s failed. (err=%lx)", what, static_cast<unsigned long>(GetLastError()));
    return text;
}

bool ReadProperty(const SERIAL_LIST_API& api, HDEVINFO set, SP_DEVINFO_DATA* device,
                  DWORD property, CString* text)
{
    // Zeroed and one character longer than the size passed to the call, so the text stays
    // terminated even when the value fills all 512 bytes.
    BYTE buffer[kPropertyBytes + sizeof(wchar_t)] = {};
    DWORD type = 0;
    DWORD required = 0;
    // A value that is missing and one that is too long for the buffer end alike here; no larger
    // buffer is tried.
    if (!api.getRegistryProperty(set, device, property, &type, buffer, kPropertyBytes, &required))
        return false;
    // With a null text the call only tests that the property exists and fits.
    if (text) {
        const wchar_t* w = reinterpret_cast<const wchar_t*>(buffer);
        int chars = 0;
        int max = static_cast<int>(kPropertyBytes / sizeof(wchar_t));
        while (chars < max && w[chars] != 0) ++chars;
        *text = CString(w, chars);
    }
    return true;
}

// The interface's detail, in a buffer as large as the system says the path needs, so one
// device with a long path cannot hide every port. Fills *device for the property reads.
bool ReadDetail(const SERIAL_LIST_API& api, HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface,
                SP_DEVINFO_DATA* device)
{
    DWORD required = 0;
    device->cbSize = sizeof(SP_DEVINFO_DATA);
    // The size query passes no buffer, so ERROR_INSUFFICIENT_BUFFER is its expected outcome and
    // leaves the needed byte count in required.
    if (!api.getInterfaceDetail(set, iface, nullptr, 0, &required, device)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    }
    // Keeps the buffer at least as large as the structure, since cbSize is written into it below.
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        required = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    std::vector<BYTE> buffer(required + sizeof(wchar_t));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // SetupAPI expects the size of the fixed structure here, not that of the whole buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    device->cbSize = sizeof(SP_DEVINFO_DATA);
    return api.getInterfaceDetail(set, iface, detail, required, nullptr, device) != FALSE;
}

// SetupDiGetClassDevsW takes a non-const GUID in older headers.
HDEVINFO WINAPI SystemGetClassDevs(const GUID* g, PCWSTR e, HWND w, DWORD f)
{
    return SetupDiGetClassDevsW(g, e, w, f);
}
BOOL WINAPI SystemEnumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA d, const GUID* g, DWORD i,
                                 PSP_DEVICE_INTERFACE_DATA data)
{
    return SetupDiEnumDeviceInterfaces(set, d, g, i, data);
}
BOOL WINAPI SystemGetVersionEx(OSVERSIONINFOW* info) { return GetVersionExW(info); }

}  // namespace

const SERIAL_LIST_API& SerialListSystemApi()
{
    // Filled by position, so the order must follow the members of SERIAL_LIST_API.
    static const SERIAL_LIST_API api = {
        SystemGetVersionEx,          SystemGetClassDevs,
        SystemEnumInterfaces,        SetupDiGetDeviceInterfaceDetailW,
        SetupDiGetDeviceRegistryPropertyW, SetupDiDestroyDeviceInfoList,
    };
    return api;
}

CString ListSerialPorts(CArray<SSerInfo, SSerInfo&>& ports)
{
    return ListSerialPortsWith(SerialListSystemApi(), ports);
}

CString ListSerialPortsWith(const SERIAL_LIST_API& api, CArray<SSerInfo, SSerInfo&>& ports)
{
    ports.RemoveAll();
    OSVERSIONINFOW version;
    ZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (!api.getVersionEx(&version)) {
        CString text;
        text.Format(L"Could not get OS version. (err=%lx)", static_cast<unsigned long>(GetLastError()));
        return text;
    }
    HDEVINFO set = api.getClassDevs(&kComPortInterface, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return ErrorText(L"SetupDiGetClassDevs");

    CString error;
    // Errors leave by break rather than return, so the device set is destroyed on every path.
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface;
        ZeroMemory(&iface, sizeof(iface));
        iface.cbSize = sizeof(iface);
        if (!api.enumInterfaces(set, nullptr, &kComPortInterface, index, &iface)) {
            // Running out of items is the normal end; with no ports it comes at index 0 and yields
            // an empty array without an error.
            if (GetLastError() != ERROR_NO_MORE_ITEMS) error = ErrorText(L"SetupDiEnumDeviceInterfaces");
            break;
        }
        SP_DEVINFO_DATA device;
        ZeroMemory(&device, sizeof(device));
        if (!ReadDetail(api, set, &iface, &device)) {
            error = ErrorText(L"SetupDiGetDeviceInterfaceDetail");
            break;
        }
        SSerInfo info;
        if (!ReadProperty(api, set, &device, SPDRP_FRIENDLYNAME, &info.strFriendlyName)) continue;
        if (!ReadProperty(api, set, &device, SPDRP_DEVICEDESC, nullptr)) continue;
        ports.Add(info);
    }
    api.destroyList(set);
    // A partial list is dropped: if the third interface fails, the two records already added go
    // too.
    if (!error.IsEmpty()) {
        ports.RemoveAll();
        return error;
    }
    return CString();
}
