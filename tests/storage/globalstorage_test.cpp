// GlobalStorage: the "global_storage" bytes, loading damaged and busy files, replacing
// the file as a whole, and the burn count.
#include "globalstorage.h"

#include "logutil.h"
#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using testutil::ReadBytes;
using testutil::WriteBytes;

namespace {

// Stored low byte first, this is the 04 F0 7F 00 that ends the default file.
const UINT kDefault = 0x7FF004;

// The length is passed because the literals contain zero bytes, where a plain conversion to
// std::string would stop.
std::string Bytes(const char* text, size_t n) { return std::string(text, n); }

// Gives the characters as they lie in memory, two bytes each and without a terminator, to compare
// with file contents.
std::string Utf16(const CString& s)
{
    return std::string(reinterpret_cast<const char*>(s.GetString()), s.GetLength() * 2u);
}

class StorageTest : public ::testing::Test {
protected:
    bool FileExists() { return GetFileAttributesW(GLOBAL_STORAGE_FILE) != INVALID_FILE_ATTRIBUTES; }
    // What a store holds after loading these bytes from a fresh start.
    int LoadFrom(GlobalStorage& store, const std::string& bytes)
    {
        EXPECT_TRUE(WriteBytes(GLOBAL_STORAGE_FILE, bytes));
        return store.Load();
    }

    // The order matters: cwd is built from dir, and since members are destroyed in reverse, it
    // ends before the temporary folder does.
    testutil::TempDir dir;
    testutil::ScopedCurrentDir cwd{dir.path()};
    testutil::LogCapture log;
};

}  // namespace

TEST_F(StorageTest, MissingFileGivesTheDefaultsAndTheirEightBytes)
{
    GlobalStorage store;
    EXPECT_EQ(store.Load(), 1);
    EXPECT_EQ(store.GetSnPath(), L"");
    EXPECT_EQ(store.GetSnAddress(), kDefault);
    EXPECT_EQ(store.GetBurnCount(), 0);
    EXPECT_FALSE(store.GetSnFile()->isLoaded());
    EXPECT_EQ(store.Save(), 1);
    // FF FE FF marks a UTF-16 CString in MFC's archive format, 00 is its length, and the last four
    // bytes are the address.
    EXPECT_EQ(ReadBytes(GLOBAL_STORAGE_FILE), Bytes("\xFF\xFE\xFF\x00\x04\xF0\x7F\x00", 8));
    EXPECT_EQ(GetFileAttributesW(L"global_storage.tmp"), INVALID_FILE_ATTRIBUTES);
}

