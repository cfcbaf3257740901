// The USB page's cell objects and their binding to ports.
#include "burnavatar.h"

#include "burntrace.h"
#include "logutil.h"

namespace {

const char kTag[] = "BurnAvatar";

CString Utf16(const std::string& ansi)
{
    return CString(ansi.c_str(), static_cast<int>(ansi.size()));
}

}  // namespace

CString UsbPortKey(const CString& deviceId)
{
    // The key is taken from the id as the ANSI code page holds it (what the engine reports),
    // but searched in UTF-16: in a double-byte code page a backslash byte can be the second
    // half of a character.
    CString id(CStringA(deviceId).GetString());
    int slash = id.ReverseFind(L'\\');
    return slash < 0 ? id : id.Mid(slash);
}

BurnAvatar::BurnAvatar() : BurnAvatar(GlobalStorage::Instance(), GlobalStorage::Instance()->GetSnFile()) {}

BurnAvatar::BurnAvatar(GlobalStorage* store, SerialNumFile* list) : storage(store), snList(list) {}

BurnAvatar::~BurnAvatar()
{
    delete agent;
}

void BurnAvatar::Bind(const CString& id)
{
    deviceId = id;
    instanceId = UsbPortKey(id);
}

void BurnAvatar::ReleaseSn()
{
    if (snRecord && snList->isLoaded()) {
        snList->release(snRecord, snTicket);
        ForgetSn();
    }
}

void BurnAvatar::ForgetSn()
{
    // Kept any longer, the pointer could outlive its list and name another burn's record.
    snRecord = nullptr;
    snTicket = 0;
}

BurnAgent* BurnAvatar::PrepareAgent()
{
    if (agent) return nullptr;
    std::string id = CStringA(attachedId.IsEmpty() ? deviceId : attachedId).str();
    if (snList->isLoaded()) {
        snRecord = snList->reserve();
        snTicket = snRecord ? snRecord->ticket : 0;
        if (!snRecord) {
            if (cell) {
                cell->SetProgress(0);
                cell->SetStatus(SN_USED_UP_TEXT);
            }
            return nullptr;
        }
        BurnTraceLine(__FILE__, __LINE__, "SN=%s, device_id=%s\n", snRecord->sn.c_str(), id.c_str());
        agent = new BurnAgent(id);
        agent->setSN(snRecord->sn, storage->GetSnAddress());
    } else {
        agent = new BurnAgent(id);
    }
    return agent;
}

void BurnAvatar::StartBurn(const std::vector<FirmwareManager::BurnItem>& items)
{
    BurnAgent* a = PrepareAgent();
    if (a) a->startBurn(items, this, 1);
}

void BurnAvatar::onBurnStart(BurnAgent*)
{
    if (!cell) return;
    cell->SetTitle(attachedId.IsEmpty() ? deviceId : attachedId);
    cell->EnableChildren(true);
}

void BurnAvatar::onBurnProgress(BurnAgent*, const std::string& text, int percent)
{
    if (!cell) return;
    CString status;
    status.Format(L"正在写入 %s, 进度 %d%%", Utf16(text).GetString(), percent);
    cell->SetProgress(percent);
    cell->SetStatus(status);
}

void BurnAvatar::onItemProgress(BurnAgent*, const FirmwareManager::BurnItem& item, int percent)
{
    if (!cell) return;
    CString status;
    status.Format(L"正在写入 %s, 进度 %d%%", item.name.GetString(), percent);
    cell->SetProgress(percent);
    cell->SetStatus(status);
}

void BurnAvatar::onBurnSuccess(BurnAgent* a)
{
    CString status(L"烧录成功！");
    std::string sn = a ? a->getSN() : std::string();
    if (!sn.empty()) status += CString(L"SN=") + Utf16(sn);
    if (snRecord && snList->isLoaded()) {
        // Marked or not, the reservation is over: the record is not this cell's any more.
        const bool marked = snList->markUsed(snRecord, snTicket);
        ForgetSn();
        if (!marked) {
            // The SN is in the device, but its line still says free: this run withholds it,
            // a later run would hand it out again unless someone mends the file.
            LogE(kTag, __LINE__, "SN %s burned into %s but not marked used in the SN file", sn.c_str(),
                 CStringA(attachedId.IsEmpty() ? deviceId : attachedId).GetString());
            status += SN_NOT_MARKED_TEXT;
        }
    }
    storage->IncBurnCount();
    if (cell) cell->SetStatus(status);
    if (owner) owner->UpdateBurnCount();
}

void BurnAvatar::onBurnError(BurnAgent*, int code, const std::string& text)
{
    // Every code ends the burn with this SN unburned, so it goes back at once.
    ReleaseSn();
    if (!cell) return;
    CString status;
    status.Format(L"出错, code=%d, des=%s", code, Utf16(text).GetString());
    cell->SetStatus(status);
    cell->EnableChildren(false);
}

AvatarTable::AvatarTable(std::vector<BurnAvatar*> list) : avatars(std::move(list)) {}

AvatarTable::~AvatarTable()
{
    for (BurnAvatar* a : avatars) delete a;
}

BurnAvatar* AvatarTable::FindLocked(const CString& deviceId)
{
    CString key = UsbPortKey(deviceId);
    BurnAvatar* freeCell = nullptr;
    for (BurnAvatar* a : avatars) {
        CString bound = a->GetInstanceId();
        if (bound.IsEmpty()) {
            if (!freeCell) freeCell = a;
        } else if (bound == key) {
            a->SetAttachedId(deviceId);
            return a;
        }
    }
    if (freeCell) {
        freeCell->Bind(deviceId);
        freeCell->SetAttachedId(deviceId);
    }
    return freeCell;
}

BurnAvatar* AvatarTable::Find(const CString& deviceId)
{
    CSingleLock guard(&lock, TRUE);
    return FindLocked(deviceId);
}

BurnAvatar* AvatarTable::Attach(const CString& deviceId)
{
    CSingleLock guard(&lock, TRUE);
    BurnAvatar* a = FindLocked(deviceId);
    if (a) a->SetPresent(true);
    return a;
}

std::vector<BurnAvatar*> AvatarTable::Detach(const CString& deviceId)
{
    // By the port, as the binding: a device whose id differs from the first one seen on its
    // port must still give its agent and SN back when it leaves.
    CString key = UsbPortKey(deviceId);
    std::vector<BurnAvatar*> detached;
    CSingleLock guard(&lock, TRUE);
    for (BurnAvatar* a : avatars) {
        if (!a->IsPresent() || a->GetInstanceId() != key) continue;
        a->SetPresent(false);
        BurnAgent* agent = a->GetAgent();
        if (!agent || !agent->isSucceeded()) a->ReleaseSn();
        delete agent;
        a->SetAgent(nullptr);
        detached.push_back(a);
    }
    return detached;
}

std::vector<CString> AvatarTable::DeviceIds()
{
    std::vector<CString> ids;
    CSingleLock guard(&lock, TRUE);
    for (BurnAvatar* a : avatars) ids.push_back(a->GetDeviceId());
    return ids;
}

void AvatarTable::ReleaseUnfinished()
{
    CSingleLock guard(&lock, TRUE);
    for (BurnAvatar* a : avatars) {
        BurnAgent* agent = a->GetAgent();
        if (agent && !agent->isSucceeded()) a->ReleaseSn();
    }
}
