// The tests' own host side of the simulated world: the libusbK stand-in loaded by file name
// and called through its exports, as a program would, plus small packet builders written
// from the wire formats.
#pragma once

#include "usbworld.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "kusb_types.h"

namespace usbsimtest {

struct UsbK {
    HMODULE dll = nullptr;
    BOOL(KUSB_API* LstK_InitEx)(KLST_HANDLE*, UINT, KLST_PATTERN_MATCH*);
    BOOL(KUSB_API* LstK_FindByVidPid)(KLST_HANDLE, INT, INT, KLST_DEVINFO_HANDLE*);
    BOOL(KUSB_API* LstK_Free)(KLST_HANDLE);
    BOOL(KUSB_API* UsbK_Init)(KUSB_HANDLE*, KLST_DEVINFO_HANDLE);
    BOOL(KUSB_API* UsbK_Free)(KUSB_HANDLE);
    BOOL(KUSB_API* UsbK_ClaimInterface)(KUSB_HANDLE, UCHAR, BOOL);
    BOOL(KUSB_API* UsbK_ReleaseInterface)(KUSB_HANDLE, UCHAR, BOOL);
    BOOL(KUSB_API* UsbK_WritePipe)(KUSB_HANDLE, UCHAR, UCHAR*, UINT, UINT*, LPOVERLAPPED);
    BOOL(KUSB_API* UsbK_ReadPipe)(KUSB_HANDLE, UCHAR, UCHAR*, UINT, UINT*, LPOVERLAPPED);
    BOOL(KUSB_API* UsbK_FlushPipe)(KUSB_HANDLE, UCHAR);
    BOOL(KUSB_API* UsbK_ResetPipe)(KUSB_HANDLE, UCHAR);
    BOOL(KUSB_API* OvlK_Init)(KOVL_POOL_HANDLE*, KUSB_HANDLE, INT, UINT);
    BOOL(KUSB_API* OvlK_Free)(KOVL_POOL_HANDLE);
    BOOL(KUSB_API* OvlK_Acquire)(KOVL_HANDLE*, KOVL_POOL_HANDLE);
    BOOL(KUSB_API* OvlK_Release)(KOVL_HANDLE);
    BOOL(KUSB_API* OvlK_ReUse)(KOVL_HANDLE);
    BOOL(KUSB_API* OvlK_WaitOrCancel)(KOVL_HANDLE, INT, UINT*);
    BOOL(KUSB_API* HotK_Init)(KHOT_HANDLE*, KHOT_PARAMS*);
    BOOL(KUSB_API* HotK_Free)(KHOT_HANDLE);

    // Loads the stand-in from the executable's folder; false when a name is missing.
    bool Load(const wchar_t* file = L"libusbK_x86.dll");
    void Unload();
};

// The shared stand-in of a test program, loaded once.
UsbK& Lib();

std::string PortId(int port);

// One opened device: list, find, init, claim, a pool of 4 objects (one per endpoint).
class Host {
public:
    explicit Host(const std::string& id);
    ~Host();
    bool ok() const { return m_ok; }  // opened, claimed, with its pool and four objects
    KUSB_HANDLE handle() const { return m_handle; }

    // One transfer on the endpoint's object, waited for timeout_ms. Returns the wait's
    // result; *moved and *error get the count and the last error.
    BOOL Write(uint8_t ep, const std::vector<uint8_t>& data, int timeout_ms, UINT* moved = nullptr,
               DWORD* error = nullptr);
    BOOL Read(uint8_t ep, std::vector<uint8_t>* data, UINT size, int timeout_ms,
              DWORD* error = nullptr);
    KOVL_HANDLE object(uint8_t ep) const;

private:
    bool m_ok = false;
    KUSB_HANDLE m_handle = nullptr;
    KOVL_POOL_HANDLE m_pool = nullptr;
    KOVL_HANDLE m_obj[4] = {};
};

// ROM loader packets, built from the layout: DIR, COM, SIZE, CHECK, data.
std::vector<uint8_t> MemBegin(uint32_t total);
std::vector<uint8_t> MemData(const uint8_t* payload, uint32_t n, uint32_t seq);
std::vector<uint8_t> MemEnd();
// Sends one ROM packet and reads its 10-byte status: the status byte, or -1 when no
// complete status came.
int RomExchange(Host& h, const std::vector<uint8_t>& packet, int timeout_ms = 200);
// The whole download of an image; true when every status was 0.
bool Download(Host& h, const std::vector<uint8_t>& image);

// Burner commands and responses.
std::vector<uint8_t> Command(uint32_t code, uint32_t flags = 0, uint32_t w1 = 0, uint32_t w2 = 0);
struct Response {
    bool complete = false;  // 16 bytes came
    uint32_t code = 0;
    uint8_t cmdorg = 0;
    uint8_t errlen = 0;
};
Response ReadResponse(Host& h, uint8_t ep, int timeout_ms = 200);
Response CommandExchange(Host& h, const std::vector<uint8_t>& cmd, int timeout_ms = 200);
std::string ReadText(Host& h, uint8_t len);

// The command flag that asks for the CRC-64 check of a write.
const uint32_t FLAG_CRC64 = 0x8;
// CRC-64 computed bitwise from the polynomial (reflected, start 0), so the device's table
// is checked against it.
uint64_t Crc64(const std::vector<uint8_t>& data);

std::vector<uint8_t> Pattern(size_t n, uint32_t seed);

// A world reset before and after each test, with the counters of live objects checked to
// be back where they started.
class WorldTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    KW_COUNTERS m_start = {};
};

}  // namespace usbsimtest
