// The USB engine's device events as the USB page handles them: each device is bound to its
// port's cell, burned by that cell's object and detached again, and the page's cells panel
// follows whether any device is attached. The page forwards its UsbListener calls here.
#pragma once

#include "burnadmin.h"
#include "burnavatar.h"

#include <atomic>
#include <vector>

// What the events change on the page beyond the cells.
class UsbPageView {
public:
    virtual bool IsCellsPanelVisible() = 0;
    // Shows the cells panel and hides the hint line, or the reverse.
    virtual void ShowCellsPanel(bool show) = 0;
    // "avatar is empty": a device on a 17th port. Must not block the calling (hot-plug)
    // thread, which would hold up every later arrival and removal.
    virtual void ReportNoCell() = 0;
    // The stored label of a port; empty for a port without one.
    virtual CString GetPortLabel(const CString& portKey) = 0;
    virtual std::vector<FirmwareManager::BurnItem> GetBurnImages() = 0;

protected:
    ~UsbPageView() = default;
};

class UsbDeviceEvents {
public:
    UsbDeviceEvents(AvatarTable* table, UsbPageView* view) : table(table), view(view) {}

    void onPlug(BURN_SESSION* session);         // hot-plug thread
    void onBurnerReady(BURN_SESSION* session);  // the device's worker thread, for the whole burn
    void onRemove(BURN_SESSION* session);       // hot-plug thread; at a stop the stopping thread
    void onError(BURN_SESSION* session, int code, const std::string& text);  // worker thread

    // Set by the first arrival and never cleared.
    bool DeviceSeen() const { return deviceSeen.load(); }

private:
    AvatarTable* table;
    UsbPageView* view;
    std::atomic<bool> deviceSeen{false};
};
