// The serial loader's address window.
#include "serialwindow.h"

#include <gtest/gtest.h>

namespace {

// The window is the flash address plus 0x80000000, wrapping at 32 bits: 0x10000 gives 0x80010000,
// and 0xE0000000 gives 0x60000000. The rows stand on both sides of each route limit, 0x800000,
// 0x80000000 and 0xE0000000. The window is filled in even where nothing is sent.
TEST(PlaceSerialImage, RoutesByFlashAddress)
{
    struct Case {
        UINT flash;
        SerialRoute route;
        UINT window;
    } cases[] = {
        {0x0, SERIAL_ROUTE_FLASH, 0x80000000},
        {0x10000, SERIAL_ROUTE_FLASH, 0x80010000},
        {0x7FF004, SERIAL_ROUTE_FLASH, 0x807FF004},
        {0x7FFFFF, SERIAL_ROUTE_FLASH, 0x807FFFFF},
        {0x800000, SERIAL_ROUTE_OUTSIDE_FLASH, 0x80800000},
        {0x7FFFFFFF, SERIAL_ROUTE_OUTSIDE_FLASH, 0xFFFFFFFF},
        {0x80000000, SERIAL_ROUTE_NOT_SENT, 0x0},
        {0xDFFFFFFF, SERIAL_ROUTE_NOT_SENT, 0x5FFFFFFF},
        {0xE0000000, SERIAL_ROUTE_RAM, 0x60000000},
        {0xFFFFFFFF, SERIAL_ROUTE_RAM, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SerialPlacement p = PlaceSerialImage(c.flash);
        EXPECT_EQ(c.route, p.route) << std::hex << c.flash;
        EXPECT_EQ(c.window, p.window) << std::hex << c.flash;
    }
}

// The limit is that of the flash route, 0x800000. An SN has no RAM route: 0xFFFFFFFF is refused
// here, though an image placed there goes to RAM.
TEST(SerialSnWritable, OnlyInsideTheFlash)
{
    EXPECT_TRUE(SerialSnWritable(0x0));
    EXPECT_TRUE(SerialSnWritable(0x7FF004));
    EXPECT_TRUE(SerialSnWritable(0x7FFFFF));
    EXPECT_FALSE(SerialSnWritable(0x800000));
    EXPECT_FALSE(SerialSnWritable(0x7FFFFFFF));
    EXPECT_FALSE(SerialSnWritable(0x80000000));
    EXPECT_FALSE(SerialSnWritable(0xFFFFFFFF));
}

TEST(DescribeUnwritten, NamesTheItemAndTheReason)
{
    CString outside = DescribeUnwrittenImage(L"C:\\x\\respak.bin", 0x900000);
    EXPECT_NE(-1, outside.Find(L"respak.bin"));
    EXPECT_NE(-1, outside.Find(L"0x900000"));
    EXPECT_NE(-1, outside.Find(L"OUTSIDE"));
    // The reason follows from the address alone. 0x90000000 lies in the range that is not sent,
    // while 0x1000 is inside the flash, which leaves an unreadable file as the reason.
    EXPECT_NE(-1, DescribeUnwrittenImage(L"a.bin", 0x90000000).Find(L"NOT A FLASH ADDRESS"));
    EXPECT_NE(-1, DescribeUnwrittenImage(L"a.bin", 0x1000).Find(L"CANNOT BE READ"));

    CString sn = DescribeUnwrittenSn(L"SN0001", 0x800000);
    EXPECT_NE(-1, sn.Find(L"SN0001"));
    EXPECT_NE(-1, sn.Find(L"0x800000"));
}

}  // namespace
