// The hot-plug monitor and the device sessions.
#include "burnadmin.h"

#include "afxfence.h"
#include "burntrace.h"
#include "fw_download.h"
#include "korvel_device.h"
#include "sysutil.h"

#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps one download session per plugged device, driven by libusbK hot-plug notifications. An
// arrival opens the device, fills a slot in the single engine object, starts a suspended worker
// thread and resumes it once the listener has been told; a removal empties the slot, stops the
// worker and frees the USB objects. The slots are changed under the engine's lock, while waits for
// workers and calls to the listener happen outside it. A global count of running notifications
// lets the release wait until no callback can still hold the engine pointer.
const char* const KORVEL_HOTPLUG_PATTERN = "USB\\VID_1234&PID_5678\\*";

namespace {

BurnAdmin* volatile g_instance = nullptr;
// Notifications of the monitor running right now; the release waits for them to end.
volatile long g_hotplugBusy = 0;
// Only the pointer is kept, so the text must stay valid until the engine is constructed.
const wchar_t* g_libraryOverride = nullptr;

BurnAdmin* ReadInstance()
{
    // Exchanging null for null never changes the pointer; it serves as an atomic read with a full
    // memory barrier.
    return static_cast<BurnAdmin*>(InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(&g_instance), nullptr, nullptr));
}

void WaitForNotifications()
{
    while (InterlockedCompareExchange(&g_hotplugBusy, 0, 0) != 0) {
        // A running notification may be waiting for a window of this thread.
        MSG msg;
        // Peeking makes Windows deliver messages sent from other threads, which unblocks a thread
        // stuck in SendMessage to this one. PM_NOREMOVE leaves posted messages in the queue.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        Sleep(1);
    }
}

}  // namespace

const wchar_t* UsbLibraryFileFor(const CString& osName, BOOL wow64)
{
    // The system name is tested first and outranks the wow64 flag: "Windows 7" with wow64 set
    // gives libusbK_x86.dll, while a name outside these three with wow64 set gives libusbK.dll.
    if (osName == L"Windows XP" || osName == L"Windows Vista" || osName == L"Windows 7")
        return L"libusbK_x86.dll";
    return wow64 ? L"libusbK.dll" : L"libusbK_x86.dll";
}

// Frees from the inside out: the overlapped object, then its pool, then the device handle the pool
// was made on. Null members are skipped and freed ones are cleared, so a session whose pool was
// never created, or a second call, does no harm.
void FreeSessionUsb(BURN_SESSION* ses, KOVL_HANDLE ovl)
{
    const UsbKApi& k = UsbK();
    if (ovl) k.OvlK_Release(ovl);
    if (ses->ovlPool) k.OvlK_Free(ses->ovlPool);
    ses->ovlPool = nullptr;
    if (ses->usbHandle) k.UsbK_Free(ses->usbHandle);
    ses->usbHandle = nullptr;
}

BurnAdmin::BurnAdmin()
    : sessionCount(0), hotHandle(nullptr), listener(nullptr), romReadyDelay(0), closing(0)
{
    for (auto& s : slots) s = nullptr;
    const CString os = GetOsName();
    const BOOL wow64 = IsWow64();
    BURN_TRACE("OS_NAME=%s\n", WideToMultiByte(CP_ACP, os).c_str());
    BURN_TRACE("is64BitOS=%d\n", wow64 ? 1 : 0);
    // The library is chosen here once, so an override has to be set before the first getInstance
    // call.
    UsbKLoad(g_libraryOverride ? g_libraryOverride : UsbLibraryFileFor(os, wow64));
}

void BurnAdmin::overrideLibraryFile(const wchar_t* fileName) { g_libraryOverride = fileName; }

BurnAdmin* BurnAdmin::getInstance()
{
    // Created and released on the user interface thread only.
    BurnAdmin* a = ReadInstance();
    if (a) return a;
    a = new BurnAdmin();
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_instance), a);
    return a;
}

BurnAdmin* BurnAdmin::peekInstance() { return ReadInstance(); }

