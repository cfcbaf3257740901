// The settings store.
#include "globalstorage.h"

#include "fileutil.h"
#include "logutil.h"
#include "textutil.h"

#include <new>

const wchar_t GLOBAL_STORAGE_FILE[] = L"global_storage";

IMPLEMENT_SERIAL(GlobalStorage, CObject, 1)

namespace {

const char kTag[] = "GlobalStorage";

// Built with the other static objects, before any application code runs.
GlobalStorage g_storage;

}  // namespace

GlobalStorage* GlobalStorage::Instance()
{
    return &g_storage;
}

GlobalStorage::GlobalStorage() = default;

GlobalStorage::~GlobalStorage() = default;

int GlobalStorage::IncBurnCount()
{
    CSingleLock lock(&m_lock, TRUE);
    return ++m_burnCount;
}

void GlobalStorage::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_snPath << static_cast<DWORD>(m_snAddress);
    } else {
        // Each field changes only once it has been read whole.
        CString path;
        ar >> path;
        m_snPath = path;
        DWORD address;
        ar >> address;
        m_snAddress = address;
    }
}

int GlobalStorage::Load()
{
    if (!IsPathExist(GLOBAL_STORAGE_FILE)) return 1;
    bool damaged = false;
    std::string why;
    {
        CFile file;
        CFileException openError;
        if (!file.Open(GLOBAL_STORAGE_FILE, CFile::modeRead | CFile::shareDenyWrite | CFile::modeNoInherit,
                       &openError)) {
            // Busy or not readable right now: that says nothing about its contents.
            LogE(kTag, __LINE__, "cannot open global_storage (error %ld); kept", openError.m_lOsError);
            return 0;
        }
        try {
            CArchive ar(&file, CArchive::load, 4096);
            Serialize(ar);
            ar.Close();
            file.Close();
            return 1;
        } catch (const CArchiveException& e) {
            // Only the archive says the contents are short or malformed.
            damaged = true;
            why = ErrorText(e);
        } catch (const CException& e) {
            why = ErrorText(e);
        } catch (const std::bad_alloc&) {
            why = "out of memory";
        }
    }   // the file is closed here, so it can be deleted
    if (damaged) {
        LogE(kTag, __LINE__, "global_storage is damaged (%s); deleted", why.c_str());
        DeletePath(GLOBAL_STORAGE_FILE);
    } else {
        LogE(kTag, __LINE__, "reading global_storage failed (%s); kept", why.c_str());
    }
    return 0;
}

int GlobalStorage::Save()
{
    // The new contents go to a file of their own and replace the old file in one step,
    // so a failure at any point leaves the old file whole.
    CString temp = CString(GLOBAL_STORAGE_FILE) + L".tmp";
    std::string why;
    try {
        CFile file;
        CFileException openError;
        if (!file.Open(temp, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive | CFile::modeNoInherit,
                       &openError)) {
            LogE(kTag, __LINE__, "cannot create %s (error %ld)", CStringA(temp).GetString(), openError.m_lOsError);
            return 0;
        }
        CArchive ar(&file, CArchive::store, 4096);
        Serialize(ar);
        ar.Close();
        file.Flush();
        file.Close();
    } catch (const CException& e) {
        why = ErrorText(e);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    }
    if (why.empty() &&
        !MoveFileExW(temp, GLOBAL_STORAGE_FILE, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = Printf("replacing global_storage failed (error %lu)", GetLastError());
    }
    if (why.empty()) return 1;
    DeleteFileW(temp);
    LogE(kTag, __LINE__, "global_storage not saved: %s", why.c_str());
    return 0;
}
