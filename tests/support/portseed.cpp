// Seeding and removing fake serial port devices through SetupAPI and the registry.
#include "portseed.h"

#include <windows.h>
#include <setupapi.h>

#include <vector>

namespace testutil {

namespace {

// Builds fake serial port devices that live as long as the seeder. Add creates a Ports-class
// device, registers it, writes its texts and port name, then creates a COM port interface and
// marks it linked in the registry. Ids of registered devices collect in m_ids, which RemoveAll
// walks to delete them again. A failing step leaves its text in m_error and ends Add early, so a
// partly built device may remain until RemoveAll or the destructor runs.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0,
                                {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{86e0d1e0-8089-11d0-9ce4-08003e301f73}\\";

// Reads the thread's last error itself, so it has to be called right after the failing call,
// before another API call can overwrite the code.
CString Failed(const wchar_t* what)
{
    CString t;
    t.Format(L"%s failed, error %lu", what, GetLastError());
    return t;
}

// Empty text counts as success and writes nothing, which leaves the property absent rather than
// blank. The size is in bytes and includes the terminator: a 4-character text gives (4 + 1) * 2 =
// 10.
bool SetText(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD prop, const CString& text)
{
    if (text.IsEmpty()) return true;
    return SetupDiSetDeviceRegistryPropertyW(set, dev, prop,
                                             reinterpret_cast<const BYTE*>(text.GetString()),
                                             (text.GetLength() + 1) * sizeof(wchar_t)) != FALSE;
}

// DIGCF_PRESENT shows an interface only when its Control key says Linked = 1.
bool Link(const CString& devicePath)
{
    // The class key spells the path prefix with # instead of backslashes, so a path \\?\X becomes
    // the subkey ##?#X, followed by \#\Control.
    CString rest = devicePath.Mid(4);  // after "\\?\"
    CString key = CString(kClassKey) + L"##?#" + rest + L"\\#\\Control";
    HKEY k;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    DWORD one = 1;
    LONG r = RegSetValueExW(k, L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

}  // namespace

CString PortSeeder::ProcessTag()
{
    CString t;
    t.Format(L"KVT%lu", GetCurrentProcessId());
    return t;
}

PortSeeder::~PortSeeder() { RemoveAll(); }

bool PortSeeder::Add(const SeedPort& port)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        m_error = Failed(L"SetupDiCreateDeviceInfoList");
        return false;
    }
    bool ok = false;
    SP_DEVINFO_DATA dev;
    ZeroMemory(&dev, sizeof(dev));
    dev.cbSize = sizeof(dev);
    const wchar_t* desc = port.description.IsEmpty() ? nullptr : port.description.GetString();
    // Runs once; break serves as the jump to the shared cleanup, so the device set is destroyed on
    // failure as well as on success.
    do {
        if (!SetupDiCreateDeviceInfoW(set, port.instanceId, &kPortsClass, desc, nullptr, 0, &dev)) {
            m_error = Failed(L"SetupDiCreateDeviceInfoW");
            break;
        }
        if (!SetupDiRegisterDeviceInfo(set, &dev, 0, nullptr, nullptr, nullptr)) {
            m_error = Failed(L"SetupDiRegisterDeviceInfo");
            break;
        }
        // Recorded as soon as the device is registered, not at the end, so a failure in a later
        // step still leaves the id for RemoveAll.
        m_ids.push_back(port.instanceId);
        if (!SetText(set, &dev, SPDRP_FRIENDLYNAME, port.friendlyName) ||
            !SetText(set, &dev, SPDRP_DEVICEDESC, port.description)) {
            m_error = Failed(L"SetupDiSetDeviceRegistryPropertyW");
            break;
        }
        if (!port.portName.IsEmpty()) {
            HKEY k = SetupDiCreateDevRegKeyW(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
            if (k == INVALID_HANDLE_VALUE) {
                m_error = Failed(L"SetupDiCreateDevRegKeyW");
                break;
            }
            RegSetValueExW(k, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.portName.GetString()),
                           (port.portName.GetLength() + 1) * sizeof(wchar_t));
            RegCloseKey(k);
        }
        SP_DEVICE_INTERFACE_DATA iface;
        ZeroMemory(&iface, sizeof(iface));
        iface.cbSize = sizeof(iface);
        if (!SetupDiCreateDeviceInterfaceW(set, &dev, &kComPortInterface, nullptr, 0, &iface)) {
            m_error = Failed(L"SetupDiCreateDeviceInterfaceW");
            break;
        }
        // The first detail call gets no buffer and is expected to fail; it is made for the size it
        // stores in required.
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
        std::vector<BYTE> buf(required + sizeof(wchar_t));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
        // SetupAPI wants the size of the fixed structure here, not that of the whole buffer with
        // the path.
        detail->cbSize = sizeof(*detail);
        if (required == 0 || !SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, nullptr)) {
            m_error = Failed(L"SetupDiGetDeviceInterfaceDetailW");
            break;
        }
        if (!Link(CString(detail->DevicePath))) {
            m_error = Failed(L"Linked");
            break;
        }
        ok = true;
    } while (false);
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

void PortSeeder::RemoveAll()
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return;
    for (const CString& id : m_ids) {
        SP_DEVINFO_DATA dev;
        ZeroMemory(&dev, sizeof(dev));
        dev.cbSize = sizeof(dev);
        // An id that no longer opens is skipped, so one missing device does not keep the rest from
        // being removed.
        if (SetupDiOpenDeviceInfoW(set, id, nullptr, 0, &dev)) SetupDiRemoveDevice(set, &dev);
    }
    SetupDiDestroyDeviceInfoList(set);
    m_ids.clear();
}

}  // namespace testutil
