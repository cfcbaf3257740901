// The firmware package manager: package check, unpacking and the burn list.
#include "firmwaremanager.h"

#include "fileutil.h"
#include "logcapture.h"
#include "testutil.h"
#include "zipfixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>

using namespace zipfixture;
using testutil::ReadBytes;
using testutil::WriteBytes;

namespace {

// One pair per burn item, path first and address second, in burn order. Being built from standard
// types, two lists compare with ==, so a single EXPECT_EQ checks paths, addresses, order and
// length together.
typedef std::vector<std::pair<std::wstring, long>> List;

// Turns the manager's items into a comparable List. The check on "used" runs for each item on each
// call, so every test that compares images also requires a fresh list to come out with zero there.
List Simplify(const std::vector<FirmwareManager::BurnItem>& items)
{
    List list;
    for (const FirmwareManager::BurnItem& item : items) {
        EXPECT_EQ(0, item.used);
        list.push_back({item.name.str(), item.addr});
    }
    return list;
}

// The items go in as raw text, without escaping or checking. That lets tests pass several objects
// joined by commas, an object lacking a key, or an empty string for an empty list.
std::string Cfg(const std::string& items)
{
    return "{\"burn_items\": [" + items + "]}";
}

// The manager works with relative paths such as ".\temp_image", so each test runs inside its own
// temporary folder. The checks can then use the same relative paths, and one test's folders cannot
// show up in another.
class FirmwareManagerTest : public ::testing::Test {
protected:
    FirmwareManagerTest() : cwd(work.path()) {}

    // Writes the entries to a new archive and loads it into the shared manager, returning what
    // loadPackage returned. The counter gives pkg1.zip, pkg2.zip and so on, so a second load in
    // one test comes from a different file. The path is set without its folder and resolves
    // through the current directory.
    bool Load(const std::vector<Entry>& entries, const CString& dir = USB_TEMP_IMAGE_DIR)
    {
        CString path;
        path.Format(L"pkg%d.zip", ++packages);
        EXPECT_TRUE(WriteZip(work / path, entries));
        fm.setPackagePath(path);
        return fm.loadPackage(dir);
    }
    List Images() const { return Simplify(fm.getBurnImages()); }

    // The order of these members matters. "cwd" is built from work.path(), so "work" has to exist
    // first. Destruction runs backwards: the manager goes first, then the old current directory
    // comes back, and the folder is deleted last, since Windows does not remove a directory that
    // is some process's current one.
    testutil::TempDir work;
    testutil::ScopedCurrentDir cwd;
    FirmwareManager fm;
    int packages = 0;
};

// The folder that the default "dir" of Load() unpacks into, spelled the way the manager reports
// it. Expected paths are plain concatenations, so a differing prefix or separator fails the
// comparison.
const wchar_t kDir[] = L".\\temp_image\\";

std::wstring P(const wchar_t* name)
{
    return std::wstring(kDir) + name;
}

// The getters have to give empty results before a load. Setting the package path only records it:
// "some.kvp" does not exist in the temporary folder, yet the path reads back unchanged.
TEST_F(FirmwareManagerTest, NothingBeforeTheFirstLoad)
{
    EXPECT_FALSE(fm.isLoaded());
    EXPECT_TRUE(fm.getBurnImages().empty());
    EXPECT_TRUE(fm.getBurnerImagePath().IsEmpty());
    fm.setPackagePath(L"some.kvp");
    EXPECT_EQ(CString(L"some.kvp"), fm.getPackagePath());
}

// The archive order (config first, flashboot near the end) is deliberately unlike the expected
// order, which shows that the built-in list decides the order. With both main images present
// master.bin takes 0x10000 and korvel.bin is left out; in the second package korvel.bin is alone
// and takes that same address.
TEST_F(FirmwareManagerTest, BuiltinOrderPrefersMasterOverKorvel)
{
    ASSERT_TRUE(Load({Entry("config.bin", "c"), Entry("korvel.bin", "k"), Entry("master.bin", "m"),
                      Entry("respak.bin", "r"), Entry("script.bin", "s"), Entry("flashboot.bin", "f"),
                      Entry("burner.img", "b")}));
    List expected = {{P(L"flashboot.bin"), 0x0},    {P(L"master.bin"), 0x10000},  {P(L"script.bin"), 0xF0000},
                     {P(L"respak.bin"), 0x100000}, {P(L"config.bin"), 0x7FF000}};
    EXPECT_EQ(expected, Images());
    // Asking again must give the same list: building it may not append to or use up what the load
    // stored.
    EXPECT_EQ(expected, Images());
    EXPECT_EQ("k", ReadBytes(L".\\temp_image\\korvel.bin"));  // unpacked, not burned
    EXPECT_EQ(CString(L".\\temp_image\\burner.img"), fm.getBurnerImagePath());

    // This package has no burner.img, so the path found by the first load has to be cleared rather
    // than carried over.
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("korvel.bin", "k")}));
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0x0}, {P(L"korvel.bin"), 0x10000}}), Images());
    EXPECT_TRUE(fm.getBurnerImagePath().IsEmpty());
}

