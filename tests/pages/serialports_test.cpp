// Port names from friendly names and broadcasts, and which cell a port gets.
#include "serialports.h"

#include <dbt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

TEST(ExtractComName, FriendlyNames)
{
    struct Case {
        const wchar_t* friendly;
        const wchar_t* name;
    } cases[] = {
        {L"USB-SERIAL CH340 (COM12)", L"COM12"},
        {L"Communications Port (COM1)", L"COM1"},
        {L"(COM3)", L"COM3"},
        {L"Port (A)", L""},            // one character is not a port name
        {L"Port (AB)", L"AB"},         // two are
        {L"Port ()", L""},
        {L"No parentheses", L""},
        {L"Only open (COM4", L""},
        {L"Only close COM4)", L""},
        {L"Wrong order )COM4(", L""},   // ")" before "(": nothing between them
        {L"A ) B (COM5)", L""},         // the first ")" comes before the first "("
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CString(c.name), ExtractComName(c.friendly)) << CStringA(CString(c.friendly)).GetString();
}

// A broadcast as the system lays it out: the header words, then the name, in a buffer
// that may be larger than the stated size.
std::vector<unsigned char> PortBroadcast(const wchar_t* name, DWORD statedSize, DWORD type = DBT_DEVTYP_PORT,
                                         size_t bufferChars = 0)
{
    size_t chars = wcslen(name);
    size_t bytes = offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + (std::max(chars, bufferChars) + 1) * sizeof(wchar_t);
    std::vector<unsigned char> buf(std::max(bytes, sizeof(DEV_BROADCAST_PORT_W)), 0xCC);
    auto* b = reinterpret_cast<DEV_BROADCAST_PORT_W*>(buf.data());
    b->dbcp_size = statedSize;
    b->dbcp_devicetype = type;
    b->dbcp_reserved = 0;
    memcpy(b->dbcp_name, name, (chars + 1) * sizeof(wchar_t));
    return buf;
}

DWORD FullSize(const wchar_t* name)
{
    return static_cast<DWORD>(offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + (wcslen(name) + 1) * sizeof(wchar_t));
}

TEST(ReadPortBroadcast, ReadsThePortName)
{
    auto buf = PortBroadcast(L"COM5", FullSize(L"COM5"));
    CString name;
    ASSERT_TRUE(ReadPortBroadcast(reinterpret_cast<LPARAM>(buf.data()), &name));
    EXPECT_EQ(CString(L"COM5"), name);

    // A sender that states more than it fills: the name still ends at its terminator.
    auto roomy = PortBroadcast(L"COM17", FullSize(L"COM17") + 40, DBT_DEVTYP_PORT, 30);
    ASSERT_TRUE(ReadPortBroadcast(reinterpret_cast<LPARAM>(roomy.data()), &name));
    EXPECT_EQ(CString(L"COM17"), name);
}

TEST(ReadPortBroadcast, RefusesWhatCannotBeReadSafely)
{
    CString name = L"untouched";
    EXPECT_FALSE(ReadPortBroadcast(0, &name)) << "null pointer";

    auto shortHeader = PortBroadcast(L"COM5", sizeof(DEV_BROADCAST_HDR) - 1);
    EXPECT_FALSE(ReadPortBroadcast(reinterpret_cast<LPARAM>(shortHeader.data()), &name));

    // A header alone, stated as a port broadcast, has no room for a name.
    auto headerOnly = PortBroadcast(L"COM5", sizeof(DEV_BROADCAST_HDR));
    EXPECT_FALSE(ReadPortBroadcast(reinterpret_cast<LPARAM>(headerOnly.data()), &name));

    // The terminator lies just past the stated size: the name is cut, so not read.
    auto cut = PortBroadcast(L"COM5", FullSize(L"COM5") - sizeof(wchar_t));
    EXPECT_FALSE(ReadPortBroadcast(reinterpret_cast<LPARAM>(cut.data()), &name));

    auto volume = PortBroadcast(L"COM5", FullSize(L"COM5"), DBT_DEVTYP_VOLUME);
    EXPECT_FALSE(ReadPortBroadcast(reinterpret_cast<LPARAM>(volume.data()), &name)) << "not a port";

    EXPECT_EQ(CString(L"untouched"), name);
}

TEST(PickSerialSlot, OwnNameThenEmptyThenEnded)
{
    std::vector<SerialSlotState> s = {
        {L"COM3", true}, {L"COM4", false}, {L"", false}, {L"", false}, {L"COM6", false},
    };
    EXPECT_EQ(0, PickSerialSlot(s.data(), 5, L"COM3")) << "its own cell, even while running";
    EXPECT_EQ(4, PickSerialSlot(s.data(), 5, L"COM6")) << "its own cell before an empty one";
    EXPECT_EQ(2, PickSerialSlot(s.data(), 5, L"COM9")) << "the first cell without a port";
    EXPECT_EQ(2, PickSerialSlot(s.data(), 5, L"com3")) << "names compare case-sensitively";

    s[2].port = L"COM7";
    s[3].port = L"COM8";
    EXPECT_EQ(1, PickSerialSlot(s.data(), 5, L"COM9")) << "the first ended serve";

    for (auto& slot : s) slot.running = true;
    EXPECT_EQ(-1, PickSerialSlot(s.data(), 5, L"COM9")) << "every cell serves another port";
    EXPECT_EQ(3, PickSerialSlot(s.data(), 5, L"COM8"));
}

}  // namespace
