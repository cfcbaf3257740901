// SerialNumFile: reading the CSV list, the hand-out order, the in-place rewrite and its
// refusals, and failures of the file underneath.
#include "serialnumfile.h"

#include "logutil.h"
#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <string>
#include <vector>

using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
using Record = SerialNumFile::SnRecord;

namespace {

class SnListTest : public ::testing::Test {
protected:
    bool Load(SerialNumFile& list, const std::string& bytes)
    {
        EXPECT_TRUE(WriteBytes(path, bytes));
        return list.load(path);
    }
    // Every SN handed out until the list runs dry, in order.
    static std::vector<std::string> DrainSns(SerialNumFile& list)
    {
        std::vector<std::string> sns;
        while (Record* r = list.reserve()) sns.push_back(r->sn);
        return sns;
    }

    TempDir dir;
    CString path = dir / L"sn.csv";
    testutil::LogCapture log;
};

}  // namespace

TEST_F(SnListTest, ReadsEveryRecordWithExactPositionsAndHandsOutOnlyStateZero)
{
    const std::string file =
        "SN,state\r\n"            // a title row: a record that is never free
        "SN001,0\r\n"
        "SN002,1\r\n"
        "\r\n"
        "SN003, 0\r\n"            // a blank before the 0: not free
        "SN\x1A" "004,1\r\n"      // Ctrl-Z is a byte like any other
        "\r\n"
        " SN005,0\r\n"            // blanks in the SN are kept
        ",0\r\n"                  // an empty SN is handed out like any other
        "SN006,2\r\n"
        "SN007,0";                // the last line needs no line end
    SerialNumFile list;
    ASSERT_TRUE(Load(list, file));
    EXPECT_TRUE(list.isLoaded());

    const char* expected[] = {"SN001", " SN005", "", "SN007"};
    const std::string lines[] = {"SN001,0", " SN005,0", ",0", "SN007,0"};
    for (int i = 0; i < 4; ++i) {
        Record* r = list.reserve();
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(r->sn, expected[i]);
        EXPECT_EQ(r->state, "0");
        EXPECT_EQ(r->reserved, 1);
        // the position is the offset of the record's own line in the file
        EXPECT_EQ(file.compare(static_cast<size_t>(r->pos), lines[i].size(), lines[i]), 0) << r->pos;
        EXPECT_TRUE(r->pos == 0 || file[static_cast<size_t>(r->pos) - 1] == '\n');
    }
    EXPECT_EQ(list.reserve(), nullptr);
}

TEST_F(SnListTest, FilesWithoutFreeRecordsLoad)
{
    const std::string cases[] = {"", "\xEF\xBB\xBF", "\r\n\r\n", "SN,state\r\n", "A,1\r\nB,used"};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        SerialNumFile list;
        EXPECT_TRUE(Load(list, bytes));
        EXPECT_TRUE(list.isLoaded());
        EXPECT_EQ(list.reserve(), nullptr);
    }
}

TEST_F(SnListTest, MalformedFileAfterAGoodOneLeavesNothingToHandOut)
{
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no comma", "A,0\r\nB0\r\n"},
        {"second comma in the state", "A,0\r\nB,0,1\r\n"},
        {"bare LF", "A,0\r\nB,0\nC,0\r\n"},
        {"bare LF on an empty line", "A,0\r\n\nB,0\r\n"},
        {"bare LF at the end", "A,0\r\nB,0\n"},
        {"CR without LF", "A,0\rB,1\r\n"},
        {"CR at the very end", "A,0\r\nB,0\r"},
    };
    const CString bad = dir / L"bad.csv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialNumFile list;
        ASSERT_TRUE(Load(list, "OLD1,0\r\nOLD2,0\r\n"));
        Record* held = list.reserve();
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(WriteBytes(bad, c.bytes));
        EXPECT_FALSE(list.load(bad));
        EXPECT_FALSE(list.isLoaded());
        EXPECT_EQ(list.reserve(), nullptr);
        // the record held from before still reads, but can no longer mark anything
        EXPECT_EQ(held->sn, "OLD1");
        EXPECT_FALSE(list.markUsed(held));
        EXPECT_EQ(ReadBytes(path), "OLD1,0\r\nOLD2,0\r\n");
        EXPECT_EQ(ReadBytes(bad), c.bytes);
    }
    SerialNumFile list;
    EXPECT_FALSE(list.load(dir / L"missing.csv"));
    EXPECT_FALSE(list.isLoaded());
    EXPECT_TRUE(log.Has("missing.csv not loaded"));
}

