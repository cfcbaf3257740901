// CFileFind: folder enumeration over FindFirstFileW / FindNextFileW.
#pragma once

#include "afxstr.h"

class CFileFind {
public:
    CFileFind() = default;
    ~CFileFind() { Close(); }
    CFileFind(const CFileFind&) = delete;
    CFileFind& operator=(const CFileFind&) = delete;

    // Starts the search; the first entry becomes current at the first FindNextFile.
    BOOL FindFile(const wchar_t* pattern = L"*.*");
    // Moves to the next entry; returns FALSE when the current one is the last.
    BOOL FindNextFile();
    void Close();

    CString GetFileName() const { return CString(m_current.cFileName); }
    CString GetFilePath() const { return m_root + m_current.cFileName; }
    DWORD GetAttributes() const { return m_current.dwFileAttributes; }
    bool MatchesMask(DWORD mask) const { return (m_current.dwFileAttributes & mask) != 0; }
    bool IsDirectory() const { return MatchesMask(FILE_ATTRIBUTE_DIRECTORY); }
    bool IsReadOnly() const { return MatchesMask(FILE_ATTRIBUTE_READONLY); }
    bool IsReparsePoint() const { return MatchesMask(FILE_ATTRIBUTE_REPARSE_POINT); }
    bool IsDots() const;

private:
    HANDLE m_find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW m_current{};
    WIN32_FIND_DATAW m_next{};
    bool m_haveNext = false;
    CString m_root;   // the pattern's folder, with its trailing separator
};