// MFC stores a length below 255 in one byte; from 255 on, an FF is followed by a 16-bit length. So
// 254 gives FE and 255 gives FF FF 00, while the third path has 17 characters, hence 11. Each case
// is checked against the raw bytes and then loaded into a second store.
TEST_F(StorageTest, SavedBytesAtTheLengthBoundaryAndBackAgain)
{
    struct Case {
        CString path;
        UINT address;
        std::string prefix;
    } cases[] = {
        {CString(L'p', 254), 0x12345678, Bytes("\xFF\xFE\xFF\xFE", 4)},
        {CString(L'p', 255), 0, Bytes("\xFF\xFE\xFF\xFF\xFF\x00", 6)},
        {CString(L"D:\\\x6D4B\x8BD5\\sn list.csv"), 0xFFFFFFFF, Bytes("\xFF\xFE\xFF\x11", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.GetLength());
        GlobalStorage store;
        store.SetSnPath(c.path);
        store.SetSnAddress(c.address);
        ASSERT_EQ(store.Save(), 1);
        std::string address(reinterpret_cast<const char*>(&c.address), 4);
        EXPECT_EQ(ReadBytes(GLOBAL_STORAGE_FILE), c.prefix + Utf16(c.path) + address);

        GlobalStorage loaded;
        EXPECT_EQ(loaded.Load(), 1);
        EXPECT_EQ(loaded.GetSnPath(), c.path);
        EXPECT_EQ(loaded.GetSnAddress(), c.address);
        EXPECT_TRUE(FileExists());
    }
}

TEST_F(StorageTest, ReadsEightBitPathsAndIgnoresBytesAfterTheAddress)
{
    GlobalStorage store;
    // Without the FF FE FF mark the first byte is the length of an 8-bit string: 1 + 5 characters
    // + 4 address bytes, then 4 bytes of tail that must not matter.
    EXPECT_EQ(LoadFrom(store, Bytes("\x05" "C:\\sn" "\x10\x00\x00\x00" "tail", 14)), 1);
    EXPECT_EQ(store.GetSnPath(), L"C:\\sn");
    EXPECT_EQ(store.GetSnAddress(), 0x10u);
}

// A field counts only when it is complete. In the second case the path "ab" is whole and replaces
// "old", but the address lacks a byte and keeps its default; in the others the path itself cannot
// be read, so "old" stays. Each load must return 0 and delete the file.
TEST_F(StorageTest, DamagedFileIsDeletedAndOnlyWholeFieldsAreTaken)
{
    struct Case {
        const char* what;
        std::string bytes;
        const wchar_t* path;   // what the store holds afterwards
    } cases[] = {
        {"empty", "", L"old"},
        {"ends inside the address", Bytes("\xFF\xFE\xFF\x02" "a\0b\0" "\x04\xF0\x7F", 11), L"ab"},
        {"length beyond the file", Bytes("\xFF\xFE\xFF\x40" "a\0b\0" "\x04\xF0\x7F\x00", 12), L"old"},
        {"huge 32-bit length", Bytes("\xFF\xFE\xFF\xFF\xFF\xFF\xFE\xFF\xFF\x7F" "a\0", 12), L"old"},
        {"huge 64-bit length", Bytes("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 15), L"old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GlobalStorage store;
        store.SetSnPath(L"old");
        EXPECT_EQ(LoadFrom(store, c.bytes), 0);
        EXPECT_FALSE(FileExists());
        EXPECT_EQ(store.GetSnPath(), c.path);
        EXPECT_EQ(store.GetSnAddress(), kDefault);
    }
}

// The good file has 6 + 510 + 4 = 520 bytes. Each shorter prefix must be refused, while a flipped
// byte may go either way, since a changed address is still a valid address. That makes 520 cuts
// and 1560 flips.
TEST_F(StorageTest, CorruptionSweepEitherLoadsOrFallsBackAfterDeleting)
{
    const CString path(L'q', 255);
    GlobalStorage original;
    original.SetSnPath(path);
    original.SetSnAddress(0x00ABCDEF);
    ASSERT_EQ(original.Save(), 1);
    const std::string good = ReadBytes(GLOBAL_STORAGE_FILE);
    const size_t addressAt = good.size() - 4;

    std::vector<std::pair<std::string, bool>> damaged;   // bytes, must they be refused
    for (size_t n = 0; n < good.size(); ++n) damaged.emplace_back(good.substr(0, n), true);
    for (size_t i = 0; i < good.size(); ++i) {
        for (unsigned char mask : {0x01, 0x80, 0xFF}) {
            std::string b = good;
            b[i] = static_cast<char>(b[i] ^ mask);
            damaged.emplace_back(b, false);
        }
    }
    for (const std::pair<std::string, bool>& d : damaged) {
        GlobalStorage store;
        int result = LoadFrom(store, d.first);
        SCOPED_TRACE(testing::Message() << "size " << d.first.size() << " result " << result);
        if (result == 1) {
            EXPECT_FALSE(d.second);
            EXPECT_TRUE(FileExists());
            // With the bytes before the address intact, damage can lie only in the address, so the
            // path must come back unchanged.
            if (d.first.size() == good.size() && d.first.compare(0, addressAt, good, 0, addressAt) == 0) {
                EXPECT_EQ(store.GetSnPath(), path);
            }
        } else {
            EXPECT_FALSE(FileExists());
            EXPECT_EQ(store.GetSnAddress(), kDefault);
            // A refused file leaves the path empty or whole, never partial: cuts at 516 to 519
            // bytes fall after the path and keep it.
            EXPECT_TRUE(store.GetSnPath().IsEmpty() || store.GetSnPath() == path);
        }
    }
}

// Share mode 0 makes any other open fail. Load must then report 0 without deleting the file,
// unlike for a damaged one, and leave the values alone; 0x1000 is used because a fall back to the
// default would show. Loading again after the handle is closed proves the file intact.
TEST_F(StorageTest, BusyFileIsKeptAndTheValuesStay)
{
    GlobalStorage saved;
    saved.SetSnPath(L"C:\\list.csv");
    ASSERT_EQ(saved.Save(), 1);
    HANDLE h = CreateFileW(GLOBAL_STORAGE_FILE, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    GlobalStorage store;
    store.SetSnAddress(0x1000);
    EXPECT_EQ(store.Load(), 0);
    CloseHandle(h);
    EXPECT_TRUE(FileExists());
    EXPECT_EQ(store.GetSnPath(), L"");
    EXPECT_EQ(store.GetSnAddress(), 0x1000u);
    EXPECT_EQ(store.Load(), 1);
    EXPECT_EQ(store.GetSnPath(), L"C:\\list.csv");
}

TEST_F(StorageTest, FailedSaveLeavesTheOldFileWholeAndThrowsNothing)
{
    GlobalStorage store;
    ASSERT_EQ(store.Save(), 1);
    const std::string before = ReadBytes(GLOBAL_STORAGE_FILE);
    store.SetSnPath(L"C:\\new.csv");

    // the new file cannot be created
    ASSERT_TRUE(CreateDirectoryW(L"global_storage.tmp", nullptr));
    // Counted just before the save, so the comparison shows that this failure was logged.
    size_t logged = log.Lines().size();
    EXPECT_EQ(store.Save(), 0);
    EXPECT_GT(log.Lines().size(), logged);
    EXPECT_EQ(ReadBytes(GLOBAL_STORAGE_FILE), before);
    ASSERT_TRUE(RemoveDirectoryW(L"global_storage.tmp"));

    // the old file cannot be replaced: nothing of the new one is left behind
    HANDLE h = CreateFileW(GLOBAL_STORAGE_FILE, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The handle shares reading but not deletion, so the new file can be written but cannot take
    // the old one's place.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(store.Save(), 0);
    CloseHandle(h);
    EXPECT_EQ(ReadBytes(GLOBAL_STORAGE_FILE), before);
    EXPECT_EQ(GetFileAttributesW(L"global_storage.tmp"), INVALID_FILE_ATTRIBUTES);

    // With nothing in the way the same store saves, which shows that it kept the new path through
    // both failures.
    EXPECT_EQ(store.Save(), 1);
    GlobalStorage loaded;
    EXPECT_EQ(loaded.Load(), 1);
    EXPECT_EQ(loaded.GetSnPath(), L"C:\\new.csv");
}

TEST(StorageCountTest, ConcurrentIncrementsEachSeeTheirOwnValue)
{
    GlobalStorage store;
    const int kThreads = 8, kEach = 500;
    // Sized before the threads start, so each thread appends to its own vector and needs no lock.
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(store.IncBurnCount());
        });
    for (std::thread& t : threads) t.join();
    std::set<int> all;
    for (const std::vector<int>& s : seen) all.insert(s.begin(), s.end());
    // The set drops duplicates, so two threads seeing the same count would leave fewer than 8 *
    // 500 = 4000 values.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(store.GetBurnCount(), kThreads * kEach);
}

TEST(StorageInstanceTest, OneRegisteredProcessWideStore)
{
    GlobalStorage* store = GlobalStorage::Instance();
    EXPECT_EQ(store, GlobalStorage::Instance());
    EXPECT_EQ(store->GetSnFile(), GlobalStorage::Instance()->GetSnFile());
    // Holds only while no other test in this process changes the shared store; the tests above use
    // local ones.
    EXPECT_EQ(store->GetSnAddress(), kDefault);
    // FromName finds a class by its registered name, and the schema number 1 comes from MFC's
    // serial macros, so this pins the class's registration as serializable.
    const CRuntimeClass* cls = CRuntimeClass::FromName("GlobalStorage");
    ASSERT_EQ(cls, store->GetRuntimeClass());
    EXPECT_EQ(cls->m_wSchema, 1u);
    EXPECT_TRUE(store->IsKindOf(RUNTIME_CLASS(CObject)));
}
