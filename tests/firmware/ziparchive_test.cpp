// The ZIP reading layer: entry descriptions, extraction and its failures.
#include "ziparchive.h"

#include "testutil.h"
#include "zipfixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zipfixture;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

namespace {

// Tests build an archive with Make(), may change its bytes with Bytes() and Rewrite(), and then
// call Open(), which points extraction at the "out" folder. Changes belong before Open(), so that
// the reader sees the final bytes from the start.
class ZipArchiveTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves this helper but not the test that called it. The test goes on and
    // meets the problem again when it checks the archive handle. The same holds for Rewrite().
    void Make(const std::vector<Entry>& entries) { ASSERT_TRUE(WriteZip(zipPath(), entries)); }
    CString zipPath() const { return dir / L"t.zip"; }
    // Ends in a backslash, so a file name can be appended directly. The folder is not created
    // here; extraction has to make it.
    CString base() const { return dir / L"out\\"; }
    std::string Bytes() const { return ReadBytes(zipPath()); }
    void Rewrite(const std::string& bytes) { ASSERT_TRUE(WriteBytes(zipPath(), bytes)); }

    // Opens the archive, sets the base folder and remembers the handle for TearDown(). Returns
    // null when the archive is refused, and nothing is remembered then, so callers assert on the
    // result.
    UnzipArchive* Open()
    {
        UnzipArchive* a = ZipOpenArchive(zipPath(), nullptr);
        if (a) {
            ZipSetBaseDir(a, base());
            opened.push_back(a);
        }
        return a;
    }
    // Runs even when an ASSERT ended the test early, and before "dir" is destroyed, so the archive
    // file is no longer open when its folder is deleted. Archives opened directly with
    // ZipOpenArchive are not in this list and are closed by their test.
    void TearDown() override
    {
        for (UnzipArchive* a : opened) ZipCloseArchive(a);
    }
    static DWORD Attr(const CString& path) { return GetFileAttributesW(path); }

    TempDir dir;
    std::vector<UnzipArchive*> opened;
};

TEST_F(ZipArchiveTest, OpenRefusesMissingAndNonZipFilesAndNullHandleIsFaulty)
{
    EXPECT_EQ(nullptr, ZipOpenArchive(dir / L"missing.zip", nullptr));
    // 4096 bytes of "x" hold no end record anywhere, so the size alone must not make the file
    // pass.
    ASSERT_TRUE(WriteBytes(zipPath(), std::string(4096, 'x')));
    EXPECT_EQ(nullptr, ZipOpenArchive(zipPath(), nullptr));

    ZipEntryInfo info;
    // Each function has to report a null handle as an argument error instead of using it.
    EXPECT_EQ(ZR_ARGS, ZipGetEntry(nullptr, -1, &info));
    EXPECT_EQ(ZR_ARGS, ZipSetBaseDir(nullptr, L"x"));
    EXPECT_EQ(ZR_ARGS, ZipExtractEntry(nullptr, 0, L"x"));
    EXPECT_EQ(ZR_ARGS, ZipCloseArchive(nullptr));
}

