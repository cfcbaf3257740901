// Helpers of the tests that run the engine against the simulated USB world: a clean world
// with the stand-in library loaded, device ids by port, a burner brought up through the ROM
// loader, and the world's counters of live library objects.
#pragma once

#include "usbk_api.h"
#include "usbworld.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace worldfixture {

std::string PortId(int port);
// A default device plugged on port; its id.
std::string Plug(int port, int driverId = KW_DRIVER_LIBUSBK, uint32_t interfaces = 0);
void AddFault(const std::string& id, int kind, int target, uint32_t count, uint32_t arg = 0,
              uint32_t skip = 0, uint32_t arg2 = 0);

// Downloads image through the device's ROM loader with the engine's own packets; true when
// the device runs its burner afterwards. Frees everything it opened.
bool DownloadBurner(const std::string& id, const std::string& image = std::string(3000, '\x5A'));

KW_COUNTERS Counters();
// The live-object fields (not misuse) equal.
::testing::AssertionResult SameLiveObjects(const KW_COUNTERS& before, const KW_COUNTERS& after);

KW_DEVICE_STATS Stats(const std::string& id);
std::vector<KW_TRACE> Trace(const std::string& id);

std::string Flash(const std::string& id, uint32_t addr, uint32_t len);
// The device's flash at addr holds bytes; a failure names the first differing offset.
::testing::AssertionResult FlashHolds(const std::string& id, uint32_t addr, const std::string& bytes);
std::string Noise(size_t size, unsigned seed);

// A clean world and the stand-in library; at the end nothing the test opened is still live.
class WorldTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    KW_COUNTERS baseline{};
};

}  // namespace worldfixture
