// Helpers shared by the test programs: scratch folders and whole-file reads and writes.
#pragma once

#include "afxstr.h"

#include <string>
#include <vector>

namespace testutil {

// A fresh folder below the system's temporary folder, deleted with everything in it at
// the end of its scope. path() ends in a backslash.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const CString& path() const { return m_path; }
    CString operator/(const wchar_t* name) const { return m_path + name; }

private:
    CString m_path;
};

// Makes a scratch folder the current directory for the scope, then restores the old one.
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const CString& dir);
    ~ScopedCurrentDir();

private:
    CString m_old;
};

bool WriteBytes(const CString& path, const std::string& bytes);
std::string ReadBytes(const CString& path);          // empty when it does not open
bool MakeDirs(const CString& path);                   // every level; no helpers of ours used
void RemoveTree(const CString& path);                 // clears read-only, does not follow links

}  // namespace testutil
