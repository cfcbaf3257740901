// The USB page's side of the engine's device events.
#include "usbdeviceevents.h"

#include "burntrace.h"

namespace {

CString DeviceIdOf(const BURN_SESSION* session)
{
    // The engine's id is a zero-terminated text of the ANSI code page.
    char id[sizeof session->deviceId + 1];
    memcpy(id, session->deviceId, sizeof session->deviceId);
    id[sizeof session->deviceId] = 0;
    return CString(id);
}

}  // namespace

void UsbDeviceEvents::onPlug(BURN_SESSION* session)
{
    BurnTraceLine(__FILE__, __LINE__, "onPlug, device_id=%s, bus_no=%d\n", session->deviceId, session->busNumber);
    CString id = DeviceIdOf(session);
    deviceSeen = true;
    if (!view->IsCellsPanelVisible()) view->ShowCellsPanel(true);
    BurnAvatar* avatar = table->Attach(id);
    if (!avatar) {
        view->ReportNoCell();
        return;
    }
    CString label = view->GetPortLabel(UsbPortKey(id));
    if (AvatarCell* cell = avatar->GetCell()) {
        cell->EnableChildren(true);
        cell->SetTitle(id);
        cell->SetStatus(L"设备已插入！");
        // Also for a port without a stored label, so that an old label text goes.
        cell->SetLabel(label);
    }
}

void UsbDeviceEvents::onBurnerReady(BURN_SESSION* session)
{
    BurnTraceLine(__FILE__, __LINE__, "onBurnerReady, device_id=%s\n", session->deviceId);
    BurnAvatar* avatar = table->Find(DeviceIdOf(session));
    if (!avatar) return;
    avatar->StartBurn(view->GetBurnImages());
}

void UsbDeviceEvents::onError(BURN_SESSION* session, int code, const std::string& text)
{
    BurnTraceLine(__FILE__, __LINE__, "onError, device_id=%s, error=0x%x\n", session->deviceId,
                  static_cast<unsigned>(code));
    BurnAvatar* avatar = table->Find(DeviceIdOf(session));
    if (!avatar || !avatar->GetCell()) return;
    avatar->GetCell()->ShowError(code, CString(text.c_str(), static_cast<int>(text.size())));
}

void UsbDeviceEvents::onRemove(BURN_SESSION* session)
{
    BurnTraceLine(__FILE__, __LINE__, "onRemove, device_id=%s\n", session->deviceId);
    BurnAdmin* admin = BurnAdmin::peekInstance();
    if (admin && admin->getSessionCount() == 0 && view->IsCellsPanelVisible()) view->ShowCellsPanel(false);
    // The table's lock is left before the cells are told, since each is a window call.
    for (BurnAvatar* avatar : table->Detach(DeviceIdOf(session))) {
        if (AvatarCell* cell = avatar->GetCell()) {
            cell->EnableChildren(false);
            cell->SetStatus(L"设备已移除！");
            cell->SetProgress(0);
        }
    }
}