void BurnAdmin::releaseInstance()
{
    BurnAdmin* a = ReadInstance();
    if (!a) return;
    // No notification may meet the engine from here on: arrivals are refused at once, the
    // monitor is stopped and a notification still running is waited for.
    InterlockedExchange(&a->closing, 1);
    // Waited for here, handling sent messages, and not inside HotK_Free: a removal that waits
    // for a worker which updates a window of this thread would otherwise never end.
    WaitForNotifications();
    if (a->hotHandle) {
        // Success is judged by the thread's last error after the call, so an older value must be
        // cleared first.
        SetLastError(0);
        UsbK().HotK_Free(a->hotHandle);
        DWORD e = GetLastError();
        if (e)
            printf("HotK_Free failed. ErrorCode: %08Xh\n", static_cast<unsigned>(e));
        else
            printf("HotK monitor closed successfully!\n");
        a->hotHandle = nullptr;
    }
    // Catches a notification that began after the first wait and before the monitor was freed. The
    // sessions are torn down only after that.
    WaitForNotifications();
    a->Burn_Session_RemoveAll();
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_instance), nullptr);
    WaitForNotifications();  // one that read the pointer just before it was cleared
    delete a;
}

void BurnAdmin::setBurnerImage(const CString& path)
{
    burnerImageW = path;
    burnerImage = WideToMultiByte(CP_ACP, path);
}

// Returns true without doing anything when a monitor is already running, so the new listener is
// then ignored. After a failed start the handle stays null and a later call tries again.
bool BurnAdmin::startMonitor(UsbListener* newListener)
{
    if (hotHandle) return true;
    // Set before the monitor exists, because the first arrivals may be reported while it is still
    // being initialised.
    listener = newListener;
    hotHandle = initHotPlugMonitor();
    return hotHandle != nullptr;
}