// An item for a built-in image changes the address and keeps the place: config.bin stays third but
// moves from 0x7FF000 to 0x300000. Other items follow in the order of the list. korvel.bin counts
// as such an extra here because master.bin holds the main slot, and a second item for
// flashboot.bin becomes an additional burn at 0x2000. Addresses are hexadecimal with or without
// the prefix, so "1000" means 0x1000.
TEST_F(FirmwareManagerTest, BurnCfgMovesBuiltinsAndAddsExtraFiles)
{
    std::string cfg = Cfg(
        "{\"name\":\"korvel.bin\",\"addr\":\"0x200000\"},"
        "{\"name\":\"config.bin\",\"addr\":\"0x300000\"},"
        "{\"name\":\"flashboot.bin\",\"addr\":\"1000\"},"
        "{\"name\":\"flashboot.bin\",\"addr\":\"2000\"},"
        "{\"name\":\"sub/extra.bin\",\"addr\":\"0x400000\"},"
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

// The file check already matches names as the file system does; the built-in order must
// match them the same way, or the image would be burned twice.
TEST_F(FirmwareManagerTest, BuiltinImagesNamedInAnotherCaseAreMovedNotBurnedTwice)
{
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m"), Entry("config.bin", "c"),
                      Entry("sub/extra.bin", "x"),
                      Entry("burn.cfg", Cfg("{\"name\":\"FLASHBOOT.BIN\",\"addr\":\"0x1000\"},"
                                            "{\"name\":\"Config.Bin\",\"addr\":\"0x300000\"},"
                                            "{\"name\":\"SUB\\\\Extra.bin\",\"addr\":\"0x400000\"}"))}));
    // The built-in images keep their built-in spelling, while the extra file is reported as the
    // list wrote it, "SUB\Extra.bin", although the archive calls it "sub/extra.bin". The four
    // backslashes in the source become two in the JSON and one in the name.
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0x1000}, {P(L"master.bin"), 0x10000}, {P(L"config.bin"), 0x300000},
                    {P(L"SUB\\Extra.bin"), 0x400000}}),
              Images());
}

// A list of zero bytes is accepted and leaves the built-in addresses in place. That differs from a
// list with broken content, which refuses the package.
TEST_F(FirmwareManagerTest, EmptyBurnCfgMeansDefaults)
{
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m"), Entry("burn.cfg", "")}));
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0}, {P(L"master.bin"), 0x10000}}), Images());
}

// Parent steps, drive letters and leading separators are taken off, and what remains is placed
// below the folder: "../../up.bin" becomes "up.bin". For a network path the server and share names
// stay as ordinary subfolders. The burn list then finds the file under its cleaned name.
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
    // up.bin is no built-in image, so it comes after them and is the last item.
    EXPECT_EQ(P(L"up.bin"), Images().back().first);
}

