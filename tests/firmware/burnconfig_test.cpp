// "burn.cfg": its address texts and its items.
#include "burnaddress.h"
#include "firmwaremanager.h"

#include <gtest/gtest.h>

namespace {

TEST(BurnAddress, ReadsHexLikeStrtolAndRefusesWhatStrtolWouldBend)
{
    // Digits are hexadecimal with or without the prefix, so "10000" is 0x10000 and not ten
    // thousand. 7FFFFFFF is the largest value a 32-bit long holds. Seventeen digits are fine when
    // the leading ones are zeros, while the 17 significant digits in the list below are refused.
    struct Good {
        const char* text;
        long value;
    } good[] = {
        {"0x10000", 0x10000}, {"10000", 0x10000}, {"0X10000", 0x10000}, {"  0x7ff000", 0x7FF000},
        {"0", 0},             {"-0", 0},          {"+0x20", 0x20},      {"7FFFFFFF", 0x7FFFFFFF},
        {"0x10000 \t", 0x10000}, {"00000000000010000", 0x10000},
    };
    for (const Good& g : good) {
        long v = 12345;
        EXPECT_TRUE(ParseBurnAddress(g.text, &v)) << g.text;
        EXPECT_EQ(g.value, v) << g.text;
    }
    // Below zero is no flash address either: -1 would be burned at 0xFFFFFFFF.
    const char* bad[] = {"", "   ", "0x", "-", "zz", "FFFFFFFF", "80000000", "-80000001",
                         "123456789ABCDEF01", "0x10000 junk", "10000h", "0xg", "1 2",
                         "-1", "-0x10000", "-80000000", "-7FFFFFFF"};
    // strtol alone would clamp FFFFFFFF and 80000000 to 0x7FFFFFFF and read "10000h" as 0x10000.
    // Each of these has to be refused, and the output must keep its earlier value.
    for (const char* text : bad) {
        long v = 12345;
        EXPECT_FALSE(ParseBurnAddress(text, &v)) << text;
        EXPECT_EQ(12345, v) << text;
    }
}

TEST(BurnConfigParse, ItemsInFileOrderWithKeysInAnyCase)
{
    BurnConfig cfg;
    ASSERT_EQ(BurnConfig::kParsed,
              cfg.parse("{\"Burn_Items\": [ {\"NAME\": \"a.bin\", \"Addr\": \"0x100\"},"
                        " {\"name\": \"sub/b.bin\", \"addr\": \"200\", \"other\": 1} ]}"));
    std::vector<BurnConfig::Item> items = cfg.getItems();
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(CString(L"a.bin"), items[0].name);
    EXPECT_EQ(0x100, items[0].addr);
    EXPECT_EQ(CString(L"sub/b.bin"), items[1].name);
    // "200" has no prefix and is still read as hexadecimal. The unknown key "other" in the same
    // item is ignored.
    EXPECT_EQ(0x200, items[1].addr);
    // Names are matched as the file system matches them: without regard to case or to
    // the kind of separator.
    EXPECT_EQ(0x200, cfg.findAddr(L"sub/b.bin"));
    EXPECT_EQ(0x200, cfg.findAddr(L"SUB/B.BIN"));
    EXPECT_EQ(0x200, cfg.findAddr(L"sub\\b.bin"));
    EXPECT_EQ(0x100, cfg.findAddr(L"A.Bin"));
    // The whole relative name has to match, not just its last part. -1 can't be mistaken for an
    // address, because negative addresses are refused when parsing.
    EXPECT_EQ(-1, cfg.findAddr(L"b.bin"));

    // Valid text without a burn_items list counts as parsed and replaces the two earlier items
    // with none, unlike invalid text, which leaves them alone.
    ASSERT_EQ(BurnConfig::kParsed, cfg.parse("{\"other\": []}"));
    EXPECT_TRUE(cfg.getItems().empty());
}

// An item that cannot be burned as written is an error, never a silent gap in the list.
TEST(BurnConfigParse, ItemsWithoutAUsableNameOrAddressAreRefusedWithTheReason)
{
    const struct {
        const char* item;
        const char* why;
    } cases[] = {
        {"{\"name\": \"no_addr.bin\"}", "item 2 (no_addr.bin): it has no \"addr\""},
        {"{\"addr\": \"0x300\"}", "item 2: it has no \"name\""},
        {"{\"name\": 7, \"addr\": \"0x400\"}", "item 2: its \"name\" is not a file name"},
        {"{\"name\": \"\", \"addr\": \"0x400\"}", "item 2 (): its \"name\" is not a file name"},
        {"\"not an object\"", "item 2: it is not an object"},
        {"{\"name\": \"x.bin\", \"addr\": \"0x\"}", "item 2 (x.bin): its \"addr\" is not an address"},
    };
    for (const auto& c : cases) {
        BurnConfig cfg;
        std::string why;
        // A good item stands before each bad one, so the reason must name item 2, counted from 1,
        // and the good item must not be kept on its own.
        std::string text = std::string("{\"burn_items\": [{\"name\":\"a.bin\",\"addr\":\"1\"},") + c.item + "]}";
        EXPECT_EQ(BurnConfig::kInvalid, cfg.parse(text, &why)) << c.item;
        EXPECT_EQ(0u, why.find(c.why)) << c.item << " gave: " << why;
        EXPECT_TRUE(cfg.getItems().empty()) << c.item;
    }
}

// JSON is UTF-8; only a name that is not valid UTF-8 is read in the ANSI code page.
TEST(BurnConfigParse, NamesAreUtf8WithTheAnsiCodePageForOtherBytes)
{
    BurnConfig cfg;
    // The second name uses JSON escapes: the doubled backslash leaves them for the parser to
    // decode, not for the C++ compiler.
    ASSERT_EQ(BurnConfig::kParsed,
              cfg.parse("{\"burn_items\": [{\"name\": \"\xE5\x9B\xBA\xE4\xBB\xB6.bin\", \"addr\": \"1\"},"
                        " {\"name\": \"\\u00e9t\\u00e9.bin\", \"addr\": \"2\"}]}"));
    ASSERT_EQ(2u, cfg.getItems().size());
    EXPECT_EQ(CString(L"\u56FA\u4EF6.bin"), cfg.getItems()[0].name);
    EXPECT_EQ(CString(L"\u00E9t\u00E9.bin"), cfg.getItems()[1].name);

    // The result for bytes that are not UTF-8 depends on the machine's code page. The skip ends
    // the test here, after the UTF-8 checks have run.
    if (GetACP() != 936) GTEST_SKIP() << "the GBK case needs code page 936";
    ASSERT_EQ(BurnConfig::kParsed, cfg.parse("{\"burn_items\": [{\"name\": \"\xB9\xCC\xBC\xFE.bin\", \"addr\": \"1\"}]}"));
    ASSERT_EQ(1u, cfg.getItems().size());
    EXPECT_EQ(CString(L"\u56FA\u4EF6.bin"), cfg.getItems()[0].name);
}

TEST(BurnConfigParse, UnusableTextOrAddressKeepsTheItems)
{
    BurnConfig cfg;
    ASSERT_EQ(BurnConfig::kParsed, cfg.parse("{\"burn_items\":[{\"name\":\"keep.bin\",\"addr\":\"1\"}]}"));
    EXPECT_EQ(BurnConfig::kEmpty, cfg.parse(""));
    // An address must be a string, so the plain number 65536 is refused. In the last text the
    // first item is good, but one bad item rejects the whole list.
    const char* invalid[] = {
        "not json",
        "{\"burn_items\": [",
        "{\"burn_items\":[{\"name\":\"a\",\"addr\":\"\"}]}",
        "{\"burn_items\":[{\"name\":\"a\",\"addr\":65536}]}",
        "{\"burn_items\":[{\"name\":\"a\",\"addr\":\"FFFFFFFF\"}]}",
        "{\"burn_items\":[{\"name\":\"a\",\"addr\":\"0x10\"},{\"name\":\"b\",\"addr\":\"xyz\"}]}",
    };
    for (const char* text : invalid) EXPECT_EQ(BurnConfig::kInvalid, cfg.parse(text)) << text;
    // The same object went through all the failed calls, so neither the empty text nor a
    // half-valid list may have replaced its items.
    ASSERT_EQ(1u, cfg.getItems().size());
    EXPECT_EQ(CString(L"keep.bin"), cfg.getItems()[0].name);
}

}  // namespace