// The core reads bytes missing at the end of the file as zeros: an end record or comment
// cut short must not open as if it were whole.
TEST_F(ZipArchiveTest, OpenRefusesAnEndRecordOrCommentCutShort)
{
    Make({Entry("a.bin", "aaa"), Entry("b.bin", "bbbb")});
    const std::string whole = Bytes();
    std::string commented = whole;
    // Offset 20 of the end record is the comment length, and "comment" has 7 letters. The length
    // has to match the appended bytes for this archive to count as whole.
    Put16(&commented, ReadLayout(whole).eocd + 20, 7);
    commented += "comment";
    // The fixed end record is 22 bytes: the directory offset at 16 to 19 and the comment length at
    // 20 and 21. In a small archive without a comment the last three bytes are zero already, so
    // filling the gap with zeros gives the original values. Just the file length reveals the cut.
    // In the last case the record is complete but still promises 7 bytes.
    const struct {
        const char* what;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"whole", whole, true},
        {"whole, with its comment", commented, true},
        {"cut by 1 (comment length)", whole.substr(0, whole.size() - 1), false},
        {"cut by 2 (comment length)", whole.substr(0, whole.size() - 2), false},
        {"cut by 3 (top byte of the directory offset)", whole.substr(0, whole.size() - 3), false},
        {"comment cut by 1", commented.substr(0, commented.size() - 1), false},
        {"comment cut to none", commented.substr(0, commented.size() - 7), false},
    };
    for (const auto& c : cases) {
        Rewrite(c.bytes);
        // Opened without the fixture's Open(), and closed in the same round, so that the next
        // round can rewrite the same file.
        UnzipArchive* a = ZipOpenArchive(zipPath(), nullptr);
        EXPECT_EQ(c.opens, a != nullptr) << c.what;
        if (a) {
            ZipEntryInfo info;
            EXPECT_EQ(ZR_OK, ZipGetEntry(a, -1, &info)) << c.what;
            // Index -1 asks for the archive as a whole, and info.index then holds the number of
            // entries.
            EXPECT_EQ(2, info.index) << c.what;
            ZipCloseArchive(a);
        }
    }
}

TEST_F(ZipArchiveTest, CountsEntriesAndRefusesIndexesOutOfRange)
{
    Make({Entry("a.bin", "aaa"), Entry("b.bin", "bbbb")});
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, -1, &info));
    EXPECT_EQ(2, info.index);
    // The fields that describe a single entry come back empty for index -1, so nothing
    // uninitialised is left in "info".
    EXPECT_STREQ(L"", info.name);
    EXPECT_EQ(0u, info.attr);
    EXPECT_EQ(0, info.unc_size);
    // With two entries the valid indexes are 0 and 1. The special index -1 is accepted for
    // descriptions but not for extraction.
    EXPECT_EQ(ZR_ARGS, ZipGetEntry(a, 2, &info));
    EXPECT_EQ(ZR_ARGS, ZipGetEntry(a, -2, &info));
    EXPECT_EQ(ZR_ARGS, ZipExtractEntry(a, -1, L"x"));

    // Backwards and repeated requests give the same records as the first pass.
    ZipEntryInfo first, again;
    // The order 1, 0, 1, 1 makes the reader go backwards and then ask for the same record twice,
    // which a reader that only steps forwards would get wrong.
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 1, &first));
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 0, &info));
    EXPECT_STREQ(L"a.bin", info.name);
    EXPECT_EQ(3, info.unc_size);
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 1, &again));
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 1, &info));
    // memcmp covers the whole structure, including the space behind the end of the name. The
    // variables start uninitialised, so these checks need every byte to be written the same way on
    // each request.
    EXPECT_EQ(0, memcmp(&first, &again, sizeof(first)));
    EXPECT_EQ(0, memcmp(&first, &info, sizeof(first)));
    EXPECT_EQ(1, first.index);
    EXPECT_STREQ(L"b.bin", first.name);
}

TEST_F(ZipArchiveTest, EmptyArchiveHasNoEntries)
{
    // An archive with just an end record is valid. It opens with a count of 0, and index 0 is
    // already out of range.
    Make({});
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, -1, &info));
    EXPECT_EQ(0, info.index);
    EXPECT_EQ(ZR_ARGS, ZipGetEntry(a, 0, &info));
}

