// The serial port listing: seeded fake ports under Wine, and a seam over SetupAPI for the
// failures Wine cannot be made to show.
#include "portseed.h"
#include "serialportlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testutil::PortSeeder;
using testutil::SeedPort;

// Our own ports among whatever else the prefix lists (other test programs seed too).
std::vector<std::wstring> Ours(const CArray<SSerInfo, SSerInfo&>& ports)
{
    std::vector<std::wstring> names;
    // Id and Name both build in this process's tag, so searching the friendly name for it picks
    // out our ports. The listing order is kept, which lets callers check it.
    CString tag = PortSeeder::ProcessTag();
    for (INT_PTR i = 0; i < ports.GetSize(); ++i)
        if (ports[i].strFriendlyName.Find(tag) >= 0) names.push_back(std::wstring(ports[i].strFriendlyName));
    return names;
}

// The suffix ends the device id and so decides the key order among our ports.
CString Id(const wchar_t* suffix) { return L"ROOT\\PORTS\\" + PortSeeder::ProcessTag() + suffix; }
CString Name(const wchar_t* adapter, const wchar_t* com)
{
    return CString(adapter) + L" " + PortSeeder::ProcessTag() + L" (" + com + L")";
}

TEST(PortList, SeededPortsInKeyOrderAndIncompleteOnesLeftOut)
{
    CArray<SSerInfo, SSerInfo&> ports;
    // An empty string means success; a failure returns its message instead.
    ASSERT_EQ(L"", std::wstring(ListSerialPorts(ports)));
    EXPECT_TRUE(Ours(ports).empty()) << "nothing of ours before seeding";

    PortSeeder seed;
    CString name255 = Name(L"", L"COM9");
    // Pads with x to exactly 255 characters, and name256 adds one more. The pair pins the limit:
    // 255 is still listed, 256 is not. The tag stays inside both, so Ours would find either one.
    name255 += CString(L'x', 255 - name255.GetLength());
    CString name256 = name255 + L"y";
    // created out of order: the listing follows the registry's key order
    SeedPort list[] = {
        {Id(L"_0003"), Name(L"USB-SERIAL CH340", L"COM7"), L"USB-SERIAL CH340", L"COM7"},
        {Id(L"_0001"), Name(L"USB-SERIAL CH340", L"COM5"), L"USB-SERIAL CH340", L"COM5"},
        {Id(L"_0002"), Name(L"Prolific USB-to-Serial", L"COM6"), L"Prolific USB-to-Serial", L"COM6"},
        {Id(L"_0004"), Name(L"No description", L"COM8"), L"", L"COM8"},
        {Id(L"_0005"), name255, L"Long name", L"COM9"},
        {Id(L"_0006"), name256, L"Too long name", L"COM10"},
    };
    for (const SeedPort& p : list) ASSERT_TRUE(seed.Add(p)) << std::wstring(seed.lastError());

    SSerInfo stale;
    // Ours would pass over this entry because it has no tag; the check below that no friendly name
    // is empty is what catches it if it stays.
    ports.Add(stale);  // the listing empties the caller's array first
    ASSERT_EQ(L"", std::wstring(ListSerialPorts(ports)));
    // Key order is _0001, _0002, _0003, _0005, hence list[1], list[2], list[0] and the
    // 255-character name. _0004 has no description and _0006 has too long a name, so both are left
    // out.
    std::vector<std::wstring> want = {std::wstring(list[1].friendlyName), std::wstring(list[2].friendlyName),
                                      std::wstring(list[0].friendlyName), std::wstring(name255)};
    EXPECT_EQ(want, Ours(ports));
    for (INT_PTR i = 0; i < ports.GetSize(); ++i) EXPECT_FALSE(ports[i].strFriendlyName.IsEmpty());

    seed.RemoveAll();
    ASSERT_EQ(L"", std::wstring(ListSerialPorts(ports)));
    EXPECT_TRUE(Ours(ports).empty()) << "seeded ports are gone again";
}

TEST(PortList, LongDevicePathIsListedLikeTheOthers)
{
    PortSeeder seed;
    // The 140 letters alone take the id past 128 characters. L sorts after 0, so this port comes
    // after _0001 in the expected order.
    CString longId = Id(L"_") + CString(L'L', 140);
    ASSERT_TRUE(seed.Add({Id(L"_0001"), Name(L"Short", L"COM5"), L"Short", L"COM5"})) << std::wstring(seed.lastError());
    ASSERT_TRUE(seed.Add({longId, Name(L"Long path", L"COM6"), L"Long path", L"COM6"})) << std::wstring(seed.lastError());
    CArray<SSerInfo, SSerInfo&> ports;
    ASSERT_EQ(L"", std::wstring(ListSerialPorts(ports)));
    EXPECT_EQ((std::vector<std::wstring>{std::wstring(Name(L"Short", L"COM5")), std::wstring(Name(L"Long path", L"COM6"))}),
              Ours(ports));
}

