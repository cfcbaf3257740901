// Folder creation, the sub-folder search, whole-file reads and tree deletion.
#include "fileutil.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <new>

using testutil::TempDir;

namespace {

bool IsFolder(const CString& path)
{
    DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const CString& path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool RunningUnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
}

// The Unix name of a Windows path under Wine (empty elsewhere).
std::string UnixName(const CString& path)
{
    typedef char*(CDECL * UnixNameFn)(LPCWSTR);
    auto unixName = reinterpret_cast<UnixNameFn>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name"));
    char* name = unixName ? unixName(path) : nullptr;
    if (!name) return std::string();
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Wine starts Unix programs through CreateProcess, but its handle does not follow them:
// callers wait for the effect instead.
bool StartUnixProgram(const char* program, std::string commandLine)
{
    STARTUPINFOA si = {sizeof(si)};
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(program, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

bool WaitForAttributes(const CString& path, bool present)
{
    for (int i = 0; i < 200; ++i) {
        if ((GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) == present) return true;
        Sleep(50);
    }
    return false;
}

// Makes a folder link at link pointing to target: a Windows symbolic link where the
// system makes one, else (under Wine) a Unix symbolic link, which Wine shows as a
// reparse point. False when neither is possible here.
bool MakeFolderLink(const CString& link, const CString& target)
{
    typedef BOOLEAN(WINAPI * CreateLinkFn)(LPCWSTR, LPCWSTR, DWORD);
    auto createLink = reinterpret_cast<CreateLinkFn>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "CreateSymbolicLinkW"));
    if (createLink) createLink(link, target, 1 /* SYMBOLIC_LINK_FLAG_DIRECTORY */);
    DWORD a = GetFileAttributesW(link);
    if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!RunningUnderWine()) return false;

    std::string unixTarget = UnixName(target);
    std::string unixParent = UnixName(link.Left(link.ReverseFind(L'\\')));
    if (unixTarget.empty() || unixParent.empty()) return false;
    CStringA linkName(link.Mid(link.ReverseFind(L'\\') + 1));
    if (!StartUnixProgram("Z:\\bin\\ln", "/bin/ln -s \"" + unixTarget + "\" \"" + unixParent + "/" +
                                                 linkName.str() + "\""))
        return false;
    if (!WaitForAttributes(link, true)) return false;
    return (GetFileAttributesW(link) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Wine cannot remove a Unix link to a folder through Win32; the tests clean up after it.
void RemoveLinkBehindWine(const CString& link)
{
    if (!RunningUnderWine() || GetFileAttributesW(link) == INVALID_FILE_ATTRIBUTES) return;
    std::string unixLink = UnixName(link);
    if (!unixLink.empty() && StartUnixProgram("Z:\\bin\\rm", "/bin/rm -f \"" + unixLink + "\""))
        WaitForAttributes(link, false);
}

}  // namespace

TEST(CreateMultiDirTest, CreatesEveryLevelOnceAndReportsTheResult)
{
    TempDir dir;
    testutil::ScopedCurrentDir cd(dir.path());
    EXPECT_TRUE(CreateMultiDir(L"log\\"));
    EXPECT_TRUE(IsFolder(L"log"));
    EXPECT_TRUE(CreateMultiDir(L"log\\"));   // again: nothing to create, still TRUE

    EXPECT_TRUE(CreateMultiDir(dir / L"a\\b\\c"));
    EXPECT_TRUE(IsFolder(dir / L"a\\b\\c"));
    EXPECT_TRUE(CreateMultiDir(dir / L"x\\y\\"));
    EXPECT_TRUE(IsFolder(dir / L"x\\y"));
}

TEST(CreateMultiDirTest, Failures)
{
    TempDir dir;
    testutil::ScopedCurrentDir cd(dir.path());
    EXPECT_FALSE(CreateMultiDir(L"\\"));               // first prefix empty
    EXPECT_FALSE(CreateMultiDir(L"p/q/r"));            // forward slashes are no separators
    EXPECT_FALSE(Exists(L"p"));

    // an existing file is not a folder: no success for it, nor for paths through it
    ASSERT_TRUE(testutil::WriteBytes(dir / L"plain", "x"));
    EXPECT_FALSE(CreateMultiDir(dir / L"plain"));
    EXPECT_FALSE(CreateMultiDir(dir / L"plain\\"));
    EXPECT_FALSE(CreateMultiDir(dir / L"plain\\sub"));
}

TEST(FindFileInSubDirsTest, PrefixMatchAtTheStartOfDirectSubFolders)
{
    TempDir dir;
    ASSERT_TRUE(testutil::MakeDirs(dir / L"korvel_libusb0.inf_x86_1234\\x86"));
    ASSERT_TRUE(testutil::WriteBytes(dir / L"korvel_libusb0.inf_x86_1234\\x86\\libusb0.sys", "sys"));
    ASSERT_TRUE(testutil::MakeDirs(dir / L"xkorvel_lib\\amd64"));
    ASSERT_TRUE(testutil::WriteBytes(dir / L"xkorvel_lib\\amd64\\libusb0.sys", "sys"));
    ASSERT_TRUE(testutil::WriteBytes(dir / L"korvel_libfile", "not a folder"));

    CString base = dir.path();                                   // with trailing backslash
    CString bare = base.Left(base.GetLength() - 1);              // without
    for (const CString& folder : {base, bare}) {
        EXPECT_TRUE(FindFileInSubDirs(folder, L"korvel_libusb0", L"\\x86\\libusb0.sys"));
        EXPECT_TRUE(FindFileInSubDirs(folder, L"korvel_lib", L"\\x86\\libusb0.sys"));
        EXPECT_TRUE(FindFileInSubDirs(folder, L"", L"\\amd64\\libusb0.sys"));
        EXPECT_FALSE(FindFileInSubDirs(folder, L"korvel_lib", L"\\amd64\\libusb0.sys"));  // only in xkorvel_lib
        EXPECT_FALSE(FindFileInSubDirs(folder, L"KORVEL_LIB", L"\\x86\\libusb0.sys"));    // case counts
        EXPECT_FALSE(FindFileInSubDirs(folder, L"other", L"\\x86\\libusb0.sys"));
    }
    EXPECT_FALSE(FindFileInSubDirs(dir / L"missing", L"", L"\\x86\\libusb0.sys"));
}

TEST(ReadFileToStringTest, TextModeAndMissingFile)
{
    TempDir dir;
    ASSERT_TRUE(testutil::WriteBytes(dir / L"t.txt", "ab\r\nc"));
    EXPECT_EQ(ReadFileToString(dir / L"t.txt"), "ab\nc");
    EXPECT_EQ(ReadFileToString(dir / L"missing.txt"), "");
    ASSERT_TRUE(testutil::WriteBytes(dir / L"empty.txt", ""));
    EXPECT_EQ(ReadFileToString(dir / L"empty.txt"), "");
}

// A file too large for a buffer in a 32-bit process: the read fails with bad_alloc, and
// the file is closed all the same (it can be deleted at once, which an open handle
// without delete sharing would prevent).
TEST(ReadFileToStringTest, FileTooLargeForMemoryIsClosed)
{
    TempDir dir;
    const CString path = dir / L"huge.bin";
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    LARGE_INTEGER size;
    size.QuadPart = 0x7F000000;  // just below what ftell can report, far above any free block
    bool sized = SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    if (!sized) GTEST_SKIP() << "the file system cannot hold a sparse 2 GB file here";
    EXPECT_THROW(ReadFileToString(path), std::bad_alloc);
    EXPECT_TRUE(DeleteFileW(path)) << GetLastError();
}

TEST(DeletePathTest, FolderTreeWithReadOnlyFiles)
{
    TempDir dir;
    CString root = dir / L"tree";
    ASSERT_TRUE(testutil::MakeDirs(root + L"\\a\\b"));
    ASSERT_TRUE(testutil::WriteBytes(root + L"\\top.bin", "1"));
    ASSERT_TRUE(testutil::WriteBytes(root + L"\\a\\b\\deep.bin", "2"));
    ASSERT_TRUE(SetFileAttributesW(root + L"\\a\\b\\deep.bin", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(root + L"\\top.bin", FILE_ATTRIBUTE_READONLY));

    DeletePath(root + L"\\");   // with trailing backslash, as the extraction folders are named
    EXPECT_FALSE(Exists(root));
    DeletePath(root);            // missing: nothing happens
}

TEST(DeletePathTest, ReadOnlyFileGivenDirectly)
{
    TempDir dir;
    CString file = dir / L"global_storage";
    ASSERT_TRUE(testutil::WriteBytes(file, "x"));
    ASSERT_TRUE(SetFileAttributesW(file, FILE_ATTRIBUTE_READONLY));
    DeletePath(file);
    EXPECT_FALSE(Exists(file));
}

TEST(DeletePathTest, LinksInsideAreRemovedNotFollowed)
{
    TempDir dir;
    CString outside = dir / L"outside";
    ASSERT_TRUE(testutil::MakeDirs(outside));
    ASSERT_TRUE(testutil::WriteBytes(outside + L"\\keep.bin", "keep"));
    CString victim = dir / L"victim";
    ASSERT_TRUE(testutil::MakeDirs(victim));
    ASSERT_TRUE(testutil::WriteBytes(victim + L"\\own.bin", "own"));
    if (!MakeFolderLink(victim + L"\\link", outside)) GTEST_SKIP() << "no folder links on this system";

    DeletePath(victim);
    // What matters everywhere: nothing behind the link is touched.
    EXPECT_EQ(testutil::ReadBytes(outside + L"\\keep.bin"), "keep");
    EXPECT_FALSE(Exists(victim + L"\\own.bin"));
    // Wine (8) cannot remove a Unix link to a folder, so the link and its folder stay there.
    if (!RunningUnderWine()) {
        EXPECT_FALSE(Exists(victim));
    }
    RemoveLinkBehindWine(victim + L"\\link");

    // a link passed directly is removed itself, never emptied
    ASSERT_TRUE(MakeFolderLink(dir / L"direct", outside));
    DeletePath(dir / L"direct");
    EXPECT_EQ(testutil::ReadBytes(outside + L"\\keep.bin"), "keep");
    if (!RunningUnderWine()) {
        EXPECT_FALSE(Exists(dir / L"direct"));
    }
    RemoveLinkBehindWine(dir / L"direct");
}
