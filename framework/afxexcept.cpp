// The framework's exceptions.
#include "afxexcept.h"

// Turns Win32 error codes into the smaller set of file causes and builds the text that file and
// archive exceptions show. Several codes can share one cause, so the cause alone does not tell
// which error occurred; the file message therefore prints the stored code as well.
int CFileException::OsErrorToException(LONG osError)
{
    switch (osError) {
    case NO_ERROR: return none;
    case ERROR_FILE_NOT_FOUND: return fileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE: return badPath;
    case ERROR_TOO_MANY_OPEN_FILES: return tooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return accessDenied;
    case ERROR_INVALID_HANDLE: return invalidFile;
    case ERROR_CURRENT_DIRECTORY: return removeCurrentDir;
    case ERROR_CANNOT_MAKE: return directoryFull;
    case ERROR_SEEK:
    case ERROR_NEGATIVE_SEEK: return badSeek;
    case ERROR_SHARING_VIOLATION: return sharingViolation;
    case ERROR_LOCK_VIOLATION: return lockViolation;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return diskFull;
    case ERROR_HANDLE_EOF: return endOfFile;
    // Codes without a cause of their own land here, so an unlisted failure is not mistaken for
    // none.
    default: return genericException;
    }
}

CString CFileException::GetErrorMessage() const
{
    CString text;
    text.Format(L"file error %d (os error %ld) on '%s'", m_cause, static_cast<long>(m_lOsError),
                m_strFileName.GetString());
    return text;
}

CString CArchiveException::GetErrorMessage() const
{
    CString text;
    text.Format(L"archive error %d on '%s'", m_cause, m_strFileName.GetString());
    return text;
}