TEST_F(SnListTest, MarkUsedRewritesExactlyItsOwnLine)
{
    const std::string file = "SN,state\r\nA1,0\r\n\r\nA2,0\r\nA3,1\r\nA4,0";
    SerialNumFile list;
    ASSERT_TRUE(Load(list, file));
    Record* a1 = list.reserve();
    Record* a2 = list.reserve();
    Record* a4 = list.reserve();
    ASSERT_TRUE(a1 && a2 && a4);
    EXPECT_EQ(a4->sn, "A4");

    EXPECT_TRUE(list.markUsed(a2));
    EXPECT_EQ(ReadBytes(path), "SN,state\r\nA1,0\r\n\r\nA2,1\r\nA3,1\r\nA4,0");
    EXPECT_EQ(a2->state, "1");
    EXPECT_EQ(a2->reserved, 0);
    // the last line gains the line end it lacked
    EXPECT_TRUE(list.markUsed(a4));
    EXPECT_EQ(ReadBytes(path), "SN,state\r\nA1,0\r\n\r\nA2,1\r\nA3,1\r\nA4,1\r\n");

    // a used record is neither marked again nor handed out after a release
    EXPECT_FALSE(list.markUsed(a2));
    list.release(a2);
    list.release(a1);
    EXPECT_EQ(DrainSns(list), std::vector<std::string>{"A1"});

    // a fresh load (after this one lets go of the file) hands out only the free line
    ASSERT_TRUE(list.load(path));
    EXPECT_EQ(DrainSns(list), std::vector<std::string>{"A1"});
}

TEST_F(SnListTest, ByteOrderMarkIsSkippedAndPositionsCountIt)
{
    SerialNumFile list;
    ASSERT_TRUE(Load(list, "\xEF\xBB\xBF" "B1,0\r\nB2,0\r\n"));
    Record* b1 = list.reserve();
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b1->sn, "B1");
    EXPECT_EQ(b1->pos, 3);
    EXPECT_TRUE(list.markUsed(b1));
    EXPECT_EQ(ReadBytes(path), "\xEF\xBB\xBF" "B1,1\r\nB2,0\r\n");
}

TEST_F(SnListTest, ReleasedRecordsComeBackInFileOrderBeforeLaterOnes)
{
    SerialNumFile list;
    ASSERT_TRUE(Load(list, "A,0\r\nB,0\r\nC,1\r\nD,0\r\nE,0\r\nF,0\r\n"));
    Record* a = list.reserve();
    Record* b = list.reserve();
    Record* d = list.reserve();
    ASSERT_TRUE(a && b && d);
    list.release(d);
    list.release(b);
    list.release(b);              // a second return changes nothing
    list.release(nullptr);
    EXPECT_EQ(list.reserve(), b);
    EXPECT_EQ(list.reserve(), d);
    EXPECT_TRUE(list.markUsed(a));
    list.release(a);              // used: stays out
    EXPECT_EQ(DrainSns(list), (std::vector<std::string>{"E", "F"}));
}

TEST_F(SnListTest, ReloadKeepsHeldRecordsAwayFromTheNewList)
{
    SerialNumFile list;
    ASSERT_TRUE(Load(list, "A,0\r\nB,0\r\n"));
    Record* oldA = list.reserve();
    ASSERT_NE(oldA, nullptr);
    // the same file again: the old record has the same position as the new one
    ASSERT_TRUE(list.load(path));
    EXPECT_FALSE(list.markUsed(oldA));
    list.release(oldA);
    EXPECT_EQ(ReadBytes(path), "A,0\r\nB,0\r\n");
    EXPECT_TRUE(log.Has("earlier list"));
    EXPECT_EQ(DrainSns(list), (std::vector<std::string>{"A", "B"}));
}

TEST_F(SnListTest, OtherProgramsMayReadTheLoadedListButNotWriteIt)
{
    SerialNumFile list;
    ASSERT_TRUE(Load(list, "A,0\r\n"));
    EXPECT_EQ(ReadBytes(path), "A,0\r\n");
    EXPECT_FALSE(WriteBytes(path, "X,0\r\n"));
    CString other = dir / L"other.csv";
    ASSERT_TRUE(WriteBytes(other, "B,0\r\n"));
    ASSERT_TRUE(list.load(other));
    EXPECT_TRUE(WriteBytes(path, "X,0\r\n"));   // released with the load of another list
}

TEST_F(SnListTest, OpensPathsOutsideTheAnsiCodePage)
{
    CString odd = dir / L"\xD55C\xAE00_sn.csv";   // Hangul: in neither 936 nor 1252
    // Wine maps names to the host's locale, which may not hold the name at all
    if (!WriteBytes(odd, "K1,0\r\n")) GTEST_SKIP() << "the file system cannot hold this name here";
    SerialNumFile list;
    ASSERT_TRUE(list.load(odd));
    Record* r = list.reserve();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(list.markUsed(r));
    EXPECT_EQ(ReadBytes(odd), "K1,1\r\n");
}

