// The firmware package manager: package check, unpacking and the burn list.
#include "firmwaremanager.h"

#include "fileutil.h"
#include "testutil.h"
#include "zipfixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zipfixture;
using testutil::ReadBytes;
using testutil::WriteBytes;

namespace {

typedef std::vector<std::pair<std::wstring, long>> List;

List Simplify(const std::vector<FirmwareManager::BurnItem>& items)
{
    List list;
    for (const FirmwareManager::BurnItem& item : items) {
        EXPECT_EQ(0, item.used);
        list.push_back({item.name.str(), item.addr});
    }
    return list;
}

std::string Cfg(const std::string& items)
{
    return "{\"burn_items\": [" + items + "]}";
}

class FirmwareManagerTest : public ::testing::Test {
protected:
    FirmwareManagerTest() : cwd(work.path()) {}

    bool Load(const std::vector<Entry>& entries, const CString& dir = USB_TEMP_IMAGE_DIR)
    {
        CString path;
        path.Format(L"pkg%d.zip", ++packages);
        EXPECT_TRUE(WriteZip(work / path, entries));
        fm.setPackagePath(path);
        return fm.loadPackage(dir);
    }
    List Images() const { return Simplify(fm.getBurnImages()); }

    testutil::TempDir work;
    testutil::ScopedCurrentDir cwd;
    FirmwareManager fm;
    int packages = 0;
};

const wchar_t kDir[] = L".\\temp_image\\";

std::wstring P(const wchar_t* name)
{
    return std::wstring(kDir) + name;
}

TEST_F(FirmwareManagerTest, NothingBeforeTheFirstLoad)
{
    EXPECT_FALSE(fm.isLoaded());
    EXPECT_TRUE(fm.getBurnImages().empty());
    EXPECT_TRUE(fm.getBurnerImagePath().IsEmpty());
    fm.setPackagePath(L"some.kvp");
    EXPECT_EQ(CString(L"some.kvp"), fm.getPackagePath());
}

TEST_F(FirmwareManagerTest, BuiltinOrderPrefersMasterOverKorvel)
{
    ASSERT_TRUE(Load({Entry("config.bin", "c"), Entry("korvel.bin", "k"), Entry("master.bin", "m"),
                      Entry("respak.bin", "r"), Entry("script.bin", "s"), Entry("flashboot.bin", "f"),
                      Entry("burner.img", "b")}));
    List expected = {{P(L"flashboot.bin"), 0x0},    {P(L"master.bin"), 0x10000},  {P(L"script.bin"), 0xF0000},
                     {P(L"respak.bin"), 0x100000}, {P(L"config.bin"), 0x7FF000}};
    EXPECT_EQ(expected, Images());
    EXPECT_EQ(expected, Images());
    EXPECT_EQ("k", ReadBytes(L".\\temp_image\\korvel.bin"));  // unpacked, not burned
    EXPECT_EQ(CString(L".\\temp_image\\burner.img"), fm.getBurnerImagePath());

    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("korvel.bin", "k")}));
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0x0}, {P(L"korvel.bin"), 0x10000}}), Images());
    EXPECT_TRUE(fm.getBurnerImagePath().IsEmpty());
}