TEST_F(ZipArchiveTest, AttributesFollowTheHostSystem)
{
    // The high byte of "madeBy" is the host system and decides how "external" is read. For DOS the
    // low byte holds the Windows attributes as they are, so 0x21 stays 0x21. For Unix the high 16
    // bits are the file mode: 0x81A4 has the owner's write bit 0x80 and gives 0x20, while 0x8124
    // lacks it and gains the read-only bit, 0x21. A folder mode adds 0x10, which makes 0x30.
    struct Case {
        const char* name;
        unsigned long madeBy, external;
        DWORD attr;
    } cases[] = {
        {"dos.bin", 0x0014, 0x21, 0x21},
        {"ntfs.bin", 0x0A14, 0x81A40000, 0x20},       // host 10 is read the Unix way too
        {"unixrw.bin", 0x0314, 0x81A40000, 0x20},     // -rw-r--r--
        {"unixro.bin", 0x0314, 0x81240000, 0x21},     // -r--r--r--
        {"unixdir/", 0x0314, 0x41ED0000, 0x30},       // drwxr-xr-x
        {"hidden.bin", 0x0B14, 0x26, 0x26},           // host 11 (NTFS): DOS bits
    };
    std::vector<Entry> entries;
    for (const Case& c : cases) {
        // A name ending in a slash is a folder entry and carries no data.
        Entry e(c.name, c.name[strlen(c.name) - 1] == '/' ? "" : "data");
        e.versionMadeBy = c.madeBy;
        e.externalFa = c.external;
        entries.push_back(e);
    }
    Make(entries);
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        ZipEntryInfo info;
        ASSERT_EQ(ZR_OK, ZipGetEntry(a, i, &info)) << cases[i].name;
        EXPECT_EQ(cases[i].attr, info.attr) << cases[i].name;
    }
    ASSERT_EQ(ZR_OK, ZipExtractEntry(a, 0, L"dos.bin"));
    // 0x21 is read-only plus archive, so the described attributes must also be set on the
    // extracted file.
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE), Attr(base() + L"dos.bin"));
}

TEST_F(ZipArchiveTest, TimesComeFromTheDosDateOrTheExtendedTimestamp)
{
    const LONG kUnix = 1700000000;
    // FILETIME counts steps of 100 nanoseconds since 1601. The seconds are multiplied by
    // 10,000,000, and the distance between 1601 and 1970 is added, giving 133444736000000000.
    const ULONGLONG kExpected = 1700000000ULL * 10000000ULL + 116444736000000000ULL;
    // An extended timestamp block: the tag "UT", a 16-bit size of 5, and a flag byte whose bit 0
    // says that a modification time follows. The explicit length 5 is needed because the text
    // contains a zero byte, at which the plain constructor would stop.
    std::string ut("UT\x05\x00\x01", 5);
    ut.append(reinterpret_cast<const char*>(&kUnix), 4);
    Entry dosOnly("dos.bin", "x");
    Entry stamped("ut.bin", "x");
    stamped.localExtra = ut;
    Entry skipped("skip.bin", "x");  // another block of 300 data bytes comes first
    // The size bytes 2C 01 mean 0x012C, or 300. A reader that used only the low byte would skip 44
    // bytes and land among the "U" filler instead of on the next block.
    skipped.localExtra = std::string("\x99\x99\x2C\x01", 4) + std::string(300, 'U') + ut;
    Make({dosOnly, stamped, skipped});
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);

    ZipEntryInfo info;
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 0, &info));
    FILETIME local;
    SYSTEMTIME st;
    // A DOS date is local time without a zone, so the FILETIME is turned back to local time before
    // its parts are compared. DOS seconds come in steps of two, which is why an even value such as
    // 16 can be compared exactly.
    ASSERT_TRUE(FileTimeToLocalFileTime(&info.mtime, &local));
    ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
    EXPECT_EQ(2026, st.wYear);
    EXPECT_EQ(6, st.wMonth);
    EXPECT_EQ(15, st.wDay);
    EXPECT_EQ(10, st.wHour);
    EXPECT_EQ(30, st.wMinute);
    EXPECT_EQ(16, st.wSecond);
    // A DOS date is the only time this entry has, so it fills all three fields.
    EXPECT_EQ(0, memcmp(&info.mtime, &info.atime, sizeof(FILETIME)));
    EXPECT_EQ(0, memcmp(&info.mtime, &info.ctime, sizeof(FILETIME)));
    const FILETIME dosTime = info.mtime;

    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(ZR_OK, ZipGetEntry(a, i, &info));
        ULONGLONG m = (static_cast<ULONGLONG>(info.mtime.dwHighDateTime) << 32) | info.mtime.dwLowDateTime;
        EXPECT_EQ(kExpected, m) << i;
        // The block carries just a modification time. The access and creation times must therefore
        // still come from the DOS date, equal to those of the first entry.
        EXPECT_EQ(0, memcmp(&dosTime, &info.atime, sizeof(FILETIME))) << i;
        EXPECT_EQ(0, memcmp(&dosTime, &info.ctime, sizeof(FILETIME))) << i;
    }

    // The times reach the extracted file.
    ASSERT_EQ(ZR_OK, ZipExtractEntry(a, 1, L"ut.bin"));
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(base() + L"ut.bin", GetFileExInfoStandard, &data));
    ULONGLONG written = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
    // The modification time that was described must be the one on disk, so it has to be set after
    // the data is written, since writing updates it.
    EXPECT_EQ(kExpected, written);
}

