// The USB burn engine's single instance: the hot-plug monitor for burner devices, one session
// per attached device in 16 slots, one worker thread per device, and the events of each
// device reported to one UsbListener.
#pragma once

#include "afxmt.h"
#include "afxstr.h"
#include "usbk_api.h"

#include <stdint.h>

#include <string>

const unsigned MAX_BURN_SESSIONS = 16;
extern const char* const KORVEL_HOTPLUG_PATTERN;  // "USB\VID_1234&PID_5678\*"

// The engine's record of one attached device. Listeners read only deviceId and busNumber.
struct BURN_SESSION {
    char deviceId[KLST_STRING_MAX_LEN];  // the key of the session
    int busNumber;
    KUSB_HANDLE usbHandle;  // of the burner download; the worker frees and clears it
    HANDLE workerThread;
    volatile long stopFlag;   // set once, by the engine, to stop the worker
    KOVL_POOL_HANDLE ovlPool; // one object for the download; the worker frees and clears it
};

// Device events. Called on the hot-plug thread (onPlug, onRemove), on the device's worker
// thread (onBurnerReady, onError) and at a release on the releasing thread (onRemove).
class UsbListener {
public:
    virtual void onPlug(BURN_SESSION* session) = 0;
    // The burner runs on the device; the listener burns inside this call, on the worker.
    virtual void onBurnerReady(BURN_SESSION* session) = 0;
    // The device left or the engine is released; its worker has ended. Once and last.
    virtual void onRemove(BURN_SESSION* session) = 0;
    virtual void onError(BURN_SESSION* session, int code, const std::string& text) = 0;

protected:
    ~UsbListener() = default;
};

// An arrival from the monitor: opens the device and gives it a session and a worker.
BOOL onDeviceArrival(void* context, KLST_DEVINFO_HANDLE info, void* unused);

// The USB access library file for an operating system's name and WOW64 state.
const wchar_t* UsbLibraryFileFor(const CString& osName, BOOL wow64);

class BurnAdmin {
public:
    static BurnAdmin* getInstance();   // creates it (and loads the library) on the first call
    static BurnAdmin* peekInstance();  // null when none exists
    // Stops the monitor, removes every session (each onRemove on this thread), destroys.
    static void releaseInstance();

    void setBurnerImage(const CString& path);
    std::string getBurnerImage() const { return burnerImage; }
    CString getBurnerImageW() const { return burnerImageW; }
    void setRomReadyDelay(uint32_t ms) { romReadyDelay = ms; }
    uint32_t getRomReadyDelay() const { return romReadyDelay; }
    uint32_t getSessionCount() const { return static_cast<uint32_t>(sessionCount); }

    // True when a monitor runs afterwards. The first listener stays while a monitor runs; after
    // a failed start a later call tries again.
    bool startMonitor(UsbListener* listener);

    int Burn_Session_Add(BURN_SESSION* session);  // under the table lock
    int Burn_Session_Remove(const char* deviceId);
    void Burn_Session_RemoveAll();

    void notifyPlug(BURN_SESSION* session);
    void notifyBurnerReady(BURN_SESSION* session);
    void notifyRemove(BURN_SESSION* session);
    void notifyError(BURN_SESSION* session, int code, const std::string& text);

    KHOT_HANDLE initHotPlugMonitor();

    // Tests only: the library file the next instance loads instead of the one the system's
    // name chooses (still loaded by full path); null restores the choice.
    static void overrideLibraryFile(const wchar_t* fileName);

    bool isClosing() const { return closing != 0; }

private:
    // The arrival places its session under the table lock.
    friend BOOL onDeviceArrival(void* context, KLST_DEVINFO_HANDLE info, void* unused);
    bool hasSessionLocked(const char* deviceId) const;

    BurnAdmin();
    ~BurnAdmin() = default;
    BurnAdmin(const BurnAdmin&) = delete;
    BurnAdmin& operator=(const BurnAdmin&) = delete;

    BURN_SESSION* slots[MAX_BURN_SESSIONS];
    CCriticalSection lock;
    volatile long sessionCount;
    KHOT_HANDLE hotHandle;
    UsbListener* listener;
    std::string burnerImage;  // ANSI code page
    uint32_t romReadyDelay;
    CString burnerImageW;     // the same path in UTF-16, which the download opens
    volatile long closing;    // set by the release before the monitor stops
};

// The monitor's callback, on the library's notification thread.
VOID WINAPI OnHotPlug(KHOT_HANDLE hot, KLST_DEVINFO_HANDLE info, INT plugType);

// Frees a session's download resources in the order the library needs: the object first
// (when given), then the pool, then the device handle; clears what it freed.
void FreeSessionUsb(BURN_SESSION* session, KOVL_HANDLE ovl);