TEST_F(FirmwareManagerTest, BurnCfgMovesBuiltinsAndAddsOnlyExtractedFiles)
{
    ASSERT_TRUE(WriteBytes(work / L"outside.bin", "not in the package"));
    std::string cfg = Cfg(
        "{\"name\":\"korvel.bin\",\"addr\":\"0x200000\"},"
        "{\"name\":\"config.bin\",\"addr\":\"0x300000\"},"
        "{\"name\":\"flashboot.bin\",\"addr\":\"1000\"},"
        "{\"name\":\"flashboot.bin\",\"addr\":\"2000\"},"
        "{\"name\":\"sub/extra.bin\",\"addr\":\"0x400000\"},"
        "{\"name\":\"missing.bin\",\"addr\":\"0x500000\"},"
        "{\"name\":\"../outside.bin\",\"addr\":\"0x600000\"},"
        "{\"name\":\"sub\",\"addr\":\"0x700000\"},"
        "{\"name\":\"emptydir/\",\"addr\":\"0x710000\"},"
        "{\"name\":7,\"addr\":\"0x800000\"},"
        "{\"name\":\"burn.cfg\",\"addr\":\"0x900000\"}");
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m"), Entry("korvel.bin", "k"),
                      Entry("config.bin", "c"), Entry("sub/extra.bin", "x"), Folder("emptydir/"),
                      Entry("burn.cfg", cfg)}));
    List expected = {{P(L"flashboot.bin"), 0x1000}, {P(L"master.bin"), 0x10000},
                     {P(L"config.bin"), 0x300000},  {P(L"korvel.bin"), 0x200000},
                     {P(L"flashboot.bin"), 0x2000}, {P(L"sub/extra.bin"), 0x400000},
                     {P(L"burn.cfg"), 0x900000}};
    EXPECT_EQ(expected, Images());
    EXPECT_EQ(expected, Images());
}

TEST_F(FirmwareManagerTest, AddressMinusOneLeavesTheDefaultAndComesAgainAtTheEnd)
{
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m"), Entry("config.bin", "c"),
                      Entry("burn.cfg", Cfg("{\"name\":\"config.bin\",\"addr\":\"-1\"}"))}));
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0}, {P(L"master.bin"), 0x10000}, {P(L"config.bin"), 0x7FF000},
                    {P(L"config.bin"), -1}}),
              Images());
}

TEST_F(FirmwareManagerTest, EmptyBurnCfgMeansDefaults)
{
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m"), Entry("burn.cfg", "")}));
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0}, {P(L"master.bin"), 0x10000}}), Images());
}

TEST_F(FirmwareManagerTest, TraversingEntryNamesLandInsideTheFolder)
{
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m"), Entry("../../up.bin", "u"),
                      Entry("C:\\drive.bin", "d"), Entry("\\\\unc\\share\\u.bin", "n"), Entry("/abs.bin", "a"),
                      Entry("burn.cfg", Cfg("{\"name\":\"up.bin\",\"addr\":\"0x5000\"}"))}));
    EXPECT_EQ("u", ReadBytes(L".\\temp_image\\up.bin"));
    EXPECT_EQ("d", ReadBytes(L".\\temp_image\\drive.bin"));
    EXPECT_EQ("n", ReadBytes(L".\\temp_image\\unc\\share\\u.bin"));
    EXPECT_EQ("a", ReadBytes(L".\\temp_image\\abs.bin"));
    EXPECT_FALSE(IsPathExist(work / L"up.bin"));
    EXPECT_FALSE(IsPathExist(L"C:\\drive.bin"));
    EXPECT_EQ(P(L"up.bin"), Images().back().first);
}

TEST_F(FirmwareManagerTest, ASecondLoadReplacesTheWholeFolder)
{
    // What an earlier run left in the folder never applies to a new package.
    ASSERT_TRUE(testutil::MakeDirs(work / L"temp_image"));
    ASSERT_TRUE(WriteBytes(work / L"temp_image\\burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"0x30000\"}")));
    ASSERT_TRUE(WriteBytes(work / L"temp_image\\stale.bin", "old"));
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f1"), Entry("master.bin", "m1"), Entry("only-first.bin", "1"),
                      Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"0x20000\"}"))}));
    EXPECT_FALSE(IsPathExist(L".\\temp_image\\stale.bin"));
    EXPECT_EQ(0x20000, Images()[1].second);

    ASSERT_TRUE(Load({Entry("flashboot.bin", "f2"), Entry("master.bin", "m2")}));
    EXPECT_FALSE(IsPathExist(L".\\temp_image\\only-first.bin"));
    EXPECT_FALSE(IsPathExist(L".\\temp_image\\burn.cfg"));
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0}, {P(L"master.bin"), 0x10000}}), Images());
    EXPECT_EQ("m2", ReadBytes(L".\\temp_image\\master.bin"));

    // Moving to another folder removes the previous one.
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f3"), Entry("master.bin", "m3")}, UART_TEMP_IMAGE_DIR));
    EXPECT_FALSE(IsPathExist(L".\\temp_image"));
    EXPECT_EQ("m3", ReadBytes(L".\\uart_temp_image\\master.bin"));
}

