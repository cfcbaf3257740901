// CArchive: buffered binary serialisation to a CFile, in the framework's byte layout
// (little-endian integers, strings as tag + length prefix + characters).
#pragma once

#include "afxfile.h"

#include <vector>

class CArchive {
public:
    enum Mode : UINT { store = 0, load = 1, bNoFlushOnDelete = 2 };

    CArchive(CFile* file, UINT mode, int bufferSize = 4096);
    ~CArchive();                                  // closes (flushing a store) unless aborted
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    bool IsLoading() const { return (m_mode & load) != 0; }
    bool IsStoring() const { return !IsLoading(); }
    CFile* GetFile() const { return m_file; }

    // Read gives fewer bytes than asked only at the end of the file.
    UINT Read(void* buffer, UINT count);
    void Write(const void* buffer, UINT count);
    void Flush();
    void Close();
    void Abort();

    // Bytes that a load can still deliver: the buffered ones and the rest of the file.
    ULONGLONG BytesLeft() const;

    CArchive& operator<<(BYTE v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(WORD v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(DWORD v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(LONG v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(int v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(UINT v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(short v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(LONGLONG v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(ULONGLONG v) { return WriteRaw(&v, sizeof v); }
    CArchive& operator<<(const CString& s);

    CArchive& operator>>(BYTE& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(WORD& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(DWORD& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(LONG& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(int& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(UINT& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(short& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(LONGLONG& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(ULONGLONG& v) { return ReadRaw(&v, sizeof v); }
    CArchive& operator>>(CString& s);            // every string form; s changes only on success

    // Element counts of collections: a WORD, or 0xFFFF and a DWORD, or 0xFFFFFFFF and 64 bits.
    void WriteCount(ULONGLONG count);
    ULONGLONG ReadCount();

private:
    CArchive& WriteRaw(const void* p, UINT n) { Write(p, n); return *this; }
    CArchive& ReadRaw(void* p, UINT n);            // all n bytes or CArchiveException::endOfFile
    void FillBuffer();
    void CheckMode(bool wantLoad) const;
    [[noreturn]] void ThrowEnd() const;

    CFile* m_file;
    UINT m_mode;
    std::vector<BYTE> m_buf;
    size_t m_cur = 0;   // next byte to read or next free byte to write
    size_t m_max = 0;   // end of the valid bytes (load)
    bool m_closed = false;
};
