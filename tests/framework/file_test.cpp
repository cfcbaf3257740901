// CFile: open modes, sharing, errors raised as CFileException; CFileFind enumeration.
#include "afx.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <set>

// Exercises CFile and CFileFind on real files, each test in a temporary folder of its own.
// Contents are prepared or checked through testutil, so that CFile is not judged by its own
// reading alone. Failures are expected in two forms: Open returns FALSE and fills an exception
// object, while the constructor throws.
TEST(FileTest, CreateWriteReadSeek)
{
    testutil::TempDir dir;
    CString path = dir / L"data.bin";
    {
        CFile f(path, CFile::modeCreate | CFile::modeWrite);
        f.Write("hello world", 11);
        EXPECT_EQ(f.GetLength(), 11u);
        f.Close();
    }
    CFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeReadWrite | CFile::shareDenyNone));
    f.Seek(6, CFile::begin);
    char buf[16] = {};
    // 16 bytes are asked for but 11 - 6 = 5 remain; a short read at the end of the file is no
    // error.
    EXPECT_EQ(f.Read(buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(f.GetPosition(), 11u);
    f.Seek(0, CFile::begin);
    f.Write("J", 1);
    f.Close();
    EXPECT_EQ(testutil::ReadBytes(path), "Jello world");

    // modeNoTruncate keeps the contents
    CFile again(path, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite);
    // Without modeNoTruncate, modeCreate would have emptied the file and the length would be 0.
    EXPECT_EQ(again.GetLength(), 11u);
}

TEST(FileTest, OpenFailuresReportTheCause)
{
    testutil::TempDir dir;
    CFileException error;
    CFile f;
    EXPECT_FALSE(f.Open(dir / L"missing.bin", CFile::modeRead, &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(error.m_lOsError, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    try {
        // Here the folders are missing, not just the file, and that must be reported as a
        // different cause.
        CFile g(dir / L"no\\such\\folder\\x.bin", CFile::modeCreate | CFile::modeWrite);
        ADD_FAILURE() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::badPath);
    }
}

TEST(FileTest, ExclusiveOpenDeniesOthers)
{
    testutil::TempDir dir;
    CString path = dir / L"locked.bin";
    ASSERT_TRUE(testutil::WriteBytes(path, "x"));
    CFile holder(path, CFile::modeRead | CFile::shareDenyWrite);
    CFile writer;
    CFileException error;
    EXPECT_FALSE(writer.Open(path, CFile::modeWrite, &error));
    EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
    CFile reader;
    // The holder denies writing only, so a second reader that itself denies nothing still gets in.
    EXPECT_TRUE(reader.Open(path, CFile::modeRead | CFile::shareDenyNone));
}

TEST(FileFindTest, EnumeratesEntriesWithFullPaths)
{
    testutil::TempDir dir;
    ASSERT_TRUE(testutil::MakeDirs(dir / L"sub"));
    ASSERT_TRUE(testutil::WriteBytes(dir / L"a.txt", "a"));
    CFileFind finder;
    std::set<std::wstring> seen;
    BOOL more = finder.FindFile(dir / L"*.*");
    ASSERT_TRUE(more);
    while (more) {
        // FindNextFile loads an entry and tells whether another follows, so the body must still
        // handle the entry after it returns FALSE.
        more = finder.FindNextFile();
        if (finder.IsDots()) continue;
        seen.insert(finder.GetFilePath().str());
        if (finder.GetFileName() == L"sub") {
            EXPECT_TRUE(finder.IsDirectory());
        }
    }
    // Compared as a set, because the order of enumeration depends on the file system.
    EXPECT_EQ(seen, (std::set<std::wstring>{(dir / L"a.txt").str(), (dir / L"sub").str()}));
    EXPECT_FALSE(finder.FindFile(dir / L"nothing*"));
}