// A scripted SetupAPI: `items` interfaces, each with a device path and two properties.
struct FakeApi {
    struct Item {
        std::wstring path, friendly, desc;
        bool hasFriendly = true, hasDesc = true;
    };
    // The script is static because the API table holds plain function pointers, which cannot carry
    // an object. Tests therefore share it and must call Reset first.
    static std::vector<Item> items;
    // An error of 0 means the call works. enumErrorAt has no effect unless enumError is set too.
    static DWORD classDevsError, enumErrorAt, enumError, detailError;
    static bool versionFails;
    static bool destroyed;

    static BOOL WINAPI Version(OSVERSIONINFOW* v)
    {
        if (versionFails) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
        // The caller has to fill in the structure size before the call: five 4-byte fields and 128
        // wide characters make 276.
        EXPECT_EQ(276u, v->dwOSVersionInfoSize);
        return TRUE;
    }
    static HDEVINFO WINAPI ClassDevs(const GUID*, PCWSTR, HWND, DWORD flags)
    {
        EXPECT_EQ(0x12u, flags);
        if (classDevsError) { SetLastError(classDevsError); return INVALID_HANDLE_VALUE; }
        // Just a marker that differs from INVALID_HANDLE_VALUE; the fake functions never look at
        // it.
        return reinterpret_cast<HDEVINFO>(static_cast<INT_PTR>(0x4444));
    }
    static BOOL WINAPI Enum(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD i, PSP_DEVICE_INTERFACE_DATA d)
    {
        // 28 is the 32-bit size of the structure, 4 + 16 + 4 + 4. In a 64-bit build Reserved is
        // wider and the size is 32.
        EXPECT_EQ(28u, d->cbSize);
        // Tested before the end of the list, so with enumErrorAt = 1 the first interface is still
        // delivered and the second call fails.
        if (enumError && i == enumErrorAt) { SetLastError(enumError); return FALSE; }
        // This error is the normal end of the enumeration, not a failure.
        if (i >= items.size()) { SetLastError(ERROR_NO_MORE_ITEMS); return FALSE; }
        // The index travels in Reserved: Detail reads it here and copies it to the device data,
        // where Property finds it. The caller must pass the same structures on.
        d->Reserved = i;
        return TRUE;
    }
    static BOOL WINAPI Detail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA d, PSP_DEVICE_INTERFACE_DETAIL_DATA_W out,
                              DWORD size, PDWORD required, PSP_DEVINFO_DATA dev)
    {
        if (detailError) { SetLastError(detailError); return FALSE; }
        const Item& it = items[d->Reserved];
        // The size is in bytes and includes the terminator: a path of 5 characters needs 4 + 6 * 2
        // = 16.
        DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                        (it.path.size() + 1) * sizeof(wchar_t));
        if (required) *required = need;
        // Filled in before the size check, so a call that only asks for the size already
        // identifies the device.
        if (dev) { EXPECT_EQ(28u, dev->cbSize); dev->Reserved = d->Reserved; }
        // Supports the usual two calls: the first fails with this error and reports the size, the
        // second brings a buffer that is large enough.
        if (!out || size < need) { SetLastError(ERROR_INSUFFICIENT_BUFFER); return FALSE; }
        // cbSize is the fixed size of the structure, 4 + 2 in a 32-bit build, not the size of the
        // buffer allocated for the path.
        EXPECT_EQ(6u, out->cbSize);
        memcpy(out->DevicePath, it.path.c_str(), (it.path.size() + 1) * sizeof(wchar_t));
        return TRUE;
    }
    static BOOL WINAPI Property(HDEVINFO, PSP_DEVINFO_DATA dev, DWORD prop, PDWORD, PBYTE buf, DWORD size,
                                PDWORD required)
    {
        const Item& it = items[dev->Reserved];
        // Any property other than the friendly name is answered with the description.
        bool has = prop == SPDRP_FRIENDLYNAME ? it.hasFriendly : it.hasDesc;
        const std::wstring& text = prop == SPDRP_FRIENDLYNAME ? it.friendly : it.desc;
        if (!has) { SetLastError(ERROR_INVALID_DATA); return FALSE; }
        DWORD need = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
        if (required) *required = need;
        if (size < need) { SetLastError(ERROR_INSUFFICIENT_BUFFER); return FALSE; }
        memcpy(buf, text.c_str(), need);
        return TRUE;
    }
    static BOOL WINAPI Destroy(HDEVINFO) { destroyed = true; return TRUE; }

    // The initializer is positional, so the order here must match the members of SERIAL_LIST_API.
    static SERIAL_LIST_API Api() { return {Version, ClassDevs, Enum, Detail, Property, Destroy}; }
    static void Reset()
    {
        items.clear();
        classDevsError = enumErrorAt = enumError = detailError = 0;
        versionFails = destroyed = false;
    }
};
std::vector<FakeApi::Item> FakeApi::items;
DWORD FakeApi::classDevsError, FakeApi::enumErrorAt, FakeApi::enumError, FakeApi::detailError;
bool FakeApi::versionFails, FakeApi::destroyed;