TEST_F(FirmwareManagerTest, ASecondLoadReplacesTheWholeFolder)
{
    // What an earlier run left in the folder never applies to a new package.
    ASSERT_TRUE(testutil::MakeDirs(work / L"temp_image"));
    // The leftover list would put master.bin at 0x30000 and the package's own list says 0x20000,
    // so the address checked below tells which of the two was read.
    ASSERT_TRUE(WriteBytes(work / L"temp_image\\burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"0x30000\"}")));
    ASSERT_TRUE(WriteBytes(work / L"temp_image\\stale.bin", "old"));
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f1"), Entry("master.bin", "m1"), Entry("only-first.bin", "1"),
                      Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"0x20000\"}"))}));
    EXPECT_FALSE(IsPathExist(L".\\temp_image\\stale.bin"));
    // Index 1 is master.bin, since flashboot.bin comes first in the built-in order.
    EXPECT_EQ(0x20000, Images()[1].second);

    // This package has no list of its own. The list from the package before must vanish with its
    // folder, or master.bin would stay at 0x20000 instead of returning to 0x10000.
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
    // The moved address matters: if a refused package reset the list to its defaults, master.bin
    // would go back to 0x10000 and the comparison with "before" would fail.
    const std::vector<Entry> good = {Entry("flashboot.bin", "f"), Entry("master.bin", "m"),
                                     Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"0x20000\"}"))};
    ASSERT_TRUE(Load(good));
    const List before = Images();

    typedef std::function<void(std::string*)> Patch;
    // One refused package. "patch" damages the finished archive where the fixture cannot write the
    // fault itself, and is empty otherwise. "logged" stays null when the row gives no text,
    // because the missing initialiser sets the pointer to zero.
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        Patch patch;
        const char* logged;  // part of the log line that says why, when there is one
    };
    Entry encrypted("master.bin", "m");
    // Bit 0 of the general purpose flags marks a ZIP entry as encrypted.
    encrypted.flagBase = 1;
    Entry odd("flashboot.bin", "f");
    odd.method = 0;
    // Puts the two required images in front, so a row fails for its own extra entries and not for
    // a missing image. Their contents are capitals, "F" and "M", to differ from the loaded "f" and
    // "m". The extra entries start at index 2, hence records[2] in the patches and "entry 2" in
    // the log texts.
    auto base = [](std::vector<Entry> more) {
        std::vector<Entry> e = {Entry("flashboot.bin", "F"), Entry("master.bin", "M")};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    };
    // Each row must be refused for one reason. Log texts count entries from 0, as the archive
    // does, but burn list items from 1: the third entry is "entry 2", while the first item is
    // "item 1".
    const Case cases[] = {
        {"zero entries", {}, nullptr},
        {"flashboot in other case", {Entry("FlashBoot.bin", "f"), Entry("master.bin", "m")}, nullptr},
        {"flashboot only in a folder", {Entry("fw/flashboot.bin", "f"), Entry("master.bin", "m")}, nullptr},
        {"no main image", {Entry("flashboot.bin", "f"), Entry("Korvel.bin", "k")}, nullptr},
        {"flashboot with method 12", {odd, Entry("master.bin", "m")},
         [](std::string* b) {
             // The layout is read once and stays valid, because Put16 overwrites bytes in place.
             // The method stands at offset 8 of the local header and 10 of the central record;
             // both are changed so that the headers still agree and the method itself is the
             // reason for refusal.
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
        // an address below zero would reach the device as one near 4 GiB
        {"addr -1", base({Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"-1\"}"))}), nullptr,
         "item 1 (master.bin): its \"addr\" is not an address"},
        {"addr -80000000", base({Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"-80000000\"}"))}),
         nullptr, "its \"addr\" is not an address"},
        // the end record cut short: the core would read the missing bytes as zeros
        {"end record cut by 1", base({}), [](std::string* b) { b->resize(b->size() - 1); }},
        {"end record cut by 2", base({}), [](std::string* b) { b->resize(b->size() - 2); }},
        {"end record cut by 3", base({}), [](std::string* b) { b->resize(b->size() - 3); }},
        // folder entries follow the name rules of file entries, and must be created
        {"folder name with |", base({Folder("a|b/")}), nullptr, "entry 2 (a|b/) cannot be extracted"},
        {"folder name with \"", base({Folder("q\"x/")}), nullptr, "cannot be extracted"},
        {"folder name with a tab", base({Folder("tab\there/")}), nullptr, "cannot be extracted"},
        {"folder name with a control character", base({Folder("c\x01/")}), nullptr, "cannot be extracted"},
        {"folder inside a file", base({Entry("x.bin", "x"), Folder("x.bin/sub/")}), nullptr,
         "entry 3 (x.bin/sub/) cannot be extracted"},
        // two entries on one file: one image would silently replace the other
        {"same name twice", base({Entry("master.bin", "X")}), nullptr, "lands on a file that an earlier entry wrote"},
        {"names differing in case", base({Entry("MASTER.BIN", "X")}), nullptr, "entry 2 (MASTER.BIN) lands on"},
        {"folder entry over a file", base({Folder("master.bin/")}), nullptr, "lands on a file"},
        {"file entry over a folder entry", base({Folder("sub/"), Entry("SUB", "X")}), nullptr, "entry 3 (SUB) lands on"},
        {"names differing in separators", base({Entry("sub/x.bin", "1"), Entry("sub\\x.bin", "2")}), nullptr,
         "lands on a file"},
        {"a doubled separator", base({Entry("sub/x.bin", "1"), Entry("sub//x.bin", "2")}), nullptr, "lands on a file"},
        {"names differing in case in a folder", base({Entry("Sub/X.bin", "1"), Entry("sUB/x.BIN", "2")}), nullptr,
         "lands on a file"},
        // items that would ship devices without an image
        {"misspelt item", base({Entry("burn.cfg", Cfg("{\"name\":\"mastr.bin\",\"addr\":\"0x20000\"}"))}), nullptr,
         "burn.cfg item 1 (mastr.bin): the package holds no such file"},
        {"item outside the package", base({Entry("burn.cfg", Cfg("{\"name\":\"../outside.bin\",\"addr\":\"1\"}"))}),
         nullptr, "no such file"},
        {"item naming a folder",
         base({Folder("sub/"), Entry("sub/x.bin", "x"), Entry("burn.cfg", Cfg("{\"name\":\"sub\",\"addr\":\"1\"}"))}),
         nullptr, "item 1 (sub): the package holds no such file"},
        {"item without addr",
         base({Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"1\"},{\"name\":\"master.bin\"}"))}), nullptr,
         "burn.cfg: item 2 (master.bin): it has no \"addr\""},
        {"item without name", base({Entry("burn.cfg", Cfg("{\"addr\":\"0x20000\"}"))}), nullptr, "it has no \"name\""},
        // JSON that would parse, but larger than any real list
        {"burn.cfg over 1 MiB",
         base({Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"1\"}") + std::string(1024 * 1024, ' '))}),
         nullptr, "burn.cfg is too large"},
    };
    // The capture is cleared before each load, so a matching line from an earlier row cannot
    // satisfy a later one.
    testutil::LogCapture log;
    for (const Case& c : cases) {
        CString path = work / L"bad.zip";
        ASSERT_TRUE(WriteZip(path, c.entries)) << c.what;
        if (c.patch) {
            std::string bytes = ReadBytes(path);
            c.patch(&bytes);
            ASSERT_TRUE(WriteBytes(path, bytes));
        }
        fm.setPackagePath(L"bad.zip");
        log.Clear();
        EXPECT_FALSE(fm.loadPackage(USB_TEMP_IMAGE_DIR)) << c.what;
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << c.what;
        }
        EXPECT_TRUE(fm.isLoaded()) << c.what;
        // The list, the unpacked file and the absence of a staging folder are checked after each
        // row, so a row that disturbs the loaded state is named by its "what" text.
        EXPECT_EQ(before, Images()) << c.what;
        EXPECT_EQ("m", ReadBytes(L".\\temp_image\\master.bin")) << c.what;
        EXPECT_FALSE(IsPathExist(L".\\temp_image.new")) << c.what;
    }

    // A package that does not exist and a file that is no archive go through the same rule: the
    // load fails and the list stands.
    fm.setPackagePath(L"missing.zip");
    EXPECT_FALSE(fm.loadPackage(USB_TEMP_IMAGE_DIR));
    ASSERT_TRUE(WriteBytes(work / L"text.zip", "not an archive"));
    fm.setPackagePath(L"text.zip");
    EXPECT_FALSE(fm.loadPackage(USB_TEMP_IMAGE_DIR));
    EXPECT_EQ(before, Images());
}

