// Whole-file reads and writes of serialisable objects.
#include "objectfile.h"

#include "fileutil.h"

#include <new>

// The kind of exception decides the file's fate: one that points to damaged contents sets damaged
// and the file is deleted, any other leaves it in place. why is not touched when the file is
// absent or loaded.
ObjectFileLoad LoadObjectFile(CObject& object, const CString& path, CString* why)
{
    CString reason;
    bool damaged = false;
    if (!IsPathExist(path)) return ObjectFileLoad::absent;
    {
        // Declared outside the inner try, so the file outlives the archive that reads from it.
        CFile file;
        CFileException openError;
        if (!file.Open(path, CFile::modeRead | CFile::shareDenyWrite | CFile::modeNoInherit, &openError)) {
            // Busy or not readable right now: that says nothing about its contents.
            if (why) *why = openError.GetErrorMessage();
            return ObjectFileLoad::kept;
        }
        try {
            CArchive ar(&file, CArchive::load, 4096);
            object.Serialize(ar);
            ar.Close();
            file.Close();
            return ObjectFileLoad::loaded;
        } catch (const CArchiveException& e) {
            // Only the archive says the contents end early or are malformed.
            damaged = true;
            reason = e.GetErrorMessage();
        } catch (const CMemoryException& e) {
            // A length no allocation can hold comes from a damaged length field.
            damaged = true;
            reason = e.GetErrorMessage();
        } catch (const std::bad_alloc&) {
            damaged = true;
            reason = L"out of memory";
        } catch (const CException& e) {
            // Something like a read error from the disk: damaged stays false and the file is kept.
            reason = e.GetErrorMessage();
        }
    }  // closed here, so it can be deleted
    if (why) *why = reason;
    if (!damaged) return ObjectFileLoad::kept;
    DeletePath(path);
    return ObjectFileLoad::deleted;
}

bool SaveObjectFile(CObject& object, const CString& path, CString* why)
{
    // Next to the target, hence on the same volume, where a plain rename can replace it.
    CString temp = path + L".tmp";
    CString reason;
    try {
        CFile file;
        CFileException openError;
        if (!file.Open(temp, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive | CFile::modeNoInherit,
                       &openError)) {
            if (why) *why = openError.GetErrorMessage();
            return false;
        }
        CArchive ar(&file, CArchive::store, 4096);
        object.Serialize(ar);
        // The archive still buffers data, so it must be closed before the file is flushed and
        // closed.
        ar.Close();
        file.Flush();
        file.Close();
    } catch (const CException& e) {
        reason = e.GetErrorMessage();
        // An empty reason means success below. Without this text a failed write with no message
        // would move an incomplete file over the old one.
        if (reason.IsEmpty()) reason = L"write failed";
    } catch (const std::bad_alloc&) {
        reason = L"out of memory";
    }
    if (reason.IsEmpty() && !MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Read first, before another call can overwrite the thread's last error.
        LONG error = static_cast<LONG>(GetLastError());
        CFileException e(CFileException::OsErrorToException(error), error, path);
        reason = e.GetErrorMessage();
    }
    if (reason.IsEmpty()) return true;
    DeleteFileW(temp);
    if (why) *why = reason;
    return false;
}