// Every refused package leaves the previous load exactly as it was.
TEST_F(FirmwareManagerTest, RefusedPackagesKeepThePreviousLoad)
{
    const std::vector<Entry> good = {Entry("flashboot.bin", "f"), Entry("master.bin", "m"),
                                     Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"0x20000\"}"))};
    ASSERT_TRUE(Load(good));
    const List before = Images();

    typedef std::function<void(std::string*)> Patch;
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        Patch patch;
    };
    Entry encrypted("master.bin", "m");
    encrypted.flagBase = 1;
    Entry odd("flashboot.bin", "f");
    odd.method = 0;
    auto base = [](std::vector<Entry> more) {
        std::vector<Entry> e = {Entry("flashboot.bin", "F"), Entry("master.bin", "M")};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    };
    const Case cases[] = {
        {"zero entries", {}, nullptr},
        {"flashboot in other case", {Entry("FlashBoot.bin", "f"), Entry("master.bin", "m")}, nullptr},
        {"flashboot only in a folder", {Entry("fw/flashboot.bin", "f"), Entry("master.bin", "m")}, nullptr},
        {"no main image", {Entry("flashboot.bin", "f"), Entry("Korvel.bin", "k")}, nullptr},
        {"flashboot with method 12", {odd, Entry("master.bin", "m")},
         [](std::string* b) {
             Layout l = ReadLayout(*b);
             Put16(b, l.records[0].local + 8, 12);
             Put16(b, l.records[0].central + 10, 12);
         }},
        {"CRC-32 mismatch", base({Entry("extra.bin", std::string(64, 'e'))}),
         [](std::string* b) { Put32(b, ReadLayout(*b).records[2].central + 16, 0xDEADBEEF); Put32(b, ReadLayout(*b).records[2].local + 14, 0xDEADBEEF); }},
        {"encrypted entry", {Entry("flashboot.bin", "f"), encrypted}, nullptr},
        {"device name", base({Entry("aux.bin", "a")}), nullptr},
        {"device folder", base({Entry("sub/LPT1/x.bin", "a")}), nullptr},
        {"stream name", base({Entry("x.bin:ads", "a")}), nullptr},
        {"trailing dot", base({Entry("x.bin.", "a")}), nullptr},
        {"damaged later record", base({Entry("z.bin", "z")}),
         [](std::string* b) { (*b)[ReadLayout(*b).records[2].central + 1] = 'X'; }},
        {"burn.cfg not JSON", base({Entry("burn.cfg", "{ burn_items: oops")}), nullptr},
        {"addr out of range", base({Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"FFFFFFFF\"}"))}), nullptr},
        {"addr a number", base({Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":65536}"))}), nullptr},
        {"addr empty", base({Entry("burn.cfg", Cfg("{\"name\":\"x.bin\",\"addr\":\"\"}"))}), nullptr},
    };
    for (const Case& c : cases) {
        CString path = work / L"bad.zip";
        ASSERT_TRUE(WriteZip(path, c.entries)) << c.what;
        if (c.patch) {
            std::string bytes = ReadBytes(path);
            c.patch(&bytes);
            ASSERT_TRUE(WriteBytes(path, bytes));
        }
        fm.setPackagePath(L"bad.zip");
        EXPECT_FALSE(fm.loadPackage(USB_TEMP_IMAGE_DIR)) << c.what;
        EXPECT_TRUE(fm.isLoaded()) << c.what;
        EXPECT_EQ(before, Images()) << c.what;
        EXPECT_EQ("m", ReadBytes(L".\\temp_image\\master.bin")) << c.what;
        EXPECT_FALSE(IsPathExist(L".\\temp_image.new")) << c.what;
    }

    fm.setPackagePath(L"missing.zip");
    EXPECT_FALSE(fm.loadPackage(USB_TEMP_IMAGE_DIR));
    ASSERT_TRUE(WriteBytes(work / L"text.zip", "not an archive"));
    fm.setPackagePath(L"text.zip");
    EXPECT_FALSE(fm.loadPackage(USB_TEMP_IMAGE_DIR));
    EXPECT_EQ(before, Images());
}

