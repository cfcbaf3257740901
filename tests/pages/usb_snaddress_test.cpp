// The SN flash address field: what starts a burn and what brings the address box.
#include "snaddress.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const wchar_t* text;
    bool accepted;
    UINT address;
};

TEST(SnAddress, ReadsHexadecimalWithTheFieldsRules)
{
    const Case cases[] = {
        {L"7ff004", true, 0x7FF004},
        {L"0x7ff004", true, 0x7FF004},
        {L"0X7FF004", true, 0x7FF004},
        {L"7FF004", true, 0x7FF004},
        {L"  \t7ff004", true, 0x7FF004},
        {L"7ff004 kb", true, 0x7FF004},
        {L"0x7ff004g1", true, 0x7FF004},
        {L"+7ff004", true, 0x7FF004},
        {L"00000000007ff004", true, 0x7FF004},   // leading zeros do not count as size
        {L"80000000", true, 0x80000000u},          // not saturated at 0x7FFFFFFF
        {L"0xFFFFFFFF", true, 0xFFFFFFFFu},
        {L"1", true, 1},
        {L"", false, 0},
        {L"   ", false, 0},
        {L"0", false, 0},
        {L"0x0", false, 0},
        {L"0x", false, 0},                         // reads as the 0 before the x
        {L"0xg", false, 0},
        {L"xyz", false, 0},
        {L"地址", false, 0},
        {L"１２３", false, 0},                     // full-width digits are no digits
        {L"100000000", false, 0},                  // 33 bits
        {L"0xFFFFFFFFF", false, 0},
        {L"-7ff004", false, 0},
        {L"- 1", false, 0},
    };
    for (const Case& c : cases) {
        UINT address = 0xABCD;
        bool ok = ParseSnAddress(c.text, &address);
        EXPECT_EQ(c.accepted, ok) << CStringA(CString(c.text)).GetString();
        EXPECT_EQ(c.accepted ? c.address : 0xABCDu, address) << CStringA(CString(c.text)).GetString();
    }
}

}  // namespace