KHOT_HANDLE BurnAdmin::initHotPlugMonitor()
{
    KHOT_PARAMS params;
    memset(&params, 0, sizeof params);
    // Devices that are already plugged in are reported as arrivals too, so they need no separate
    // scan.
    params.Flags = KHOT_FLAG_PLUG_ALL_ON_INIT;
    strcpy(params.PatternMatch.DeviceID, KORVEL_HOTPLUG_PATTERN);
    params.OnHotPlug = OnHotPlug;
    printf("Install HotK monitor for DeviceID = %s\n", KORVEL_HOTPLUG_PATTERN);
    KHOT_HANDLE hot = nullptr;
    if (!UsbK().HotK_Init(&hot, &params)) {
        printf("HotK_Init failed. ErrorCode: %08Xh\n", static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    printf("HotK monitor initialized successfully!\n");
    return hot;
}

bool BurnAdmin::hasSessionLocked(const char* deviceId) const
{
    for (BURN_SESSION* s : slots)
        if (s && strcmp(s->deviceId, deviceId) == 0) return true;
    return false;
}

// Puts the session in the first empty slot and returns 1, or 0 for a null session or a full table.
// It neither locks nor looks for duplicates: the caller holds the lock and has checked
// hasSessionLocked.
int BurnAdmin::Burn_Session_Add(BURN_SESSION* session)
{
    BURN_TRACE("Burn_Session_Add\n");
    if (!session || static_cast<uint32_t>(sessionCount) >= MAX_BURN_SESSIONS) return 0;
    for (auto& s : slots) {
        if (!s) {
            s = session;
            InterlockedIncrement(&sessionCount);
            return 1;
        }
    }
    return 0;
}

// Returns 1 when a session was found and destroyed, otherwise 0. Blocks until the worker has
// ended, so it must not be called from that worker or with the lock held.
int BurnAdmin::Burn_Session_Remove(const char* deviceId)
{
    if (!deviceId || sessionCount == 0) return 0;
    BURN_SESSION* ses = nullptr;
    {
        CSingleLock guard(&lock, TRUE);
        for (auto& s : slots) {
            if (s && strcmp(s->deviceId, deviceId) == 0) {
                ses = s;
                // Emptying the slot under the lock makes this call the sole owner of the session;
                // a second removal of the same id finds nothing and returns 0.
                s = nullptr;
                InterlockedDecrement(&sessionCount);
                break;
            }
        }
    }
    if (!ses) return 0;
    if (ses->workerThread) {
        // A zero timeout only asks whether the worker has finished; the stop flag is raised just
        // for one still running.
        if (WaitForSingleObject(ses->workerThread, 0) == WAIT_TIMEOUT) {
            printf("%s: Firmware Download Thread for %s is still alive...\n",
                   "BurnAdmin::Burn_Session_Remove", ses->deviceId);
            InterlockedExchange(&ses->stopFlag, 1);
            WaitHandlingSentMessages(ses->workerThread);
        }
        CloseHandle(ses->workerThread);
        ses->workerThread = nullptr;
    }
    // Only after the worker has ended, since it may be using these handles until then.
    FreeSessionUsb(ses, nullptr);
    // The listener still gets a readable session, but its USB and thread handles are already null
    // and the memory is freed right after, so it must not keep the pointer.
    notifyRemove(ses);
    free(ses);
    return 1;
}

void BurnAdmin::Burn_Session_RemoveAll()
{
    // The ids are copied out because Burn_Session_Remove takes the lock itself and frees the
    // session that holds the original text.
    char ids[MAX_BURN_SESSIONS][KLST_STRING_MAX_LEN];
    unsigned n = 0;
    {
        CSingleLock guard(&lock, TRUE);
        for (BURN_SESSION* s : slots)
            if (s) memcpy(ids[n++], s->deviceId, KLST_STRING_MAX_LEN);
    }
    for (unsigned i = 0; i < n; ++i) Burn_Session_Remove(ids[i]);
}

void BurnAdmin::notifyPlug(BURN_SESSION* session)
{
    BURN_TRACE("notifyPlug\n");
    if (listener) listener->onPlug(session);
}

void BurnAdmin::notifyBurnerReady(BURN_SESSION* session)
{
    if (listener) listener->onBurnerReady(session);
}

void BurnAdmin::notifyRemove(BURN_SESSION* session)
{
    if (listener) listener->onRemove(session);
}

void BurnAdmin::notifyError(BURN_SESSION* session, int code, const std::string& text)
{
    if (listener) listener->onError(session, code, text);
}

BOOL onDeviceArrival(void* context, KLST_DEVINFO_HANDLE info, void* unused)
{
    if (!info || info->Common.Vid != KORVEL_VID || info->Common.Pid != KORVEL_PID) return FALSE;
    BURN_TRACE("%04X:%04X (%s): found %s - %s, DriverID = %04X\n", info->Common.Vid, info->Common.Pid,
               info->Common.InstanceID, info->DeviceDesc, info->Mfg, info->DriverID);
    BurnAdmin* admin = BurnAdmin::peekInstance();
    if (!admin || admin->isClosing()) {
        BURN_TRACE("Instance is null\n");
        return FALSE;
    }
    // An early refusal without the lock, which spares opening the device; the binding check is
    // repeated under the lock before the session is added.
    if (admin->getSessionCount() >= MAX_BURN_SESSIONS) {
        BURN_TRACE("Support at most %d korvel devices cocurrently!\n", static_cast<int>(admin->getSessionCount()));
        return FALSE;
    }
    char deviceId[KLST_STRING_MAX_LEN];
    memcpy(deviceId, info->DeviceID, sizeof deviceId);
    deviceId[sizeof deviceId - 1] = '\0';
    {
        // A second arrival of a device that has its session already: keep the first.
        CSingleLock guard(&admin->lock, TRUE);
        if (admin->hasSessionLocked(deviceId)) {
            BURN_TRACE("%s already has a session, arrival ignored\n", deviceId);
            return FALSE;
        }
    }
    const UsbKApi& k = UsbK();
    KUSB_HANDLE handle = nullptr;
    if (!k.UsbK_Init(&handle, info)) {
        BURN_TRACE("Init device failed (ErrorCode: %08Xh) and CANNOT start FwDownload for %s!!\n",
                   static_cast<unsigned>(GetLastError()), deviceId);
        return FALSE;
    }
    BURN_TRACE("Korvel %s opened successfully!\n", info->Common.InstanceID);
    // Zeroed memory gives null handles and a clear stop flag, which the cleanup paths rely on. It
    // is released with free, so the struct must not need a constructor or destructor.
    BURN_SESSION* ses = static_cast<BURN_SESSION*>(calloc(1, sizeof(BURN_SESSION)));
    if (!ses) {
        BURN_TRACE("No memory for BURN_SESSION!");
        k.UsbK_Free(handle);
        return FALSE;
    }
    ses->usbHandle = handle;
    // A missing pool does not end the arrival: the session goes on with a null pool, which
    // FreeSessionUsb skips.
    if (!k.OvlK_Init(&ses->ovlPool, handle, 1, 0)) ses->ovlPool = nullptr;
    memcpy(ses->deviceId, deviceId, sizeof ses->deviceId);
    ses->busNumber = info->BusNumber;

    CSingleLock guard(&admin->lock, TRUE);
    // Checked again because the lock was released while the device was being opened, and another
    // arrival may have taken the last slot or the same id meanwhile.
    if (admin->getSessionCount() >= MAX_BURN_SESSIONS || admin->hasSessionLocked(deviceId)) {
        guard.Unlock();
        BURN_TRACE("Support at most %d korvel devices cocurrently!\n", static_cast<int>(admin->getSessionCount()));
        FreeSessionUsb(ses, nullptr);
        free(ses);
        return FALSE;
    }
    // Started suspended and resumed after onPlug: no listener call of the worker can come
    // before the device's onPlug.
    uintptr_t thread = _beginthreadex(nullptr, 0, FwDownloadProc, ses, CREATE_SUSPENDED, nullptr);
    if (!thread) {
        guard.Unlock();
        BURN_TRACE("Failed to create Firmware Download thread!\n");
        FreeSessionUsb(ses, nullptr);
        free(ses);
        return FALSE;
    }
    // Stored before the session enters a slot, so whoever finds it there also finds the thread to
    // wait for.
    ses->workerThread = reinterpret_cast<HANDLE>(thread);
    admin->Burn_Session_Add(ses);
    guard.Unlock();
    // Whatever the listener does, the worker must run, or its removal would wait forever.
    AfxFencedVoid("onDeviceArrival", [&] { admin->notifyPlug(ses); });
    ResumeThread(ses->workerThread);
    return TRUE;
}

VOID WINAPI OnHotPlug(KHOT_HANDLE hot, KLST_DEVINFO_HANDLE info, INT plugType)
{
    // Raised before the engine pointer is read. The release clears that pointer and then waits for
    // zero, so a callback either is waited for or sees null.
    InterlockedIncrement(&g_hotplugBusy);
    AfxFencedVoid("OnHotPlug", [&] {
        if (!info) return;
        BURN_TRACE("[%s] %s (%s) [%s] DeviceID=%s InterfaceGUID=%s DevicePath=%s Bus=%d Address=%d\n",
                   plugType == KLST_SYNC_FLAG_ADDED ? "ARRIVAL" : "REMOVAL", info->DeviceDesc, info->Mfg,
                   info->Service, info->DeviceID, info->DeviceInterfaceGUID, info->DevicePath,
                   info->BusNumber, info->DeviceAddress);
        // Other plug types are logged above and otherwise ignored.
        if (plugType == KLST_SYNC_FLAG_ADDED) {
            onDeviceArrival(nullptr, info, nullptr);
        } else if (plugType == KLST_SYNC_FLAG_REMOVED) {
            BurnAdmin* admin = BurnAdmin::peekInstance();
            if (admin && !admin->isClosing()) {
                char deviceId[KLST_STRING_MAX_LEN];
                memcpy(deviceId, info->DeviceID, sizeof deviceId);
                deviceId[sizeof deviceId - 1] = '\0';
                admin->Burn_Session_Remove(deviceId);
            }
        }
    });
    // The early return above leaves only the lambda, so the count is lowered on that path too; a
    // missed decrement would keep the release waiting forever.
    InterlockedDecrement(&g_hotplugBusy);
}
