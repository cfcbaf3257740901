// Stand-ins for the USB page's windows in tests of its cell objects and device events:
// cells and a page view that record what they were told, safe to call from every thread.
// Also what the USB page's tests ask of an SN list.
#pragma once

#include "afxmt.h"
#include "burnavatar.h"
#include "serialnumfile.h"
#include "usbdeviceevents.h"

#include <functional>
#include <string>
#include <vector>

namespace usbfakes {

// The SNs the list still hands out, in hand-out order; each is taken and given back.
inline std::vector<std::string> FreeSns(SerialNumFile* list)
{
    std::vector<std::string> out;
    std::vector<SerialNumFile::SnRecord*> taken;
    while (SerialNumFile::SnRecord* r = list->reserve()) {
        out.push_back(r->sn);
        taken.push_back(r);
    }
    for (auto* r : taken) list->release(r);
    return out;
}

class FakeCell : public AvatarCell {
public:
    void SetTitle(const CString& t) override { Set(&title, t, L"title;"); }
    void SetStatus(const CString& t) override { Set(&status, t, L"status;"); }
    void SetLabel(const CString& t) override { Set(&label, t, L"label;"); }
    void SetProgress(int p) override
    {
        CSingleLock l(&lock, TRUE);
        progress = p;
        calls += L"progress;";
    }
    void EnableChildren(bool on) override
    {
        CSingleLock l(&lock, TRUE);
        enabled = on;
        calls += L"enable;";
    }
    void ShowError(int code, const CString& d) override
    {
        CString t;
        t.Format(L"error=0x%x, des=%s", static_cast<unsigned>(code), d.GetString());
        Set(&status, t, L"error;");
    }

    CString Status() { CSingleLock l(&lock, TRUE); return status; }
    CString Title() { CSingleLock l(&lock, TRUE); return title; }
    CString Label() { CSingleLock l(&lock, TRUE); return label; }
    int Progress() { CSingleLock l(&lock, TRUE); return progress; }
    bool Enabled() { CSingleLock l(&lock, TRUE); return enabled; }

    // Unlocked fields for single-threaded tests.
    CString title, status, label, calls;
    int progress = -1;
    bool enabled = false;

private:
    void Set(CString* field, const CString& t, const wchar_t* call)
    {
        CSingleLock l(&lock, TRUE);
        *field = t;
        calls += call;
    }
    CCriticalSection lock;
};

class FakeOwner : public AvatarOwner {
public:
    void UpdateBurnCount() override { InterlockedIncrement(&updates); }
    volatile long updates = 0;
};

class FakeView : public UsbPageView {
public:
    bool IsCellsPanelVisible() override { return panel != 0; }
    void ShowCellsPanel(bool show) override { InterlockedExchange(&panel, show ? 1 : 0); }
    void ReportNoCell() override { InterlockedIncrement(&noCell); }
    CString GetPortLabel(const CString& key) override
    {
        CSingleLock l(&lock, TRUE);
        for (const auto& kv : labels)
            if (kv.first == key) return kv.second;
        return CString();
    }
    std::vector<FirmwareManager::BurnItem> GetBurnImages() override { return images; }

    volatile long panel = 0;
    volatile long noCell = 0;
    std::vector<std::pair<CString, CString>> labels;
    std::vector<FirmwareManager::BurnItem> images;   // set before any device arrives
    CCriticalSection lock;
};

}  // namespace usbfakes