TEST_F(ZipArchiveTest, ExtractsFilesAndFoldersBelowTheBase)
{
    std::string big = Noise(100000, 7);  // spans several copy buffers
    Entry stored("sub/deeper/stored.bin", "plain bytes");
    stored.method = 0;
    // "fw/" has a folder entry but "sub/deeper" has none, so extraction has to create missing
    // parent folders by itself. One entry is deflated, one stored and one empty.
    Make({Folder("fw/"), Entry("sub/deeper/big.bin", big), stored, Entry("empty.bin")});
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ZR_OK, ZipGetEntry(a, i, &info));
        ASSERT_EQ(ZR_OK, ZipExtractEntry(a, i, info.name)) << i;
    }
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), Attr(base() + L"fw") & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(big, ReadBytes(base() + L"sub\\deeper\\big.bin"));
    EXPECT_EQ("plain bytes", ReadBytes(base() + L"sub\\deeper\\stored.bin"));
    // An empty entry has no content to compare, so the check is that the file exists at all.
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, Attr(base() + L"empty.bin"));

    // A second extraction overwrites; a target name of our own choice is honoured.
    ASSERT_TRUE(WriteBytes(base() + L"sub\\deeper\\big.bin", "old"));
    ASSERT_EQ(ZR_OK, ZipExtractEntry(a, 1, L"sub/deeper/big.bin"));
    EXPECT_EQ(big, ReadBytes(base() + L"sub\\deeper\\big.bin"));
    // The index selects the data and the last argument selects the place, so the data of
    // "stored.bin" lands under another name.
    ASSERT_EQ(ZR_OK, ZipExtractEntry(a, 2, L"renamed.bin"));
    EXPECT_EQ("plain bytes", ReadBytes(base() + L"renamed.bin"));
}

TEST_F(ZipArchiveTest, HundredEntries)
{
    std::vector<Entry> entries;
    // The content i * i ties each file to its index. For i = 9 the entry is "d2/f9" with the
    // content "81", so mixed-up records would show.
    for (int i = 0; i < 100; ++i) entries.push_back(Entry("d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i * i)));
    Make(entries);
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, -1, &info));
    ASSERT_EQ(100, info.index);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ZR_OK, ZipGetEntry(a, i, &info));
        ASSERT_EQ(ZR_OK, ZipExtractEntry(a, i, info.name));
    }
    // Every ninth file is sampled, which visits folders in changing order. GetString() passes the
    // raw pointer that a variable argument list needs.
    for (int i = 0; i < 100; i += 9) {
        CString path;
        path.Format(L"%sd%d\\f%d", base().GetString(), i % 7, i);
        EXPECT_EQ(std::to_string(i * i), ReadBytes(path)) << i;
    }
}