// Renames that fail on cue: moving the staging folder in, moving the old folder back.
bool g_blockMoveIn = false;
// These switches are globals because CueMover is a free function with no fixture to reach. Each
// one affects later moves until it is reset.
bool g_blockMoveBack = false;
bool g_throwOnMove = false;

// Stands in for the manager's folder move. It judges by the source name alone: a source ending in
// ".new" is the staging folder going in, and one containing ".old" is the parked folder going
// back. Parking the current folder has neither in its source name, so it still works while both
// blocks are set. The throw is tested first and hits any move.
bool CueMover(const CString& from, const CString& to)
{
    if (g_throwOnMove) throw std::bad_alloc();
    if (g_blockMoveIn && from.Right(4) == L".new") return false;
    if (g_blockMoveBack && from.Find(L".old") >= 0) return false;
    return MoveFileW(from, to) != FALSE;
}

class FolderSwapTest : public FirmwareManagerTest {
protected:
    // The switches are reset both before and after each test. An ASSERT that fails leaves the test
    // body early, and a switch left on would make the next test fail too.
    FolderSwapTest() : FirmwareManagerTest() { g_blockMoveIn = g_blockMoveBack = g_throwOnMove = false; }
    ~FolderSwapTest() override { g_blockMoveIn = g_blockMoveBack = g_throwOnMove = false; }
    // Same steps as Load(), but on a manager given by the caller. It uses the same counter, under
    // another file name prefix.
    bool LoadWith(FirmwareManager& m, const std::vector<Entry>& entries)
    {
        CString path;
        path.Format(L"swap%d.zip", ++packages);
        EXPECT_TRUE(WriteZip(work / path, entries));
        m.setPackagePath(path);
        return m.loadPackage(USB_TEMP_IMAGE_DIR);
    }
    // Moves folders through CueMover, whereas the inherited "fm" is built without a mover
    // argument.
    FirmwareManager swapping{&CueMover};
};

