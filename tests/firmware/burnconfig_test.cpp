// "burn.cfg": its address texts and its items.
#include "burnaddress.h"
#include "firmwaremanager.h"

#include <gtest/gtest.h>

namespace {

TEST(BurnAddress, ReadsHexLikeStrtolAndRefusesWhatStrtolWouldBend)
{
    struct Good {
        const char* text;
        long value;
    } good[] = {
        {"0x10000", 0x10000}, {"10000", 0x10000}, {"0X10000", 0x10000}, {"  0x7ff000", 0x7FF000},
        {"-1", -1},           {"0", 0},           {"+0x20", 0x20},      {"7FFFFFFF", 0x7FFFFFFF},
        {"-80000000", static_cast<long>(-0x7FFFFFFFL - 1)}, {"0x10000 \t", 0x10000},
        {"00000000000010000", 0x10000},
    };
    for (const Good& g : good) {
        long v = 12345;
        EXPECT_TRUE(ParseBurnAddress(g.text, &v)) << g.text;
        EXPECT_EQ(g.value, v) << g.text;
    }
    const char* bad[] = {"", "   ", "0x", "-", "zz", "FFFFFFFF", "80000000", "-80000001",
                         "123456789ABCDEF01", "0x10000 junk", "10000h", "0xg", "1 2"};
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
                        " {\"name\": \"sub/b.bin\", \"addr\": \"200\", \"other\": 1},"
                        " {\"name\": \"no_addr.bin\"}, {\"addr\": \"0x300\"},"
                        " {\"name\": 7, \"addr\": \"0x400\"}, \"not an object\" ]}"));
    std::vector<BurnConfig::Item> items = cfg.getItems();
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ(CString(L"a.bin"), items[0].name);
    EXPECT_EQ(0x100, items[0].addr);
    EXPECT_EQ(CString(L"sub/b.bin"), items[1].name);
    EXPECT_EQ(0x200, items[1].addr);
    EXPECT_EQ(CString(L""), items[2].name);  // a name that is not a string
    EXPECT_EQ(0x400, items[2].addr);
    EXPECT_EQ(0x200, cfg.findAddr(L"sub/b.bin"));
    EXPECT_EQ(-1, cfg.findAddr(L"SUB/B.BIN"));

    ASSERT_EQ(BurnConfig::kParsed, cfg.parse("{\"other\": []}"));
    EXPECT_TRUE(cfg.getItems().empty());
}

TEST(BurnConfigParse, UnusableTextOrAddressKeepsTheItems)
{
    BurnConfig cfg;
    ASSERT_EQ(BurnConfig::kParsed, cfg.parse("{\"burn_items\":[{\"name\":\"keep.bin\",\"addr\":\"1\"}]}"));
    EXPECT_EQ(BurnConfig::kEmpty, cfg.parse(""));
    const char* invalid[] = {
        "not json",
        "{\"burn_items\": [",
        "{\"burn_items\":[{\"name\":\"a\",\"addr\":\"\"}]}",
        "{\"burn_items\":[{\"name\":\"a\",\"addr\":65536}]}",
        "{\"burn_items\":[{\"name\":\"a\",\"addr\":\"FFFFFFFF\"}]}",
        "{\"burn_items\":[{\"name\":\"a\",\"addr\":\"0x10\"},{\"name\":\"b\",\"addr\":\"xyz\"}]}",
    };
    for (const char* text : invalid) EXPECT_EQ(BurnConfig::kInvalid, cfg.parse(text)) << text;
    ASSERT_EQ(1u, cfg.getItems().size());
    EXPECT_EQ(CString(L"keep.bin"), cfg.getItems()[0].name);
}

}  // namespace