// Target names that must neither leave the base folder nor reach a device or stream.
TEST_F(ZipArchiveTest, TargetNamesAreCleanedAndUnsafeOnesRefused)
{
    // One harmless entry is enough, since the target name is passed separately and the entry's own
    // name plays no part here.
    Make({Entry("payload.bin", "p")});
    const CString outside = dir / L"escaped.bin";
    // A parent step removes the folder before it and stops at the base, so "a/../../escaped.bin"
    // ends as "escaped.bin". Drive letters and leading separators are dropped, while a host and
    // share stay as folders. Names that would be empty afterwards, such as "a/..", are refused,
    // and so are device names with any extension, stream names and names ending in a dot or space.
    struct Case {
        const wchar_t* target;
        ZipResult result;
        const wchar_t* landsAt;  // below the base, when extracted
    } cases[] = {
        {L"..\\escaped.bin", ZR_OK, L"escaped.bin"},
        {L"../escaped.bin", ZR_OK, L"escaped.bin"},
        {L"a/../../escaped.bin", ZR_OK, L"escaped.bin"},
        {L"\\escaped.bin", ZR_OK, L"escaped.bin"},
        {L"C:\\escaped.bin", ZR_OK, L"escaped.bin"},
        {L"\\\\host\\share\\escaped.bin", ZR_OK, L"host\\share\\escaped.bin"},
        {L"CON", ZR_NOFILE, nullptr},
        {L"sub\\nul.txt", ZR_NOFILE, nullptr},
        {L"COM1.bin", ZR_NOFILE, nullptr},
        {L"lpt2", ZR_NOFILE, nullptr},
        {L"payload.bin:hidden", ZR_NOFILE, nullptr},
        {L"trailing.", ZR_NOFILE, nullptr},
        {L"trailing ", ZR_NOFILE, nullptr},
        {L"a/..", ZR_NOFILE, nullptr},
        {L"x/../..", ZR_NOFILE, nullptr},
        {L"folder/", ZR_NOFILE, nullptr},
    };
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    for (const Case& c : cases) {
        // Several rows land on the same "escaped.bin", so the output folder is removed first;
        // otherwise a file from an earlier row could satisfy this one. RemoveTree gets the path
        // without its trailing backslash.
        testutil::RemoveTree(base().Left(base().GetLength() - 1));
        EXPECT_EQ(c.result, ZipExtractEntry(a, 0, c.target)) << c.target;
        if (c.landsAt) {
            EXPECT_EQ("p", ReadBytes(base() + c.landsAt)) << c.target;
        }
        // This is the place directly above the base that "..\escaped.bin" would reach if the
        // parent step were followed.
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attr(outside)) << c.target;
    }
}

// A folder entry follows the rules of a file entry: a name that Windows cannot create,
// or a folder that cannot be made, fails the entry instead of leaving the folder out.
TEST_F(ZipArchiveTest, FolderEntriesThatCannotBeCreatedFail)
{
    // The order matters: plain.bin is extracted first, so it already exists as a file when two
    // later entries try to use it as a folder.
    Make({Entry("plain.bin", "p"), Folder("a|b/"), Folder("q\"x/"), Folder("tab\there/"), Folder("ctl\x01/"),
          Folder("plain.bin/sub/"), Entry("plain.bin/in.bin", "i"), Folder("good/"), Entry("a|b/x.bin", "x")});
    const struct {
        const wchar_t* name;
        ZipResult result;
    } expected[] = {
        {L"plain.bin", ZR_OK},         {L"a|b/", ZR_NOFILE},  {L"q\"x/", ZR_NOFILE},
        {L"tab\there/", ZR_NOFILE},    {L"ctl\x01/", ZR_NOFILE},
        {L"plain.bin/sub/", ZR_NOFILE},  // its parent is a file
        {L"plain.bin/in.bin", ZR_NOFILE}, {L"good/", ZR_OK}, {L"a|b/x.bin", ZR_NOFILE},
    };
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(ZR_OK, ZipGetEntry(a, i, &info)) << i;
        // The names come back unchanged, slash included. Describing a bad name works, and it is
        // the extraction that refuses it.
        ASSERT_EQ(std::wstring(expected[i].name), info.name) << i;
        EXPECT_EQ(expected[i].result, ZipExtractEntry(a, i, info.name)) << i;
    }
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), Attr(base() + L"good") & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ("p", ReadBytes(base() + L"plain.bin"));

    // Missing levels are created on the way, here both "x" and "y". A file on the path makes the
    // call fail, and so does a base that is itself a file, even with nothing to create below it.
    EXPECT_TRUE(ZipEnsureDirectory(base(), L"x/y/"));
    EXPECT_FALSE(ZipEnsureDirectory(base(), L"plain.bin/z"));
    EXPECT_FALSE(ZipEnsureDirectory(base() + L"plain.bin\\", L""));
}