TEST(PortListSeam, FailuresGiveTheirTextAndAnEmptyArray)
{
    struct Case {
        const char* name;
        void (*arrange)();
        // The error code is printed in hex without a prefix: ERROR_INVALID_PARAMETER is 87 and
        // shows as 57, ERROR_INVALID_USER_BUFFER is 1784 and shows as 6f8.
        const wchar_t* text;
        // False for the first two cases, which fail before there is a device set to release; true
        // once ClassDevs has returned one.
        bool destroyed;
    } cases[] = {
        {"version", [] { FakeApi::versionFails = true; }, L"Could not get OS version. (err=57)", false},
        {"set", [] { FakeApi::classDevsError = 0xE000020B; }, L"SetupDiGetClassDevs failed. (err=e000020b)", false},
        {"enumeration", [] { FakeApi::enumErrorAt = 1; FakeApi::enumError = ERROR_INVALID_HANDLE; },
         L"SetupDiEnumDeviceInterfaces failed. (err=6)", true},
        {"detail", [] { FakeApi::detailError = ERROR_INVALID_USER_BUFFER; },
         L"SetupDiGetDeviceInterfaceDetail failed. (err=6f8)", true},
    };
    for (const Case& c : cases) {
        FakeApi::Reset();
        FakeApi::items = {{L"\\\\?\\a", L"A (COM1)", L"A"}, {L"\\\\?\\b", L"B (COM2)", L"B"}};
        // Must follow Reset, which would wipe the arranged failure.
        c.arrange();
        CArray<SSerInfo, SSerInfo&> ports;
        SSerInfo stale;
        ports.Add(stale);
        EXPECT_EQ(std::wstring(c.text), std::wstring(ListSerialPortsWith(FakeApi::Api(), ports))) << c.name;
        // In the enumeration case the first port was delivered before the error, so this also
        // checks that no partial list is handed back.
        EXPECT_EQ(0, ports.GetSize()) << c.name;
        EXPECT_EQ(c.destroyed, FakeApi::destroyed) << c.name;
    }
}

TEST(PortListSeam, NoPortsAndEveryPathLength)
{
    FakeApi::Reset();
    CArray<SSerInfo, SSerInfo&> ports;
    // With no items the first Enum call reports the end of the list, which counts as success with
    // an empty array.
    EXPECT_EQ(L"", std::wstring(ListSerialPortsWith(FakeApi::Api(), ports)));
    EXPECT_EQ(0, ports.GetSize());
    EXPECT_TRUE(FakeApi::destroyed);

    // a path far beyond 128 characters no longer hides the other ports
    FakeApi::items = {{L"\\\\?\\short", L"A (COM1)", L"A"},
                      {L"\\\\?\\" + std::wstring(600, L'p'), L"B (COM2)", L"B"},
                      {L"\\\\?\\x", L"C (COM3)", L"C", true, false}};
    EXPECT_EQ(L"", std::wstring(ListSerialPortsWith(FakeApi::Api(), ports)));
    // The third item has no description and is dropped without an error, leaving the short path
    // and the 604-character one.
    ASSERT_EQ(2, ports.GetSize());
    EXPECT_EQ(L"A (COM1)", std::wstring(ports[0].strFriendlyName));
    EXPECT_EQ(L"B (COM2)", std::wstring(ports[1].strFriendlyName));
}

}  // namespace
