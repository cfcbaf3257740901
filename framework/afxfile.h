// CFile, a thin owner of a Win32 file handle, and CMemFile, the same interface over memory.
// Failures raise CFileException, except Open, which reports through its result.
#pragma once

#include "afxexcept.h"

#include <vector>

// Gives one virtual interface for reading, writing and positioning, so code holding a CFile
// reference works alike on a disk file or a memory buffer. CFile owns m_hFile: its destructor
// closes it, and copying is disabled so that two objects cannot close the same handle. CMemFile
// overrides the virtual operations to work on m_data and m_pos instead.
class CFile {
public:
    // Open takes the access from the low two bits and the sharing from mask 0x70. It does not look
    // at typeText or typeBinary, so they change nothing there.
    enum OpenFlags : UINT {
        modeRead = 0x0000, modeWrite = 0x0001, modeReadWrite = 0x0002,
        shareCompat = 0x0000, shareExclusive = 0x0010, shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030, shareDenyNone = 0x0040,
        modeNoInherit = 0x0080, modeCreate = 0x1000, modeNoTruncate = 0x2000,
        typeText = 0x4000, typeBinary = 0x8000
    };
    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };

    CFile() = default;
    // Takes ownership: the handle is closed with this object.
    explicit CFile(HANDLE file) : m_hFile(file) {}
    CFile(const wchar_t* fileName, UINT openFlags);        // throws CFileException
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    virtual BOOL Open(const wchar_t* fileName, UINT openFlags, CFileException* error = nullptr);
    virtual UINT Read(void* buffer, UINT count);
    virtual void Write(const void* buffer, UINT count);
    virtual ULONGLONG Seek(LONGLONG offset, UINT from);
    virtual ULONGLONG GetLength() const;
    virtual void SetLength(ULONGLONG length);
    virtual ULONGLONG GetPosition() const;
    virtual void Flush();
    virtual void Close();
    virtual void Abort();                                   // closes, ignoring every failure

    void SeekToBegin() { Seek(0, begin); }
    ULONGLONG SeekToEnd() { return Seek(0, end); }
    CString GetFilePath() const { return m_strFileName; }
    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }

    HANDLE m_hFile = INVALID_HANDLE_VALUE;

protected:
    [[noreturn]] void ThrowOsError(DWORD error) const;
    CString m_strFileName;
};

class CMemFile : public CFile {
public:
    CMemFile() = default;
    explicit CMemFile(std::vector<BYTE> data) : m_data(std::move(data)) {}

    // No handle is set here, so IsOpen gives false even while the data can be read and written.
    BOOL Open(const wchar_t*, UINT, CFileException* = nullptr) override { return FALSE; }
    UINT Read(void* buffer, UINT count) override;
    void Write(const void* buffer, UINT count) override;
    ULONGLONG Seek(LONGLONG offset, UINT from) override;
    ULONGLONG GetLength() const override { return m_data.size(); }
    void SetLength(ULONGLONG length) override;
    ULONGLONG GetPosition() const override { return m_pos; }
    void Flush() override {}
    // Leaves the data in place, so Data() can still be read after Close.
    void Close() override {}
    void Abort() override {}

    const std::vector<BYTE>& Data() const { return m_data; }

private:
    std::vector<BYTE> m_data;
    size_t m_pos = 0;
};