TEST_F(ZipArchiveTest, EmptyBaseFolderExtractsNothing)
{
    Make({Folder("fw/"), Entry("a.bin", "a")});
    // With the current directory set to the temporary folder, a name used without a base would
    // land in "dir", which is where the last two checks look.
    testutil::ScopedCurrentDir cwd(dir.path());
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    // Open() had set a valid base before. The empty one is reported as an error, and the
    // extractions afterwards fail too, so the earlier base is no longer in effect.
    EXPECT_EQ(ZR_ARGS, ZipSetBaseDir(a, L""));
    EXPECT_EQ(ZR_NOFILE, ZipExtractEntry(a, 0, L"fw/"));
    EXPECT_EQ(ZR_NOFILE, ZipExtractEntry(a, 1, L"a.bin"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attr(dir / L"fw"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attr(dir / L"a.bin"));
}

TEST_F(ZipArchiveTest, DamagedDataFailsAndLeavesNoFile)
{
    Entry stored("stored.bin", "0123456789abcdef");
    stored.method = 0;
    Make({stored, Entry("deflated.bin", Noise(5000, 3)), Entry("good.bin", "good")});
    std::string bytes = Bytes();
    Layout layout = ReadLayout(bytes);
    ASSERT_EQ(3u, layout.records.size());
    // The entry is stored, so one flipped bit changes neither the size nor the structure, and just
    // the checksum can notice it.
    bytes[layout.records[0].data + 4] ^= 0x01;    // same size, wrong CRC-32
    bytes[layout.records[1].data + 100] ^= 0x55;  // inflates to garbage or fails
    Rewrite(bytes);

    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ZR_OK, ZipGetEntry(a, i, &info));
        EXPECT_EQ(ZR_FLATE, ZipExtractEntry(a, i, info.name)) << i;
        // Some data may have been written before the damage was noticed, so the unfinished file
        // has to be removed.
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attr(base() + info.name)) << i;
    }
    // A failed entry must not spoil the archive handle: the next entry still extracts.
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 2, &info));
    EXPECT_EQ(ZR_OK, ZipExtractEntry(a, 2, info.name));
}

TEST_F(ZipArchiveTest, DataEndingEarlyFailsAndLeavesNoFile)
{
    Entry stored("short.bin", std::string(3000, 's'));
    stored.method = 0;
    Make({stored});
    std::string bytes = Bytes();
    Layout layout = ReadLayout(bytes);
    // Both headers claim more data than there is.
    Put32(&bytes, layout.records[0].local + 22, 5000);
    // Offsets 22 in the local header and 24 in the central record hold the uncompressed size.
    // Changing both keeps the headers in agreement. The compressed size stays 3000, so the data
    // ends 2000 bytes before the claimed 5000.
    Put32(&bytes, layout.records[0].central + 24, 5000);
    Rewrite(bytes);
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 0, &info));
    EXPECT_EQ(ZR_FLATE, ZipExtractEntry(a, 0, info.name));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attr(base() + L"short.bin"));
}

