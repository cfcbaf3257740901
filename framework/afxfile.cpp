// CFile and CMemFile.
#include "afxfile.h"

#include <algorithm>
#include <cstring>

// Implements file access twice: over a Win32 handle, and over a growing byte vector with its own
// position. In the handle version a failing read, write or seek goes through ThrowOsError, which
// raises the mapped cause with the file name, while Open fills the caller's error object and
// returns FALSE. This constructor builds on Open and turns that result into an exception. Reads
// and writes advance the position, and a read near the end may return fewer bytes than asked.
CFile::CFile(const wchar_t* fileName, UINT openFlags)
{
    CFileException error;
    if (!Open(fileName, openFlags, &error)) throw error;
}

CFile::~CFile()
{
    if (IsOpen()) Abort();
}

BOOL CFile::Open(const wchar_t* fileName, UINT openFlags, CFileException* error)
{
    if (IsOpen()) Abort();
    m_strFileName = fileName ? fileName : L"";

    DWORD access = 0;
    switch (openFlags & 3) {
    case modeRead: access = GENERIC_READ; break;
    case modeWrite: access = GENERIC_WRITE; break;
    case modeReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
    }
    DWORD share = 0;
    // The share values form one field, not separate flags: 0x30 is shareDenyRead, not
    // shareExclusive plus shareDenyWrite.
    switch (openFlags & 0x70) {
    case shareCompat:
    case shareExclusive: share = 0; break;
    case shareDenyWrite: share = FILE_SHARE_READ; break;
    case shareDenyRead: share = FILE_SHARE_WRITE; break;
    case shareDenyNone: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    default: share = 0; break;
    }
    DWORD disposition = OPEN_EXISTING;
    // modeNoTruncate matters only together with modeCreate: it keeps an existing file's contents
    // where CREATE_ALWAYS would empty them.
    if (openFlags & modeCreate) disposition = (openFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;

    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, (openFlags & modeNoInherit) ? FALSE : TRUE};
    HANDLE h = CreateFileW(m_strFileName, access, share, &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (error) {
            error->m_lOsError = static_cast<LONG>(e);
            error->m_cause = CFileException::OsErrorToException(static_cast<LONG>(e));
            error->m_strFileName = m_strFileName;
        }
        return FALSE;
    }
    m_hFile = h;
    return TRUE;
}

void CFile::ThrowOsError(DWORD error) const
{
    throw CFileException(CFileException::OsErrorToException(static_cast<LONG>(error)),
                         static_cast<LONG>(error), m_strFileName);
}

UINT CFile::Read(void* buffer, UINT count)
{
    if (count == 0) return 0;
    DWORD got = 0;
    if (!ReadFile(m_hFile, buffer, count, &got, nullptr)) ThrowOsError(GetLastError());
    return got;
}

void CFile::Write(const void* buffer, UINT count)
{
    if (count == 0) return;
    DWORD put = 0;
    if (!WriteFile(m_hFile, buffer, count, &put, nullptr)) ThrowOsError(GetLastError());
    // A write can succeed yet store fewer bytes; that is reported as a full disk, with -1 because
    // there is no system error to pass on.
    if (put != count) throw CFileException(CFileException::diskFull, -1, m_strFileName);
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from)
{
    LARGE_INTEGER dist, pos;
    dist.QuadPart = offset;
    if (!SetFilePointerEx(m_hFile, dist, &pos, from)) ThrowOsError(GetLastError());
    return static_cast<ULONGLONG>(pos.QuadPart);
}

ULONGLONG CFile::GetLength() const
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_hFile, &size)) ThrowOsError(GetLastError());
    return static_cast<ULONGLONG>(size.QuadPart);
}

void CFile::SetLength(ULONGLONG length)
{
    ULONGLONG keep = GetPosition();
    Seek(static_cast<LONGLONG>(length), begin);
    if (!SetEndOfFile(m_hFile)) ThrowOsError(GetLastError());
    // SetEndOfFile cuts at the file pointer, so the pointer had to move. It goes back to where it
    // was, but not beyond the new end: position 100 with length 40 ends at 40.
    Seek(static_cast<LONGLONG>(std::min(keep, length)), begin);
}

ULONGLONG CFile::GetPosition() const
{
    LARGE_INTEGER zero, pos;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(m_hFile, zero, &pos, FILE_CURRENT)) ThrowOsError(GetLastError());
    return static_cast<ULONGLONG>(pos.QuadPart);
}

void CFile::Flush()
{
    if (IsOpen() && !FlushFileBuffers(m_hFile)) ThrowOsError(GetLastError());
}

void CFile::Close()
{
    if (!IsOpen()) return;
    HANDLE h = m_hFile;
    // Cleared before CloseHandle so that a throw leaves the object closed and the destructor does
    // not close the handle again.
    m_hFile = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) ThrowOsError(GetLastError());
}

void CFile::Abort()
{
    if (!IsOpen()) return;
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
}

UINT CMemFile::Read(void* buffer, UINT count)
{
    // A position past the end leaves nothing to read; the bare subtraction would wrap round.
    size_t left = m_pos < m_data.size() ? m_data.size() - m_pos : 0;
    size_t n = std::min<size_t>(count, left);
    if (n) memcpy(buffer, m_data.data() + m_pos, n);
    m_pos += n;
    return static_cast<UINT>(n);
}

void CMemFile::Write(const void* buffer, UINT count)
{
    // A gap left by seeking past the end is filled with zeros: with 10 bytes and position 15,
    // writing 5 gives 20 bytes, of which 10 to 14 are zero.
    if (m_pos + count > m_data.size()) m_data.resize(m_pos + count);
    if (count) memcpy(m_data.data() + m_pos, buffer, count);
    m_pos += count;
}

ULONGLONG CMemFile::Seek(LONGLONG offset, UINT from)
{
    // A from other than begin or current counts from the end. With 10 bytes, an offset of -4 from
    // the end gives 6, and +5 gives 15, which is allowed.
    LONGLONG base = from == begin ? 0 : from == current ? static_cast<LONGLONG>(m_pos)
                                                        : static_cast<LONGLONG>(m_data.size());
    LONGLONG target = base + offset;
    if (target < 0) throw CFileException(CFileException::badSeek, ERROR_NEGATIVE_SEEK);
    m_pos = static_cast<size_t>(target);
    return m_pos;
}

void CMemFile::SetLength(ULONGLONG length)
{
    m_data.resize(static_cast<size_t>(length));
    m_pos = std::min(m_pos, m_data.size());
}
