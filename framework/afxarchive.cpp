// CArchive.
#include "afxarchive.h"

#include <algorithm>
#include <cstring>
#include <new>

// Moves bytes between typed stream operators and a CFile through one buffer, in the single
// direction the mode fixes. While loading, the bytes from m_cur to m_max are unread; while
// storing, the bytes before m_cur wait for Flush and m_max stays 0. Values, strings and counts all
// pass through Read or Write, which refuse the wrong direction and a closed archive. Close or the
// destructor sends out the last buffer but leaves the CFile open, so the file must outlive the
// archive.
CArchive::CArchive(CFile* file, UINT mode, int bufferSize)
    : m_file(file), m_mode(mode), m_buf(static_cast<size_t>(std::max(bufferSize, 128)))
{
}

CArchive::~CArchive()
{
    if (m_closed) return;
    // A destructor must not throw; a store that fails here loses its last buffer, which is
    // why callers that care call Close themselves.
    try {
        // bNoFlushOnDelete matters only here; Close flushes whatever that flag says.
        if (IsStoring() && !(m_mode & bNoFlushOnDelete)) Flush();
    } catch (...) {
    }
    m_closed = true;
}

void CArchive::CheckMode(bool wantLoad) const
{
    if (m_closed) throw CArchiveException(CArchiveException::genericException);
    if (wantLoad != IsLoading())
        throw CArchiveException(wantLoad ? CArchiveException::writeOnly : CArchiveException::readOnly);
}

void CArchive::ThrowEnd() const
{
    throw CArchiveException(CArchiveException::endOfFile, m_file ? m_file->GetFilePath() : CString());
}

void CArchive::FillBuffer()
{
    m_cur = 0;
    m_max = m_file->Read(m_buf.data(), static_cast<UINT>(m_buf.size()));
}

UINT CArchive::Read(void* buffer, UINT count)
{
    CheckMode(true);
    BYTE* out = static_cast<BYTE*>(buffer);
    UINT done = 0;
    while (done < count) {
        // With a 4096-byte buffer holding 100 bytes, a request for 5000 copies those 100, then
        // reads the other 4900 directly, since 4900 is at least 4096.
        if (m_cur == m_max) {
            // large reads go straight to the file once the buffer is empty
            if (count - done >= m_buf.size()) {
                UINT got = m_file->Read(out + done, count - done);
                done += got;
                break;
            }
            FillBuffer();
            if (m_max == 0) break;
        }
        size_t n = std::min<size_t>(m_max - m_cur, count - done);
        memcpy(out + done, m_buf.data() + m_cur, n);
        m_cur += n;
        done += static_cast<UINT>(n);
    }
    return done;
}

CArchive& CArchive::ReadRaw(void* p, UINT n)
{
    // On a short read the exception leaves p partly overwritten.
    if (Read(p, n) != n) ThrowEnd();
    return *this;
}

void CArchive::Write(const void* buffer, UINT count)
{
    CheckMode(false);
    const BYTE* in = static_cast<const BYTE*>(buffer);
    while (count > 0) {
        // A full buffer is flushed only when more bytes arrive, so one filled exactly waits for
        // the next Write, Flush or Close.
        if (m_cur == m_buf.size()) Flush();
        size_t n = std::min<size_t>(m_buf.size() - m_cur, count);
        memcpy(m_buf.data() + m_cur, in, n);
        m_cur += n;
        in += n;
        count -= static_cast<UINT>(n);
    }
}

void CArchive::Flush()
{
    if (m_closed || IsLoading()) return;
    if (m_cur > 0) {
        size_t n = m_cur;
        m_cur = 0;                        // a failed write does not write the bytes twice later
        m_file->Write(m_buf.data(), static_cast<UINT>(n));
    }
}

void CArchive::Close()
{
    if (m_closed) return;
    // If this throws, m_closed stays false, but Flush has already reset m_cur, so the destructor
    // finds nothing left to write.
    if (IsStoring()) Flush();
    m_closed = true;
}

