// Entry name cleaning and refusal.
#include "zipname.h"

#include <gtest/gtest.h>

namespace {

// Runs tables of names through two functions: ZipCleanEntryName must yield a relative name, and
// ZipIsSafeEntryName must accept or refuse a name as it stands. They are tested apart, so the
// refusal table holds names that have not been cleaned first.
struct CleanCase {
    const wchar_t* raw;
    const wchar_t* clean;
};

TEST(ZipName, CleaningKeepsNamesAtOrBelowTheBase)
{
    const CleanCase cases[] = {
        {L"C:\\fw\\a.bin", L"fw\\a.bin"},
        {L"/abs/b.bin", L"abs/b.bin"},
        {L"x/../y.bin", L"y.bin"},
        {L"x/../../y.bin", L"y.bin"},
        {L"../z.bin", L"z.bin"},
        {L"x/../..", L""},
        {L"..", L""},
        {L"..\\..\\..\\win.ini", L"win.ini"},
        {L"\\\\server\\share\\f.bin", L"server\\share\\f.bin"},
        {L"C:/../D:\\x.bin", L"x.bin"},
        {L"a\\..//b.bin", L"b.bin"},
        {L"sub/dir/flashboot.bin", L"sub/dir/flashboot.bin"},
        {L"..a/b..c", L"..a/b..c"},
    };
    for (const CleanCase& c : cases) EXPECT_EQ(std::wstring(c.clean), ZipCleanEntryName(c.raw)) << c.raw;
}

TEST(ZipName, RefusesDevicesStreamsAndTrailingDotsOrBlanks)
{
    const wchar_t* refused[] = {L"CON", L"con.txt", L"sub\\nul", L"a/PRN.bin/b", L"aux", L"COM1", L"lpt9.log",
                                L"com3 .bin", L"conin$", L"file.bin:stream", L"a:b", L"name.", L"name ",
                                L"dir./x.bin", L".", L"a/./b", L"a/..", L"dir /x", L"COM0", L"lpt0.bin",
                                L"COM\u00B9", L"com\u00B2.bin", L"sub/LPT\u00B3/x.bin", L"lpt\u00B9 .txt",
                                // characters that no Windows file or folder name may hold
                                L"a|b", L"q\"x/", L"tab\there/", L"ctl\x01/x.bin", L"cr\r", L"x\x1F", L"a<b",
                                L"a>b", L"wild*.bin", L"what?/"};
    for (const wchar_t* name : refused) EXPECT_FALSE(ZipIsSafeEntryName(name)) << name;

    const wchar_t* allowed[] = {L"flashboot.bin", L"sub/dir/", L"sub\\x.bin", L"COM10", L"LPT\u2074", L"COM\u00B2x", L"console.bin",
                                L"nul_image.bin", L"auxiliary/a", L".hidden", L"a//b", L""};
    for (const wchar_t* name : allowed) EXPECT_TRUE(ZipIsSafeEntryName(name)) << name;
}

}  // namespace