// When the old folder cannot be moved aside (here its parking place is held by an open
// file), the load fails and keeps the previous folder and list.
TEST_F(FirmwareManagerTest, FolderThatCannotBeReplacedKeepsThePreviousLoad)
{
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f1"), Entry("master.bin", "m1")}));
    ASSERT_TRUE(testutil::MakeDirs(work / L"temp_image.old"));
    ASSERT_TRUE(WriteBytes(work / L"temp_image.old\\held.bin", "h"));
    HANDLE held = CreateFileW(work / L"temp_image.old\\held.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    bool loaded = Load({Entry("flashboot.bin", "f2"), Entry("master.bin", "m2"), Entry("new.bin", "n")});
    CloseHandle(held);
    EXPECT_FALSE(loaded);
    EXPECT_EQ("m1", ReadBytes(L".\\temp_image\\master.bin"));
    EXPECT_FALSE(IsPathExist(L".\\temp_image\\new.bin"));
    EXPECT_FALSE(IsPathExist(L".\\temp_image.new"));
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0}, {P(L"master.bin"), 0x10000}}), Images());
}

// The list is read through the ANSI code page; a folder that the code page cannot name
// must not make the package burn at the default addresses.
TEST_F(FirmwareManagerTest, UnreadableBurnCfgRefusesThePackage)
{
    if (GetACP() == CP_UTF8) GTEST_SKIP() << "every folder name fits this code page";
    const CString dir = work / L"\u0E01\\image\\";
    if (!testutil::MakeDirs(work / L"\u0E01")) GTEST_SKIP() << "the file system cannot name the folder";
    const std::vector<Entry> plain = {Entry("flashboot.bin", "f"), Entry("master.bin", "m")};
    std::vector<Entry> withCfg = plain;
    withCfg.push_back(Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"0x20000\"}")));
    ASSERT_TRUE(Load(plain, dir));
    const List before = Images();
    EXPECT_EQ(0x10000, before[1].second);
    EXPECT_FALSE(Load(withCfg, dir));
    EXPECT_EQ(before, Images());
}

TEST_F(FirmwareManagerTest, HundredEntryPackage)
{
    std::vector<Entry> entries = {Entry("flashboot.bin", "f"), Entry("korvel.bin", "k")};
    std::string items;
    for (int i = 0; i < 98; ++i) {
        entries.push_back(Entry("parts/p" + std::to_string(i) + ".bin", std::to_string(i)));
        if (i % 10 == 0) items += std::string(items.empty() ? "" : ",") + "{\"name\":\"parts/p" + std::to_string(i) + ".bin\",\"addr\":\"" + std::to_string(i + 100) + "\"}";
    }
    entries.push_back(Entry("burn.cfg", Cfg(items)));
    ASSERT_TRUE(Load(entries));
    List images = Images();
    ASSERT_EQ(12u, images.size());
    EXPECT_EQ(P(L"parts/p90.bin"), images.back().first);
    EXPECT_EQ(0x190, images.back().second);
    EXPECT_EQ("97", ReadBytes(L".\\temp_image\\parts\\p97.bin"));
}

}  // namespace
