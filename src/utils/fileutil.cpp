// Path, folder and file helpers.
#include "fileutil.h"

#include "afxfind.h"

#include <shlwapi.h>
#include <share.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Wraps Windows and C runtime calls for testing, creating, searching, reading and deleting paths,
// with no state kept between calls. FindPattern serves both folder walks and adds a backslash only
// where one is lacking, so "C:\a" and "C:\a\" both give "C:\a\*.*". DeletePath recurses through
// real folders and leaves files and links to two helpers, which lift the read-only attribute first
// because Windows refuses the deletion otherwise.
CString FindPattern(const CString& folder)
{
    if (!folder.IsEmpty() && folder.ReverseFind(L'\\') == folder.GetLength() - 1) return folder + L"*.*";
    return folder + L"\\*.*";
}

void DeleteFileForced(const CString& path, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path);
}

// A junction or a symbolic link to a folder: remove the link, never what it points to.
void RemoveFolderLink(const CString& path, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    if (!RemoveDirectoryW(path)) DeleteFileW(path);
}

}  // namespace

BOOL IsPathExist(const CString& path)
{
    return PathFileExistsW(path) ? TRUE : FALSE;
}

BOOL IsDirectory(const CString& path)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TRUE : FALSE;
}

BOOL CreateMultiDir(const CString& path)
{
    int pos = 0;
    // Creates each prefix that ends before a backslash, parents first, as CreateDirectoryW makes
    // one level only. For "a\b\c" these are "a" and "a\b"; the last part is left to the code after
    // the loop.
    for (;;) {
        int i = path.Find(L'\\', pos);
        if (i < 0) break;
        CString prefix = path.Left(i);
        if (!IsPathExist(prefix) && !CreateDirectoryW(prefix, nullptr)) return FALSE;
        pos = i + 1;
    }
    // The path must end up a folder: an existing file of that name is a failure.
    if (IsPathExist(path)) return IsDirectory(path);
    return CreateDirectoryW(path, nullptr) ? TRUE : FALSE;
}

BOOL FindFileInSubDirs(const CString& folder, const CString& prefix, const CString& relFile)
{
    if (!IsPathExist(folder)) return FALSE;
    CFileFind finder;
    BOOL more = finder.FindFile(FindPattern(folder));
    while (more) {
        // FindNextFile loads an entry and tells whether another follows, so the entry is still
        // handled when more turns FALSE.
        more = finder.FindNextFile();
        if (!finder.IsDirectory() || finder.IsDots()) continue;
        // Only a match at position 0 counts: "korvel_lib" accepts "korvel_libusb0_1" but not
        // "my_korvel_lib".
        if (finder.GetFileName().Find(prefix) != 0) continue;
        if (IsPathExist(finder.GetFilePath() + relFile)) return TRUE;
    }
    return FALSE;
}

bool GetWholeCurrentDirectory(CString* dir)
{
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    for (int attempt = 0; size != 0 && attempt < 3; ++attempt) {
        std::vector<wchar_t> buf(size + 1, L'\0');
        DWORD got = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        if (got == 0) break;
        // On success the count excludes the terminating zero; otherwise it is the size needed. For
        // "C:\work" the first call gives 8, the buffer holds 9 and got is 7, so it fits.
        if (got < buf.size()) {
            *dir = CString(buf.data(), static_cast<int>(got));
            return true;
        }
        size = got;   // it changed meanwhile and grew: read again
    }
    return false;
}

std::string ReadFileToString(const CString& path)
{
    CStringA ansi(path);
    // Closed on every way out, also when the buffer for a huge file cannot be had.
    std::unique_ptr<FILE, int (*)(FILE*)> f(_fsopen(ansi, "rt", _SH_DENYNO), &fclose);
    if (!f) return std::string();
    std::string text;
    if (fseek(f.get(), 0, SEEK_END) == 0) {
        long size = ftell(f.get());
        // Leaves the text empty for an empty file and for a failed ftell, which returns -1.
        if (size > 0 && fseek(f.get(), 0, SEEK_SET) == 0) {
            std::vector<char> buf(static_cast<size_t>(size));
            size_t got = fread(buf.data(), 1, buf.size(), f.get());
            // Text mode shrinks CR LF, so fewer characters than size may arrive: four bytes "a",
            // CR, LF, "b" give got = 3.
            text.assign(buf.data(), got);
        }
    }
    return text;
}

void DeletePath(const CString& path)
{
    if (!IsPathExist(path)) return;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileForced(path, attributes);
        return;
    }
    // Must come before the walk, which would otherwise enter the link's target and delete its
    // contents.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        RemoveFolderLink(path, attributes);
        return;
    }

    CFileFind finder;
    BOOL more = finder.FindFile(FindPattern(path));
    while (more) {
        more = finder.FindNextFile();
        // Following "." or ".." would recurse into this same folder or its parent.
        if (finder.IsDots()) continue;
        CString entry = finder.GetFilePath();
        if (finder.IsDirectory()) {
            if (finder.IsReparsePoint()) RemoveFolderLink(entry, finder.GetAttributes());
            else DeletePath(entry);
        } else {
            DeleteFileForced(entry, finder.GetAttributes());
        }
    }
    // The open search holds a handle on the folder, which would hinder its removal.
    finder.Close();
    // Removes only an empty folder, so it stays if some entry could not be deleted.
    RemoveDirectoryW(path);
}
