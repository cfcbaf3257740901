// The settings store: the SN file path and SN flash address kept in "global_storage",
// the burn count of this run, and the process's one SN list.
#pragma once

#include "afx.h"
#include "serialnumfile.h"

#include <atomic>

// Relative to the current directory.
extern const wchar_t GLOBAL_STORAGE_FILE[];

class GlobalStorage : public CObject {
    DECLARE_SERIAL(GlobalStorage)

public:
    static const UINT DEFAULT_SN_ADDRESS = 0x7FF004;

    // The process's store. Tests build their own instances; the tool uses only this one.
    static GlobalStorage* Instance();

    GlobalStorage();
    ~GlobalStorage() override;

    // 1 when the file was read or does not exist; 0 when it could not be read (a damaged
    // file is deleted, one that merely cannot be opened now is kept).
    int Load();
    // 1 when the file was replaced as a whole; 0 (logged) when it was not, and then the
    // old file is left as it was.
    int Save();
    void Serialize(CArchive& ar) override;

    SerialNumFile* GetSnFile() { return &m_snFile; }
    CString GetSnPath() const { return m_snPath; }
    void SetSnPath(const CString& path) { m_snPath = path; }
    UINT GetSnAddress() const { return m_snAddress; }
    void SetSnAddress(UINT address) { m_snAddress = address; }
    int IncBurnCount();
    int GetBurnCount() const { return m_burnCount.load(); }

private:
    CCriticalSection m_lock;      // leaf lock over the burn count
    SerialNumFile m_snFile;
    CString m_snPath;             // written on the user interface thread only, while no burn runs
    UINT m_snAddress = DEFAULT_SN_ADDRESS;
    std::atomic<int> m_burnCount{0};   // read without the lock for the count display
};