// The new folder cannot be moved in, the old one goes back: the previous load stands.
TEST_F(FolderSwapTest, FailedMoveInKeepsThePreviousLoad)
{
    ASSERT_TRUE(LoadWith(swapping, {Entry("flashboot.bin", "f1"), Entry("master.bin", "m1")}));
    const List before = Simplify(swapping.getBurnImages());
    // Set after the first load, which needs working moves to create the state that must survive.
    g_blockMoveIn = true;
    EXPECT_FALSE(LoadWith(swapping, {Entry("flashboot.bin", "f2"), Entry("master.bin", "m2"), Entry("new.bin", "n")}));
    EXPECT_TRUE(swapping.isLoaded());
    EXPECT_EQ(before, Simplify(swapping.getBurnImages()));
    EXPECT_EQ("m1", ReadBytes(L".\\temp_image\\master.bin"));
    // new.bin exists in the refused package alone, so finding it would mean that the two folders
    // were mixed.
    EXPECT_FALSE(IsPathExist(L".\\temp_image\\new.bin"));
    EXPECT_FALSE(IsPathExist(L".\\temp_image.new"));
    EXPECT_FALSE(IsPathExist(L".\\temp_image.old"));
}

// Neither move works: the old folder is parked, so the manager reports nothing loaded
// instead of paths into a folder that is not there; later loads never delete the parked
// folder, only their own.
TEST_F(FolderSwapTest, DoubleFailureReportsNotLoadedAndNoLaterLoadDeletesTheParkedFolder)
{
    // burner.img is included so that the check for an empty burner path below has something to
    // clear.
    ASSERT_TRUE(LoadWith(swapping, {Entry("flashboot.bin", "f1"), Entry("master.bin", "m1"), Entry("burner.img", "b")}));
    g_blockMoveIn = g_blockMoveBack = true;
    testutil::LogCapture log;
    EXPECT_FALSE(LoadWith(swapping, {Entry("flashboot.bin", "f2"), Entry("master.bin", "m2")}));
    EXPECT_FALSE(swapping.isLoaded());
    EXPECT_TRUE(swapping.getBurnImages().empty());
    EXPECT_TRUE(swapping.getBurnerImagePath().IsEmpty());
    // The first package's files survive under the parked name, and the log has to mention that
    // name so that a user can find them.
    EXPECT_EQ("m1", ReadBytes(L".\\temp_image.old\\master.bin"));
    EXPECT_TRUE(log.Has("temp_image.old"));

    g_blockMoveIn = g_blockMoveBack = false;
    ASSERT_TRUE(LoadWith(swapping, {Entry("flashboot.bin", "f3"), Entry("master.bin", "m3")}));
    // The second load is the one that matters: it has to replace the folder of the third package
    // while ".old" is still occupied by the first one. It must park elsewhere and clean up its own
    // place, leaving "m1" untouched.
    ASSERT_TRUE(LoadWith(swapping, {Entry("flashboot.bin", "f4"), Entry("master.bin", "m4")}));
    EXPECT_EQ("m4", ReadBytes(L".\\temp_image\\master.bin"));
    EXPECT_EQ("m1", ReadBytes(L".\\temp_image.old\\master.bin"));
    EXPECT_FALSE(IsPathExist(L".\\temp_image.old2"));  // the loads' own parking places are gone
    EXPECT_FALSE(IsPathExist(L".\\temp_image.new"));
}

