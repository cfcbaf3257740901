// The framework's exceptions: one base, with file, archive and memory failures below it.
// They are thrown by value and caught by reference (catch (const CException&)).
#pragma once

#include "afxstr.h"

#include <exception>

class CException : public std::exception {
public:
    ~CException() override = default;
    const char* what() const noexcept override { return "framework exception"; }
    virtual CString GetErrorMessage() const { return CString(L"framework exception"); }
};

class CMemoryException : public CException {
public:
    const char* what() const noexcept override { return "out of memory"; }
    CString GetErrorMessage() const override { return CString(L"out of memory"); }
};

class CFileException : public CException {
public:
    enum Cause {
        none, genericException, fileNotFound, badPath, tooManyOpenFiles, accessDenied,
        invalidFile, removeCurrentDir, directoryFull, badSeek, hardIO, sharingViolation,
        lockViolation, diskFull, endOfFile
    };
    CFileException(int cause = none, LONG osError = -1, const CString& fileName = CString())
        : m_cause(cause), m_lOsError(osError), m_strFileName(fileName) {}

    // Maps a Win32 error code to the cause it stands for.
    static int OsErrorToException(LONG osError);

    const char* what() const noexcept override { return "file exception"; }
    CString GetErrorMessage() const override;

    int m_cause;
    LONG m_lOsError;
    CString m_strFileName;
};

class CArchiveException : public CException {
public:
    enum Cause { none, genericException, readOnly, endOfFile, writeOnly, badIndex, badClass, badSchema };
    explicit CArchiveException(int cause = none, const CString& fileName = CString())
        : m_cause(cause), m_strFileName(fileName) {}

    const char* what() const noexcept override { return "archive exception"; }
    CString GetErrorMessage() const override;

    int m_cause;
    CString m_strFileName;
};