TEST_F(ZipArchiveTest, EncryptedEntryIsRefusedWithoutCreatingAFile)
{
    Entry secret("secret.bin", "would be ciphertext");
    // The flag is enough for the refusal. Describing the entry still succeeds, extraction reports
    // ZR_PASSWORD before a file is made, and the next entry is unaffected.
    secret.flagBase = 1;
    Make({secret, Entry("plain.bin", "plain")});
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 0, &info));
    EXPECT_EQ(ZR_PASSWORD, ZipExtractEntry(a, 0, info.name));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attr(base() + L"secret.bin"));
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 1, &info));
    EXPECT_EQ(ZR_OK, ZipExtractEntry(a, 1, info.name));
    EXPECT_EQ("plain", ReadBytes(base() + L"plain.bin"));
}

TEST_F(ZipArchiveTest, MethodsOtherThanStoredAndDeflatedCannotBeDescribed)
{
    std::vector<Entry> entries;
    for (const char* name : {"m1.bin", "m12.bin", "m14.bin", "m99.bin", "ok.bin"}) {
        Entry e(name, "data");
        e.method = 0;
        entries.push_back(e);
    }
    Make(entries);
    std::string bytes = Bytes();
    Layout layout = ReadLayout(bytes);
    const unsigned methods[] = {1, 12, 14, 99};
    // The method is changed in both headers, so that a disagreement between them cannot be the
    // cause of the error. The fifth entry keeps its method.
    for (int i = 0; i < 4; ++i) {
        Put16(&bytes, layout.records[i].local + 8, methods[i]);
        Put16(&bytes, layout.records[i].central + 10, methods[i]);
    }
    Rewrite(bytes);
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ZR_CORRUPT, ZipGetEntry(a, i, &info)) << methods[i];
        // After a failure the name must be empty, so that a caller reusing "info" does not see the
        // previous entry's name.
        EXPECT_STREQ(L"", info.name);
        EXPECT_EQ(ZR_CORRUPT, ZipExtractEntry(a, i, L"target.bin")) << methods[i];
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, Attr(base() + L"target.bin"));
    EXPECT_EQ(ZR_OK, ZipGetEntry(a, 4, &info));
}

TEST_F(ZipArchiveTest, LocalHeaderMustMatchTheCentralRecord)
{
    Make({Entry("aaaa.bin", "1"), Entry("bbbb.bin", "2"), Entry("cccc.bin", "3")});
    std::string bytes = Bytes();
    Layout layout = ReadLayout(bytes);
    // The fixed part of a central record is 46 bytes long, so offset 46 is the first letter of the
    // name.
    bytes[layout.records[0].central + 46] = 'x';       // name differs from the local one
    Put32(&bytes, layout.records[1].local + 14, 1234);  // CRC-32 differs
    Rewrite(bytes);
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    EXPECT_EQ(ZR_CORRUPT, ZipGetEntry(a, 0, &info));
    EXPECT_EQ(ZR_CORRUPT, ZipGetEntry(a, 1, &info));
    // A mismatch is confined to its own entry, since the central directory itself can still be
    // walked.
    EXPECT_EQ(ZR_OK, ZipGetEntry(a, 2, &info));
}

TEST_F(ZipArchiveTest, DamagedCentralDirectoryStopsTheWalkWithoutHanging)
{
    Make({Entry("e0.bin", "0"), Entry("e1.bin", "1"), Entry("e2.bin", "2"), Entry("e3.bin", "3")});
    std::string bytes = Bytes();
    Layout layout = ReadLayout(bytes);
    // Records have no fixed length, so each one is found from the one before it. Once the third is
    // unreadable the fourth cannot be located either, although its bytes are intact.
    bytes[layout.records[2].central] = 'Q';  // signature of the third record
    Rewrite(bytes);
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    // The second round starts again at index 0 after the walk has failed, which checks that the
    // failure does not stick to the entries before the damage.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            ZipResult expected = i < 2 ? ZR_OK : ZR_CORRUPT;
            EXPECT_EQ(expected, ZipGetEntry(a, i, &info)) << i;
            EXPECT_EQ(expected, ZipExtractEntry(a, i, L"out.bin")) << i;
        }
    }
}