// A list file that fails on cue, and lets a test change bytes behind the list's back.
namespace {

struct Faults {
    bool seek = false, write = false, flush = false;
    CFile* file = nullptr;
} g_faults;

class FaultyFile : public CFile {
public:
    ULONGLONG Seek(LONGLONG offset, UINT from) override
    {
        if (g_faults.seek) throw CFileException(CFileException::badSeek, ERROR_SEEK);
        return CFile::Seek(offset, from);
    }
    void Write(const void* buffer, UINT count) override
    {
        if (g_faults.write) throw CFileException(CFileException::diskFull, ERROR_DISK_FULL);
        CFile::Write(buffer, count);
    }
    void Flush() override
    {
        if (g_faults.flush) throw CFileException(CFileException::hardIO, ERROR_CRC);
        CFile::Flush();
    }
};

std::unique_ptr<CFile> OpenFaulty(const CString& path, LONG* osError)
{
    std::unique_ptr<CFile> file(new FaultyFile);
    CFileException error;
    if (!file->Open(path, CFile::modeReadWrite | CFile::shareDenyWrite, &error)) {
        *osError = error.m_lOsError;
        return nullptr;
    }
    g_faults.file = file.get();
    return file;
}

class SnListFaultTest : public SnListTest {
protected:
    void SetUp() override
    {
        SnListTest::SetUp();
        g_faults = Faults();
    }
    void TearDown() override
    {
        g_faults = Faults();
        SnListTest::TearDown();
    }
};

}  // namespace

TEST_F(SnListFaultTest, FailedRewriteIsReportedAndTheRecordNeverHandedOutAgain)
{
    struct Case {
        const char* what;
        bool Faults::*fault;
        const char* logged;
    } cases[] = {
        {"seek", &Faults::seek, "error 25"},
        {"write", &Faults::write, "error 112"},
        {"flush", &Faults::flush, "error 23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        SerialNumFile list(&OpenFaulty);
        ASSERT_TRUE(Load(list, "A,0\r\nB,0\r\nC,0\r\n"));
        Record* a = list.reserve();
        ASSERT_NE(a, nullptr);
        g_faults.*c.fault = true;
        EXPECT_FALSE(list.markUsed(a));
        g_faults.*c.fault = false;
        EXPECT_TRUE(log.Has("SN \"A\" not marked used"));
        EXPECT_TRUE(log.Has(c.logged));
        EXPECT_EQ(a->state, "0");          // not "used" while the file may say free
        if (c.fault != &Faults::flush) {
            EXPECT_EQ(ReadBytes(path), "A,0\r\nB,0\r\nC,0\r\n");
        }
        EXPECT_FALSE(list.markUsed(a));    // no second attempt over an uncertain line
        list.release(a);
        Record* b = list.reserve();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->sn, "B");
        EXPECT_TRUE(list.markUsed(b));
        EXPECT_EQ(DrainSns(list), std::vector<std::string>{"C"});
    }
}

TEST_F(SnListFaultTest, WritesNothingWhenTheRecordsLineIsNotThere)
{
    SerialNumFile list(&OpenFaulty);
    ASSERT_TRUE(Load(list, "A,0\r\nB,0\r\nC,0"));
    Record* a = list.reserve();
    Record* b = list.reserve();
    Record* c = list.reserve();
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(b->sn, "B");
    // B's bytes now belong to a longer line, and C's line has lost its state
    const std::string changed = "A,0\r\nBB,0\r\nC,";
    g_faults.file->SetLength(0);
    g_faults.file->Write(changed.data(), static_cast<UINT>(changed.size()));
    EXPECT_FALSE(list.markUsed(b));
    EXPECT_FALSE(list.markUsed(c));
    EXPECT_EQ(ReadBytes(path), changed);
    EXPECT_TRUE(log.Has("does not hold its free line at offset 5"));
    EXPECT_EQ(b->state, "0");
    EXPECT_TRUE(list.markUsed(a));             // its own line is still there
    EXPECT_EQ(ReadBytes(path), "A,1\r\nBB,0\r\nC,");
}

TEST(SnRecordTest, ParseAndLine)
{
    Record r;
    EXPECT_TRUE(r.parse(" X 1 , 0"));
    EXPECT_EQ(r.sn, " X 1 ");
    EXPECT_EQ(r.state, " 0");
    EXPECT_EQ(r.toLine(), " X 1 , 0\n");
    EXPECT_FALSE(Record().parse("no comma"));
    EXPECT_FALSE(Record().parse("a,b,c"));
}

namespace {

// The process's committed memory, for the growth across many imports.
SIZE_T CommittedBytes()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PagefileUsage;
}

