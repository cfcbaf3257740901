// One simulator for the whole test program, and a fixture that gives each test its own
// device (removed afterwards).
#pragma once

#include <gtest/gtest.h>

#include "comline.h"
#include "serialsim.h"

namespace simtest {

serialsim::SerialSim& Sim();

class SimDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim().running()) << Sim().lastError();
        dev = Sim().createDeviceAuto(60, &com);
        ASSERT_GE(dev, 0) << Sim().lastError();
    }
    void TearDown() override {
        line.Close();
        if (dev >= 0)
            Sim().removeDevice(dev);
    }
    serialsim::Counters Snapshot() {
        serialsim::Counters c;
        EXPECT_TRUE(Sim().counters(dev, &c)) << Sim().lastError();
        return c;
    }
    // Puts the device into its RAM loader at `baud` and opens the line there.
    void RamLoaderAt(DWORD baud) {
        ASSERT_TRUE(Sim().setHandshakeSpeed(dev, baud));
        ASSERT_TRUE(Sim().startInRamLoader(dev));
        ASSERT_TRUE(line.Open(com, baud)) << GetLastError();
    }

    int dev = -1;
    std::string com;
    ComLine line;
};

enum : uint8_t {
    FLASH_BEGIN = 0x02, FLASH_DATA = 0x03, FLASH_END = 0x04, MEM_BEGIN = 0x05, MEM_END = 0x06,
    MEM_DATA = 0x07, SYNC = 0x08, CHANGE_BAUDRATE = 0x0F, FLASH_MD5 = 0x13,
};
constexpr uint32_t kMarker = 0x55555555;

inline Bytes FlashBegin(uint32_t offset, uint32_t size) {
    return Packet(FLASH_BEGIN, Cat({Le32(size), Le32((size + 4095) / 4096), Le32(4096), Le32(offset)}));
}
inline Bytes FlashMd5(uint32_t address, uint32_t size) {
    return Packet(FLASH_MD5, Cat({Le32(address), Le32(size), Le32(0), Le32(0)}));
}

}  // namespace simtest
