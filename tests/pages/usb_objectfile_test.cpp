// The label file's load and save rules: a damaged file goes, a busy one stays, and a save
// never leaves the file half written.
#include "objectfile.h"

#include "fileutil.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

// A count and that many strings; storing can be made to fail after the first string.
class Words : public CObject {
public:
    void Serialize(CArchive& ar) override
    {
        if (ar.IsStoring()) {
            ar << static_cast<DWORD>(words.size());
            for (size_t i = 0; i < words.size(); ++i) {
                if (failAfterFirst && i == 1) throw CFileException(CFileException::diskFull, ERROR_DISK_FULL);
                ar << words[i];
            }
        } else {
            DWORD n;
            ar >> n;
            for (DWORD i = 0; i < n; ++i) {
                CString w;
                ar >> w;
                words.push_back(w);
            }
        }
    }
    std::vector<CString> words;
    bool failAfterFirst = false;
};

// Another program holding the file open without sharing it.
class Holder {
public:
    explicit Holder(const CString& path)
        : h(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~Holder() { if (h != INVALID_HANDLE_VALUE) CloseHandle(h); }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }

private:
    HANDLE h;
};

std::string Saved(std::vector<CString> words)
{
    TempDir dir;
    Words w;
    w.words = words;
    CString path = dir / L"f";
    EXPECT_TRUE(SaveObjectFile(w, path));
    return ReadBytes(path);
}

TEST(ObjectFile, SaveThenLoadGivesTheObjectBack)
{
    TempDir dir;
    CString path = dir / L"tag_map";
    Words out;
    out.words = {L"甲", L"", L"port 3"};
    ASSERT_TRUE(SaveObjectFile(out, path));
    EXPECT_FALSE(IsPathExist(path + L".tmp"));
    Words in;
    EXPECT_EQ(ObjectFileLoad::loaded, LoadObjectFile(in, path));
    EXPECT_EQ(out.words, in.words);
    Words none;
    EXPECT_EQ(ObjectFileLoad::absent, LoadObjectFile(none, dir / L"missing"));
}

TEST(ObjectFile, DamagedFileIsDeletedKeepingWhatWasRead)
{
    TempDir dir;
    CString path = dir / L"tag_map";
    std::string whole = Saved({L"first", L"second"});
    ASSERT_TRUE(WriteBytes(path, whole.substr(0, whole.size() - 3)));   // cut inside "second"
    Words in;
    CString why;
    EXPECT_EQ(ObjectFileLoad::deleted, LoadObjectFile(in, path, &why));
    EXPECT_FALSE(IsPathExist(path));
    EXPECT_EQ(std::vector<CString>{L"first"}, in.words);
    EXPECT_FALSE(why.IsEmpty());
    // A string length beyond anything allocatable is damage too.
    ASSERT_TRUE(WriteBytes(path, std::string("\x01\x00\x00\x00\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 15)));
    Words huge;
    EXPECT_EQ(ObjectFileLoad::deleted, LoadObjectFile(huge, path));
    EXPECT_FALSE(IsPathExist(path));
}

TEST(ObjectFile, FileThatCannotBeOpenedNowIsKept)
{
    TempDir dir;
    CString path = dir / L"tag_map";
    std::string whole = Saved({L"label"});
    ASSERT_TRUE(WriteBytes(path, whole));
    {
        Holder other(path);
        ASSERT_TRUE(other.ok());
        Words in;
        EXPECT_EQ(ObjectFileLoad::kept, LoadObjectFile(in, path));
    }
    EXPECT_EQ(whole, ReadBytes(path));
}

TEST(ObjectFile, FailedSaveLeavesTheOldFileWhole)
{
    TempDir dir;
    CString path = dir / L"tag_map";
    std::string old = Saved({L"old label"});
    ASSERT_TRUE(WriteBytes(path, old));

    Words failing;
    failing.words = {L"new", L"labels"};
    failing.failAfterFirst = true;
    CString why;
    EXPECT_FALSE(SaveObjectFile(failing, path, &why));
    EXPECT_FALSE(why.IsEmpty());
    EXPECT_EQ(old, ReadBytes(path));
    EXPECT_FALSE(IsPathExist(path + L".tmp"));

    // The old file is held open: it cannot be replaced now, and stays as it was.
    Words fine;
    fine.words = {L"new"};
    {
        Holder other(path);
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(SaveObjectFile(fine, path));
    }
    EXPECT_EQ(old, ReadBytes(path));
    EXPECT_FALSE(IsPathExist(path + L".tmp"));
    EXPECT_TRUE(SaveObjectFile(fine, path));
    EXPECT_EQ(Saved({L"new"}), ReadBytes(path));
}

}  // namespace