TEST_F(ZipArchiveTest, ClaimedEntryCountBeyondTheFileIsBounded)
{
    Make({Entry("only.bin", "1")});
    std::string bytes = Bytes();
    Layout layout = ReadLayout(bytes);
    // Offsets 8 and 10 of the end record both hold the entry count, for this disk and in total.
    // They are set alike, to 65535.
    Put16(&bytes, layout.eocd + 8, 0xFFFF);
    Put16(&bytes, layout.eocd + 10, 0xFFFF);
    Rewrite(bytes);
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, -1, &info));
    int count = info.index;
    // A central record takes at least 46 bytes, so the file size limits how many can exist: 120
    // bytes could hold no more than 2.
    EXPECT_LE(count, static_cast<int>(bytes.size() / 46));
    EXPECT_EQ(ZR_OK, ZipGetEntry(a, 0, &info));
    // Indexes within the accepted count but without a real record must each fail. If the count is
    // 1, the loop has nothing to check.
    for (int i = 1; i < count; ++i) EXPECT_EQ(ZR_CORRUPT, ZipGetEntry(a, i, &info)) << i;
}

}  // namespace

namespace {

// Names carry the UTF-8 flag, or are valid UTF-8 anyway, or come from a Windows tool in
// the OEM code page (GBK here); a flagged name that is not UTF-8 is damaged.
TEST_F(ZipArchiveTest, EntryNamesAreUtf8WhenFlaggedOrValidAndOemOtherwise)
{
    const char kUtf8[] = "\xE5\x9B\xBA\xE4\xBB\xB6.bin";  // 固件.bin
    const char kGbk[] = "\xB9\xCC\xBC\xFE.bin";           // the same name in GBK
    Entry flagged(kUtf8, "a");
    // Bit 11 of the general purpose flags, 0x800, declares the name to be UTF-8.
    flagged.flagBase = 0x800;
    Entry unflagged(std::string("u_") + kUtf8, "b");
    // The byte B9 cannot begin a UTF-8 character, so this name fails as UTF-8 and falls back to
    // the OEM code page. With the flag set, as in the next entry, there is no such fallback and
    // the entry is reported as corrupt.
    Entry oem(std::string("g_") + kGbk, "c");
    Entry badFlag(std::string("x_") + kGbk, "d");
    badFlag.flagBase = 0x800;
    Make({flagged, unflagged, oem, badFlag});
    UnzipArchive* a = Open();
    ASSERT_NE(nullptr, a);
    ZipEntryInfo info;
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 0, &info));
    EXPECT_EQ(std::wstring(L"\u56FA\u4EF6.bin"), info.name);
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 1, &info));
    EXPECT_EQ(std::wstring(L"u_\u56FA\u4EF6.bin"), info.name);
    EXPECT_EQ(ZR_CORRUPT, ZipGetEntry(a, 3, &info));

    // The checks that do not depend on the code page come first, so they run on every system
    // before the test may be skipped.
    if (GetOEMCP() != 936) GTEST_SKIP() << "the GBK name needs the OEM code page 936";
    ASSERT_EQ(ZR_OK, ZipGetEntry(a, 2, &info));
    EXPECT_EQ(std::wstring(L"g_\u56FA\u4EF6.bin"), info.name);
    ASSERT_EQ(ZR_OK, ZipExtractEntry(a, 2, info.name));
    EXPECT_EQ("c", ReadBytes(base() + L"g_\u56FA\u4EF6.bin"));
}

}  // namespace