// Whatever throws inside a load, the load fails and leaves the previous one as it was.
TEST_F(FolderSwapTest, ExceptionDuringTheLoadFailsItAndKeepsThePreviousLoad)
{
    ASSERT_TRUE(LoadWith(swapping, {Entry("flashboot.bin", "f1"), Entry("master.bin", "m1")}));
    const List before = Simplify(swapping.getBurnImages());
    // The exception comes out of the first move, after unpacking. The load has to turn it into a
    // plain false, keep the list and remove the staging folder.
    g_throwOnMove = true;
    testutil::LogCapture log;
    EXPECT_FALSE(LoadWith(swapping, {Entry("flashboot.bin", "f2"), Entry("master.bin", "m2")}));
    EXPECT_TRUE(log.Has("not loaded"));
    EXPECT_TRUE(swapping.isLoaded());
    EXPECT_EQ(before, Simplify(swapping.getBurnImages()));
    EXPECT_EQ("m1", ReadBytes(L".\\temp_image\\master.bin"));
    EXPECT_FALSE(IsPathExist(L".\\temp_image.new"));
}

// A staging folder left over (here one that cannot be deleted) must not be extracted into.
TEST_F(FolderSwapTest, StagingFolderThatCannotBeClearedRefusesTheLoad)
{
    ASSERT_TRUE(LoadWith(swapping, {Entry("flashboot.bin", "f1"), Entry("master.bin", "m1")}));
    ASSERT_TRUE(testutil::MakeDirs(work / L"temp_image.new"));
    ASSERT_TRUE(WriteBytes(work / L"temp_image.new\\stale.bin", "s"));
    // Share mode 0 keeps others from opening or deleting the file while this handle is open, so
    // the staging folder cannot be emptied.
    HANDLE held = CreateFileW(work / L"temp_image.new\\stale.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    testutil::LogCapture log;
    // The list names stale.bin, which this package does not contain. If the load unpacked into the
    // leftover folder, the old file would satisfy the item and be burned.
    bool loaded = LoadWith(swapping, {Entry("flashboot.bin", "f2"), Entry("master.bin", "m2"),
                                      Entry("burn.cfg", Cfg("{\"name\":\"stale.bin\",\"addr\":\"1\"}"))});
    // Closed before the checks, so that the temporary folder can be deleted afterwards whatever
    // they find.
    CloseHandle(held);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(log.Has("cannot be cleared"));
    EXPECT_EQ("m1", ReadBytes(L".\\temp_image\\master.bin"));
    EXPECT_TRUE(swapping.isLoaded());
}

// An 8.3 alias names the same file as the long name it stands for.
TEST_F(FirmwareManagerTest, EntryOnAnotherEntrysShortNameIsRefused)
{
    const CString probe = work / L"probe";
    ASSERT_TRUE(testutil::MakeDirs(probe));
    ASSERT_TRUE(WriteBytes(probe + L"\\flashboot_image.bin", "x"));
    wchar_t shortPath[MAX_PATH];
    // The call returns 0 on failure and the needed size when the buffer is too small, so the next
    // line accepts only lengths between those. It then keeps the part after the last backslash,
    // which is the alias by itself.
    DWORD n = GetShortPathNameW(probe + L"\\flashboot_image.bin", shortPath, MAX_PATH);
    CString alias = n > 0 && n < MAX_PATH ? CString(shortPath).Mid(CString(shortPath).ReverseFind(L'\\') + 1) : CString();
    if (alias.IsEmpty() || alias.CompareNoCase(L"flashboot_image.bin") == 0)
        GTEST_SKIP() << "this file system gives no short names";

    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m")}));
    testutil::LogCapture log;
    // "flashboot" has nine letters, more than the eight of a short name, so flashboot.bin may own
    // the alias in place of flashboot_image.bin. Both are written before the alias entry, so it is
    // refused in either case.
    EXPECT_FALSE(Load({Entry("flashboot.bin", "F"), Entry("master.bin", "M"), Entry("flashboot_image.bin", "1"),
                       Entry(CStringA(alias).str(), "2")}));
    EXPECT_TRUE(log.Has("lands on a file that an earlier entry wrote"));
    EXPECT_EQ("m", ReadBytes(L".\\temp_image\\master.bin"));
}

// Over the cap, "burn.cfg" is refused before it is read, and nothing stays open or behind.
TEST_F(FirmwareManagerTest, OversizedBurnCfgLeavesNoHandleOpenAndNoStagingFolder)
{
    ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m")}));
    std::string cfg = Cfg("{\"name\":\"master.bin\",\"addr\":\"1\"}");
    // Spaces after the closing brace keep the JSON valid, so the size alone, one byte over the
    // cap, is the reason for refusal.
    cfg.resize(FirmwareManager::MAX_BURN_CFG_BYTES + 1, ' ');
    DWORD handlesBefore = 0, handlesAfter = 0;
    BOOL counted = GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
    EXPECT_FALSE(Load({Entry("flashboot.bin", "F"), Entry("master.bin", "M"), Entry("burn.cfg", cfg)}));
    // The counts are compared only when both calls succeeded. An extra handle after the failed
    // load would mean that a file was left open.
    if (counted && GetProcessHandleCount(GetCurrentProcess(), &handlesAfter) && handlesBefore > 0) {
        EXPECT_EQ(handlesBefore, handlesAfter);
    }
    EXPECT_FALSE(IsPathExist(L".\\temp_image.new"));
    EXPECT_EQ("m", ReadBytes(L".\\temp_image\\master.bin"));

    // At the cap itself the list is read.
    cfg.resize(FirmwareManager::MAX_BURN_CFG_BYTES);
    ASSERT_TRUE(Load({Entry("flashboot.bin", "F"), Entry("master.bin", "M"), Entry("burn.cfg", cfg)}));
    // The address "1" from the list took effect, which shows that the file at the cap was really
    // parsed and not replaced by the defaults.
    EXPECT_EQ((List{{P(L"flashboot.bin"), 0}, {P(L"master.bin"), 1}}), Images());
}

// A package written on Chinese Windows: the entry name in GBK without the UTF-8 flag, and a
// "burn.cfg" saved in the ANSI code page; a UTF-8 "burn.cfg" names the same file.
TEST_F(FirmwareManagerTest, GbkEntryNamesMatchBurnCfgInTheAnsiCodePageOrUtf8)
{
    if (GetOEMCP() != 936 || GetACP() != 936) GTEST_SKIP() << "needs the code pages 936 of Chinese Windows";
    const std::string gbk = "\xB9\xCC\xBC\xFE.bin";              // 固件.bin
    // The same two characters as above in UTF-8. In both literals the dot ends the last hex
    // escape, which would otherwise swallow any hex digits after it.
    const std::string utf8 = "\xE5\x9B\xBA\xE4\xBB\xB6.bin";
    const std::wstring wide = L"\u56FA\u4EF6.bin";
    // The archive entry keeps its GBK name in both rounds and the list changes its encoding, so
    // both spellings must lead to the same wide file name.
    for (const std::string& cfgName : {gbk, utf8}) {
        ASSERT_TRUE(Load({Entry("flashboot.bin", "f"), Entry("master.bin", "m"), Entry(gbk, "image"),
                          Entry("burn.cfg", Cfg("{\"name\":\"" + cfgName + "\",\"addr\":\"0x300000\"}"))}));
        EXPECT_EQ("image", ReadBytes(CString(L".\\temp_image\\") + wide.c_str()));
        EXPECT_EQ((List{{P(L"flashboot.bin"), 0}, {P(L"master.bin"), 0x10000}, {P(wide.c_str()), 0x300000}}), Images());
    }
}

// The list is read through the ANSI code page; a folder that the code page cannot name
// must not make the package burn at the default addresses.
TEST_F(FirmwareManagerTest, UnreadableBurnCfgRefusesThePackage)
{
    if (GetACP() == CP_UTF8) GTEST_SKIP() << "every folder name fits this code page";
    const CString dir = work / L"\u0E01\\image\\";
    // Only the parent folder is made here; the load itself has to create "image" below it.
    if (!testutil::MakeDirs(work / L"\u0E01")) GTEST_SKIP() << "the file system cannot name the folder";
    const std::vector<Entry> plain = {Entry("flashboot.bin", "f"), Entry("master.bin", "m")};
    std::vector<Entry> withCfg = plain;
    withCfg.push_back(Entry("burn.cfg", Cfg("{\"name\":\"master.bin\",\"addr\":\"0x20000\"}")));
    // The package without a list loads into this folder, which shows that the folder itself is
    // usable and that reading the list is what fails next.
    ASSERT_TRUE(Load(plain, dir));
    const List before = Images();
    EXPECT_EQ(0x10000, before[1].second);
    EXPECT_FALSE(Load(withCfg, dir));
    EXPECT_EQ(before, Images());
}

// A folder of many files with a list naming every tenth part. The indexes 0, 10 and so on up to 90
// give ten items, and with flashboot.bin and korvel.bin the result has 12 images.
TEST_F(FirmwareManagerTest, HundredEntryPackage)
{
    std::vector<Entry> entries = {Entry("flashboot.bin", "f"), Entry("korvel.bin", "k")};
    std::string items;
    for (int i = 0; i < 98; ++i) {
        entries.push_back(Entry("parts/p" + std::to_string(i) + ".bin", std::to_string(i)));
        // The address text is i + 100 in decimal digits, but it is read as hexadecimal: for i = 90
        // the text is "190" and the address 0x190.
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
