// The USB page's per-cell objects: the burn of the device bound to one of the 16 cells, with
// its agent and its reserved SN, and the table that binds devices to cells by their port.
#pragma once

#include "afx.h"
#include "burnagent.h"
#include "celltexts.h"
#include "globalstorage.h"
#include "serialnumfile.h"

#include <string>
#include <vector>

const int USB_CELL_COUNT = 16;

// The port key of a USB device id: from its last backslash to its end, the backslash
// included; the whole id when it has none. It tells the USB ports apart and keys the labels.
CString UsbPortKey(const CString& deviceId);

// What a cell object changes on screen. Each call is one window call, so it is made with no
// lock held (the window's thread may be waiting for those locks).
class AvatarCell {
public:
    virtual void SetTitle(const CString& text) = 0;
    virtual void SetStatus(const CString& text) = 0;
    virtual void SetProgress(int percent) = 0;
    virtual void EnableChildren(bool enable) = 0;
    virtual void ShowError(int code, const CString& description) = 0;
    virtual void SetLabel(const CString& text) = 0;

protected:
    ~AvatarCell() = default;
};

// Told when a burn has been counted.
class AvatarOwner {
public:
    virtual void UpdateBurnCount() = 0;

protected:
    ~AvatarOwner() = default;
};


class BurnAvatar final : public BurnListener {
public:
    // The process's settings store and SN list.
    BurnAvatar();
    // Tests give their own.
    BurnAvatar(GlobalStorage* storage, SerialNumFile* snList);
    ~BurnAvatar();
    BurnAvatar(const BurnAvatar&) = delete;
    BurnAvatar& operator=(const BurnAvatar&) = delete;

    void onBurnStart(BurnAgent* agent) override;
    void onBurnProgress(BurnAgent* agent, const std::string& text, int percent) override;
    void onItemProgress(BurnAgent* agent, const FirmwareManager::BurnItem& item, int percent) override;
    void onBurnSuccess(BurnAgent* agent) override;
    void onBurnError(BurnAgent* agent, int code, const std::string& text) override;

    // Burns the attached device with the list on the calling (worker) thread; returns when
    // the burn has ended. Nothing when an agent is held already.
    void StartBurn(const std::vector<FirmwareManager::BurnItem>& items);
    // The first half of StartBurn: reserves the SN (when a list is loaded) and creates the
    // agent. Null when an agent is held already or no SN is left (the cell then says so).
    BurnAgent* PrepareAgent();
    // Gives a reserved SN back to the list, once.
    void ReleaseSn();

    bool IsPresent() const { return present; }
    void SetPresent(bool on) { present = on; }
    CString GetDeviceId() const { return deviceId; }
    CString GetInstanceId() const { return instanceId; }
    // Sets the device id and the port key derived from it.
    void Bind(const CString& id);
    // The full id of the device attached now; the agent opens this one (a device on the
    // bound port may report an id that differs from the first one seen there).
    CString GetAttachedId() const { return attachedId; }
    void SetAttachedId(const CString& id) { attachedId = id; }
    BurnAgent* GetAgent() const { return agent; }
    void SetAgent(BurnAgent* a) { agent = a; }
    AvatarCell* GetCell() const { return cell; }
    void SetCell(AvatarCell* c) { cell = c; }
    void SetOwner(AvatarOwner* o) { owner = o; }
    // The record reserved for the device attached now; null once it is marked or returned.
    const SerialNumFile::SnRecord* GetSnRecord() const { return snRecord; }

private:
    void ForgetSn();

    bool present = false;
    CString deviceId;     // the id the cell was bound with; never changed afterwards
    CString instanceId;   // its port key; never changed once set
    BurnAgent* agent = nullptr;
    AvatarCell* cell = nullptr;
    AvatarOwner* owner = nullptr;
    SerialNumFile::SnRecord* snRecord = nullptr;
    ULONGLONG snTicket = 0;   // the hand-out that gave snRecord to this cell
    CString attachedId;
    GlobalStorage* storage;
    SerialNumFile* snList;
};

// The 16 cell objects and the lock over their binding and detaching. Lock order: this
// table's lock, then the SN list's lock (a detach returns SNs under it).
class AvatarTable {
public:
    // Takes ownership of the cell objects (the page makes USB_CELL_COUNT).
    explicit AvatarTable(std::vector<BurnAvatar*> avatars);
    ~AvatarTable();
    AvatarTable(const AvatarTable&) = delete;
    AvatarTable& operator=(const AvatarTable&) = delete;

    BurnAvatar* At(int index) const { return avatars[index]; }
    int Count() const { return static_cast<int>(avatars.size()); }

    // The cell bound to the device's port, else the lowest free cell, now bound to the port;
    // null when 16 other ports hold every cell. The found cell's attached id becomes
    // deviceId.
    BurnAvatar* Find(const CString& deviceId);
    // Find, and the cell is marked present: a device arrived.
    BurnAvatar* Attach(const CString& deviceId);
    // The present cells of the device's port: each is no longer present, its SN goes back
    // unless its burn succeeded and its agent is deleted. Returns them for their window
    // updates, which the caller makes after this has left the lock.
    std::vector<BurnAvatar*> Detach(const CString& deviceId);
    // Each cell's bound device id, empty for a free cell, read under the lock.
    std::vector<CString> DeviceIds();
    // At a stop: the SN of every agent whose burn did not succeed goes back.
    void ReleaseUnfinished();

private:
    BurnAvatar* FindLocked(const CString& deviceId);

    std::vector<BurnAvatar*> avatars;
    CCriticalSection lock;
};
