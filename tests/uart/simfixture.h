// One simulated serial device on a real COM port for the tests that go over the wire.
#pragma once

#include "serialsim.h"

#include "afxstr.h"

#include <gtest/gtest.h>

#include <string>

// One simulator serves the whole suite, and each test gets a new device on it. A failed start is
// kept in startError, so every test fails with its reason.
class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new serialsim::SerialSim;
        if (!sim->start()) startError = sim->lastError();
    }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(startError.empty()) << startError;
        dev = sim->createDeviceAuto(40, &com);
        ASSERT_GE(dev, 0) << sim->lastError();
        // Windows needs this prefix to open COM10 and above; it works for lower numbers too.
        path = L"\\\\.\\" + CString(com.c_str());
    }
    void TearDown() override
    {
        // dev is still negative when SetUp stopped early, and then there is nothing to remove.
        if (dev >= 0) sim->removeDevice(dev);
    }
    serialsim::Counters Snapshot()
    {
        serialsim::Counters c;
        EXPECT_TRUE(sim->counters(dev, &c)) << sim->lastError();
        return c;
    }
    // By default the fault hits the next matching command once; skip lets that many pass first.
    void Fault(serialsim::FaultKind kind, uint8_t command, int32_t count = 1, uint32_t p1 = 0,
               uint32_t p2 = 0, uint32_t skip = 0)
    {
        serialsim::Fault f;
        f.kind = kind;
        f.command = command;
        f.count = count;
        f.p1 = p1;
        f.p2 = p2;
        f.skip = skip;
        ASSERT_TRUE(sim->addFault(dev, f)) << sim->lastError();
    }

    static serialsim::SerialSim* sim;
    static std::string startError;
    int dev = -1;
    std::string com;
    CString path;
};
