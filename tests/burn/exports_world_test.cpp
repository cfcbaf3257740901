// The exported device functions, found by ordinal, driving a simulated burner.
#include "worldfixture.h"

using namespace worldfixture;

namespace {

// Sends one SYNC command to a simulated burner and reads its answer, using only function pointers
// fetched by ordinal. The burner has to be downloaded to the plugged device before the open, and
// the answer is read on endpoint 0x85 after the command went out on 0x06.
typedef void*(__cdecl* OpenFn)(const char*);
typedef unsigned int(__cdecl* TransferFn)(void*, unsigned char*, unsigned, unsigned, unsigned, unsigned long*);
typedef void(__cdecl* CloseFn)(void*);

class DeviceExportsOnWorld : public WorldTest {};

TEST_F(DeviceExportsOnWorld, SyncThroughTheOrdinals)
{
    HMODULE self = GetModuleHandleW(nullptr);
    CloseFn close = reinterpret_cast<CloseFn>(GetProcAddress(self, MAKEINTRESOURCEA(1)));
    OpenFn open = reinterpret_cast<OpenFn>(GetProcAddress(self, MAKEINTRESOURCEA(2)));
    TransferFn read = reinterpret_cast<TransferFn>(GetProcAddress(self, MAKEINTRESOURCEA(3)));
    TransferFn write = reinterpret_cast<TransferFn>(GetProcAddress(self, MAKEINTRESOURCEA(4)));
    ASSERT_TRUE(close && open && read && write);

    std::string id = Plug(1);
    ASSERT_TRUE(DownloadBurner(id));
    void* dev = open(id.c_str());
    ASSERT_NE(nullptr, dev);
    // The command number sits in the upper seven bits of byte 3, hence the shift: 4 << 1 stores 8.
    unsigned char cmd[16] = {0, 0, 0, 4 << 1};
    // Starts at 1 so that the 0 expected below must have been stored by the write.
    unsigned long err = 1;
    EXPECT_EQ(16u, write(dev, cmd, 16, 0x06, 100, &err));
    EXPECT_EQ(0u, err);
    unsigned char resp[16] = {};
    EXPECT_EQ(16u, read(dev, resp, 16, 0x85, 200, &err));
    EXPECT_EQ(0u, err);
    EXPECT_EQ(0, resp[3] >> 1);
    EXPECT_TRUE(resp[4] == 4 || resp[4] == 0);
    close(dev);
    // Exactly one: this layer passes the command on once and adds no retries.
    EXPECT_EQ(1u, Stats(id).commands[KW_CMD_SYNC]);
}

}  // namespace
