// Helpers shared by the test programs.
#include "testutil.h"

#include <windows.h>

#include <atomic>

namespace testutil {

// Gives tests scratch folders, a temporary change of the current directory, and whole-file helpers
// that report failure through their return values. A TempDir creates its folder on construction
// and hands it to RemoveTree on destruction. Its name joins process id, tick count and a shared
// counter, so two objects made in the same tick still differ.
TempDir::TempDir()
{
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, base);
    CString root = n ? CString(base) : CString(L".\\");
    for (;;) {
        CString candidate;
        candidate.Format(L"%skvt_%lu_%lu_%u", root.GetString(), GetCurrentProcessId(), GetTickCount(),
                         counter.fetch_add(1));
        if (CreateDirectoryW(candidate, nullptr)) {
            m_path = candidate + L"\\";
            break;
        }
    }
}

TempDir::~TempDir()
{
    // The trailing backslash is cut off because RemoveTree appends its own separator before the
    // wildcard and child names.
    RemoveTree(m_path.Left(m_path.GetLength() - 1));
}

ScopedCurrentDir::ScopedCurrentDir(const CString& dir)
{
    wchar_t buf[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, buf);
    m_old = buf;
    SetCurrentDirectoryW(dir);
}

ScopedCurrentDir::~ScopedCurrentDir()
{
    SetCurrentDirectoryW(m_old);
}

bool WriteBytes(const CString& path, const std::string& bytes)
{
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    // Empty content skips the write; put stays 0 and matches the size, so an empty file counts as
    // written.
    BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(h);
    return ok && put == bytes.size();
}

std::string ReadBytes(const CString& path)
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

bool MakeDirs(const CString& path)
{
    for (int i = 0; i < path.GetLength(); ++i) {
        // Index 2 is the separator of a drive root: for C:\a\b the one at 2 is skipped and the one
        // at 4 creates C:\a.
        if ((path[i] == L'\\' || path[i] == L'/') && i > 2) CreateDirectoryW(path.Left(i), nullptr);
    }
    CreateDirectoryW(path, nullptr);
    // Creation also fails for a folder that already exists, so success is judged by what is there
    // now.
    DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void RemoveTree(const CString& path)
{
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES) return;
    // Windows refuses to delete read-only entries, so the attribute goes first.
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path, a & ~FILE_ATTRIBUTE_READONLY);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path);
        return;
    }
    // A linked folder is not listed; just the link itself is removed below, and its target keeps
    // its contents.
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW fd;
        HANDLE f = FindFirstFileW(path + L"\\*", &fd);
        if (f != INVALID_HANDLE_VALUE) {
            do {
                CString name(fd.cFileName);
                if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
            } while (FindNextFileW(f, &fd));
            FindClose(f);
        }
    }
    RemoveDirectoryW(path);
}

}  // namespace testutil
