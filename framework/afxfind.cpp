// CFileFind.
#include "afxfind.h"

#include <algorithm>
#include <cwchar>

// Lists the entries matching a pattern by reading one ahead: FindFile fetches the first into
// m_next, and FindNextFile moves it to m_current before fetching another.
BOOL CFileFind::FindFile(const wchar_t* pattern)
{
    Close();
    CString p(pattern ? pattern : L"*.*");
    int cut = std::max(p.ReverseFind(L'\\'), p.ReverseFind(L'/'));
    m_root = cut >= 0 ? p.Left(cut + 1) : CString();
    m_find = FindFirstFileW(p, &m_next);
    m_haveNext = m_find != INVALID_HANDLE_VALUE;
    return m_haveNext ? TRUE : FALSE;
}

BOOL CFileFind::FindNextFile()
{
    if (!m_haveNext) return FALSE;
    m_current = m_next;
    // With two matches the second call returns FALSE, yet the second entry is now current and
    // still to be handled.
    m_haveNext = ::FindNextFileW(m_find, &m_next) != FALSE;
    return m_haveNext ? TRUE : FALSE;
}

void CFileFind::Close()
{
    if (m_find != INVALID_HANDLE_VALUE) FindClose(m_find);
    m_find = INVALID_HANDLE_VALUE;
    m_haveNext = false;
}

bool CFileFind::IsDots() const
{
    return IsDirectory() && (wcscmp(m_current.cFileName, L".") == 0 || wcscmp(m_current.cFileName, L"..") == 0);
}