void CArchive::Abort()
{
    // Marking the archive closed without a flush drops the pending bytes, because the destructor
    // then returns at once.
    m_closed = true;
}

ULONGLONG CArchive::BytesLeft() const
{
    ULONGLONG inFile = 0;
    // The file position is already past the buffered bytes, so they are added separately and not
    // counted twice.
    ULONGLONG length = m_file->GetLength(), pos = m_file->GetPosition();
    if (length > pos) inFile = length - pos;
    return (m_max - m_cur) + inFile;
}

CArchive& CArchive::operator<<(const CString& s)
{
    // Always the UTF-16 form: FF, FFFE, then the length in 1, 3 or 7 bytes.
    ULONGLONG n = static_cast<ULONGLONG>(s.GetLength());
    *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFE);
    // A length of 300 is stored as the bytes FF FE FF FF 2C 01. The lengths 0xFFFE and 0xFFFF skip
    // the WORD form, since those values serve as the wide tag and as the sign that a DWORD
    // follows.
    if (n < 0xFF) {
        *this << static_cast<BYTE>(n);
    } else if (n < 0xFFFE) {
        *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(n);
    } else {
        *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFF) << static_cast<DWORD>(n);
    }
    Write(s.GetString(), static_cast<UINT>(n * sizeof(wchar_t)));
    return *this;
}

CArchive& CArchive::operator>>(CString& s)
{
    bool wide = false;
    ULONGLONG n = 0;
    BYTE b;
    *this >> b;
    // A first byte below 0xFF is the whole length of a string with one-byte characters; 0xFF leads
    // to a WORD that is either the wide tag or a length.
    if (b < 0xFF) {
        n = b;
    } else {
        WORD w;
        *this >> w;
        bool haveLength = false;
        if (w == 0xFFFE) {
            wide = true;
            *this >> b;
            if (b < 0xFF) {
                n = b;
                haveLength = true;
            } else {
                *this >> w;
            }
        }
        if (!haveLength) {
            if (w < 0xFFFF) {
                n = w;
            } else {
                DWORD d;
                *this >> d;
                if (d < 0xFFFFFFFF) n = d;
                else *this >> n;
            }
        }
    }

    // A damaged length must not make us allocate what the file cannot hold.
    const ULONGLONG unit = wide ? 2 : 1;
    // Dividing avoids overflow: with 15 bytes left, a wide length of 10 fails because 15 / 2 is 7.
    // The product is computed only once that test has passed, and must fit the UINT that ReadRaw
    // takes.
    if (n > BytesLeft() / unit || n * unit > 0xFFFFFFFFull) ThrowEnd();

    try {
        if (wide) {
            std::wstring text(static_cast<size_t>(n), L'\0');
            if (n) ReadRaw(&text[0], static_cast<UINT>(n * 2));
            s = CString(text);
        } else {
            std::string bytes(static_cast<size_t>(n), '\0');
            if (n) ReadRaw(&bytes[0], static_cast<UINT>(n));
            s = CString(bytes.data(), static_cast<int>(n));
        }
    } catch (const std::bad_alloc&) {
        throw CMemoryException();
    }
    return *this;
}

void CArchive::WriteCount(ULONGLONG count)
{
    // The value 0xFFFF is itself the marker, so a count of 65535 already takes the DWORD form;
    // 0xFFFFFFFF moves on to 64 bits in the same way.
    if (count < 0xFFFF) {
        *this << static_cast<WORD>(count);
    } else if (count < 0xFFFFFFFF) {
        *this << static_cast<WORD>(0xFFFF) << static_cast<DWORD>(count);
    } else {
        *this << static_cast<WORD>(0xFFFF) << static_cast<DWORD>(0xFFFFFFFF) << count;
    }
}

ULONGLONG CArchive::ReadCount()
{
    WORD w;
    *this >> w;
    if (w != 0xFFFF) return w;
    DWORD d;
    *this >> d;
    if (d != 0xFFFFFFFF) return d;
    ULONGLONG n;
    *this >> n;
    return n;
}