// Each import used to keep every earlier list for the life of the process; a 32-bit
// process then ran out of memory after enough imports, and burns went on without SNs.
TEST_F(SnListTest, ImportsKeepNoEarlierListWithoutReservedRecords)
{
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes += "SN" + std::to_string(100000 + i) + ",0\r\n";
    ASSERT_TRUE(WriteBytes(path, bytes));
    SerialNumFile list;
    ASSERT_TRUE(list.load(path));
    list.release(list.reserve());  // handed out and returned: nothing held
    const SIZE_T before = CommittedBytes();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(list.load(path)) << i;
    const SIZE_T after = CommittedBytes();
    EXPECT_EQ(0u, list.earlierListsKept());
    // 1000 kept lists of 10,000 records would be hundreds of megabytes
    if (before && after) {
        EXPECT_LT(after, before + 64u * 1024 * 1024) << before << " -> " << after;
    }
    EXPECT_EQ("SN100000", list.reserve()->sn);
}

// A list whose records are still handed out stays, readable, until the last one comes
// back, by release or by markUsed (which cannot write an earlier list's file).
TEST_F(SnListTest, EarlierListStaysUntilItsLastReservedRecordComesBack)
{
    SerialNumFile list;
    ASSERT_TRUE(Load(list, "A,0\r\nB,0\r\nC,0\r\n"));
    Record* a = list.reserve();
    Record* b = list.reserve();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(list.load(path));
    EXPECT_EQ(1u, list.earlierListsKept());
    const CString other = dir / L"other.csv";
    ASSERT_TRUE(WriteBytes(other, "X,0\r\n"));
    ASSERT_TRUE(list.load(other));
    EXPECT_EQ(1u, list.earlierListsKept());  // the list between held nothing: gone at once
    EXPECT_EQ("A", a->sn);

    list.release(a);
    EXPECT_EQ(1u, list.earlierListsKept());
    EXPECT_EQ("B", b->sn);
    EXPECT_FALSE(list.markUsed(b));
    EXPECT_EQ(0u, list.earlierListsKept());
    EXPECT_EQ(ReadBytes(path), "A,0\r\nB,0\r\nC,0\r\n");
    EXPECT_EQ(ReadBytes(other), "X,0\r\n");

    // the pointers are no records of a kept list now: ignored, never read
    list.release(a);
    EXPECT_FALSE(list.markUsed(b));
    EXPECT_EQ(DrainSns(list), (std::vector<std::string>{"X"}));
}

}  // namespace

namespace {

// A record handed back with the ticket of an earlier hand-out is refused, whatever record
// now lies at its address: its present holder keeps it, and it is never handed out twice.
TEST_F(SnListTest, HandBackOfAnEarlierHandOutIsRefusedAndTheHolderKeepsItsSn)
{
    const CString second = dir / L"second.csv";
    ASSERT_TRUE(WriteBytes(second, "B1,0\r\nB2,0\r\n"));
    struct Case {
        const char* what;
        bool marked;   // the earlier hand-out ended by markUsed, else by release
        bool reload;   // a new list was loaded since
    } cases[] = {
        {"returned, then handed out again", false, false},
        {"returned, then a new list", false, true},
        {"marked used, then a new list", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        SerialNumFile list;
        ASSERT_TRUE(Load(list, "A1,0\r\nA2,0\r\n"));
        Record* earlier = list.reserve();
        ASSERT_NE(earlier, nullptr);
        const ULONGLONG staleTicket = earlier->ticket;
        if (c.marked) {
            ASSERT_TRUE(list.markUsed(earlier, staleTicket));
        } else {
            list.release(earlier, staleTicket);
        }
        if (c.reload) {
            ASSERT_TRUE(list.load(second));
        }
        // Another burn's record; after a load it stands for one that took the old address.
        Record* holder = list.reserve();
        ASSERT_NE(holder, nullptr);
        const std::string heldSn = holder->sn;
        const std::string heldFile = ReadBytes(c.reload ? second : path);

        list.release(holder, staleTicket);
        EXPECT_TRUE(log.Has("SN record not returned: \"" + heldSn + "\" is handed out to another burn"));
        EXPECT_FALSE(list.markUsed(holder, staleTicket));
        EXPECT_EQ(heldFile, ReadBytes(c.reload ? second : path));
        EXPECT_EQ(1, holder->reserved);
        std::vector<std::string> others = DrainSns(list);
        EXPECT_EQ(others.end(), std::find(others.begin(), others.end(), heldSn));

        // Its own holder still marks it.
        EXPECT_TRUE(list.markUsed(holder, holder->ticket));
        EXPECT_EQ(0u, list.earlierListsKept());
    }
}

}  // namespace
