// The device layer over the USB access library.
#include "korvel_device.h"

#include "logutil.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Opens one device by its id and moves bytes over its endpoints with a time limit.
// korvel_device_open builds a record that holds the USB handle, a pool and one overlapped object
// per endpoint; read and write pick the object by endpoint address, start the transfer and wait
// for it. korvel_device_close undoes the open and frees the record. Calls on one endpoint share
// its object, so two transfers on the same endpoint must not run at once, while different
// endpoints use separate objects.
const std::string TAG = "korvel_device";

// The maker's companion library, asked only for the version of an installed WinUSB driver.
typedef int(__cdecl* GetDriverVersionAFn)(const char* driverFile, unsigned int size, char* buffer);

void LogWinUsbVersion()
{
    // Loaded once, by full path like the USB library, and kept until the process ends.
    static HMODULE volatile s_helper = nullptr;
    HMODULE helper = s_helper;
    if (!helper) {
        helper = LoadTrustedDll(L"kvl_helper.dll");
        if (!helper) {
            LogE(TAG, __LINE__, "korvel_burn_agent: open kvl_helper.dll failed\n");
            return;
        }
        s_helper = helper;
    }
    GetDriverVersionAFn getVersion =
        reinterpret_cast<GetDriverVersionAFn>(GetProcAddress(helper, "GetDriverVersionA"));
    if (!getVersion) {
        LogE(TAG, __LINE__, "korvel_burn_agent: GetDriverVersionA not found in kvl_helper.dll\n");
        return;
    }
    char version[256];
    memset(version, 0, sizeof version);
    // A zero return is taken as no version found, and nothing is logged.
    if (getVersion("winusb.sys", sizeof version, version) == 0) return;
    // Ends the text even if the helper filled the whole buffer.
    version[sizeof version - 1] = '\0';
    LogD(TAG, __LINE__,
         "Your usb kernel driver is winusb.sys, verion = %s, and it may be incompatible!\n"
         "Please re-install your usb driver, and STRONGLY recommend to select libusb0.sys!\n",
         version);
}

// Releases what an open acquired, in the order the library expects.
void ReleaseObjects(KORVEL_DEVICE* d)
{
    const UsbKApi& k = UsbK();
    // The objects go back before the pool they came from. Null entries are skipped, so a record
    // left half built by a failed open can be released too.
    KOVL_HANDLE* objects[] = {&d->ovlDataOut, &d->ovlCmdOut, &d->ovlCmdIn, &d->ovlDataIn};
    for (KOVL_HANDLE* o : objects) {
        if (*o) k.OvlK_Release(*o);
        *o = nullptr;
    }
    if (d->ovlPool) k.OvlK_Free(d->ovlPool);
    d->ovlPool = nullptr;
}

bool TransferArgsValid(const KORVEL_DEVICE* d, const unsigned char* buf, unsigned int size,
                       unsigned int ep, unsigned int ep1, unsigned int ep2)
{
    // Each direction passes its own two endpoints, so a read on an OUT endpoint is refused, and so
    // is a zero size.
    return d && buf && size > 0 && (ep == ep1 || ep == ep2);
}

}  // namespace

// Returns a record that the caller must give to korvel_device_close, or null after releasing
// whatever had been acquired.
void* __cdecl korvel_device_open(const char* deviceId)
{
    if (!deviceId) return nullptr;
    size_t idLen = strlen(deviceId);
    if (idLen > KORVEL_MAX_DEVICE_ID) {
        // A cut id could name another device: refuse it whole.
        LogE(TAG, __LINE__, "Device id of %u characters is longer than %u, not opened\n",
             static_cast<unsigned>(idLen), static_cast<unsigned>(KORVEL_MAX_DEVICE_ID));
        return nullptr;
    }
    const UsbKApi& k = UsbK();

    KLST_PATTERN_MATCH pattern;
    memset(&pattern, 0, sizeof pattern);
    // No terminator is copied: the zero fill supplies it, since idLen is at most
    // KLST_STRING_MAX_LEN - 1.
    memcpy(pattern.DeviceID, deviceId, idLen);
    // Wildcards, so that the device id alone narrows the list.
    strcpy(pattern.DeviceInterfaceGUID, "*");
    strcpy(pattern.ClassGUID, "*");
    KLST_HANDLE list = nullptr;
    if (!k.LstK_InitEx(&list, 0, &pattern)) {
        LogE(TAG, __LINE__, "An error occured getting the device list. errorCode = 0x%08x\n",
             static_cast<unsigned>(GetLastError()));
        return nullptr;
    }

    KORVEL_DEVICE* dev = nullptr;
    KUSB_HANDLE handle = nullptr;
    bool ok = false;
    // Each break leaves ok false and leads to the cleanup below, which releases just what had been
    // reached.
    do {
        KLST_DEVINFO_HANDLE info = nullptr;
        if (!k.LstK_FindByVidPid(list, KORVEL_VID, KORVEL_PID, &info) || !info) {
            LogE(TAG, __LINE__, "LstK_FindByVidPid: korvel device not found, errorCode = 0x%08x\n",
                 static_cast<unsigned>(GetLastError()));
            break;
        }
        if (!k.UsbK_Init(&handle, info)) {
            DWORD e = GetLastError();
            // Keeps the cleanup from freeing a handle that was never opened.
            handle = nullptr;
            LogE(TAG, __LINE__, "Init korvel device failed. ErrorCode = 0x%08x\n",
                 static_cast<unsigned>(e));
            if (e == 1 && info->DriverID == 2) LogWinUsbVersion();
            break;
        }
        if (!k.UsbK_ClaimInterface(handle, 0, FALSE)) {
            DWORD e = GetLastError();
            if (e == 259)
                printf("Interface number 0x%02x does not exists.\n", 0);
            else
                printf("UsbK_ClaimInterface failed. ErrorCode: 0x%08x\n", static_cast<unsigned>(e));
            break;
        }
        LogD(TAG, __LINE__, "%s: Korvel (DeviceID = %s) opened successfully!\n",
             "korvel_device_open", deviceId);
        // The zero fill matters: ReleaseObjects tells from null which objects were not acquired.
        dev = static_cast<KORVEL_DEVICE*>(calloc(1, sizeof(KORVEL_DEVICE)));
        if (!dev) {
            LogE(TAG, __LINE__, "Cannot allocate memory for KORVEL_DEVICE struct!\n");
            break;
        }
        dev->usbHandle = handle;
        dev->driverId = info->DriverID;
        // Four objects, one for each endpoint acquired below; the count must grow with that list.
        if (!k.OvlK_Init(&dev->ovlPool, handle, 4, 0)) {
            dev->ovlPool = nullptr;
            LogE(TAG, __LINE__, "OvlK_Init failed. ErrorCode = 0x%08x\n",
                 static_cast<unsigned>(GetLastError()));
            break;
        }
        KOVL_HANDLE* order[] = {&dev->ovlDataOut, &dev->ovlCmdOut, &dev->ovlCmdIn, &dev->ovlDataIn};
        bool acquired = true;
        for (KOVL_HANDLE* o : order) {
            if (!k.OvlK_Acquire(o, dev->ovlPool)) {
                *o = nullptr;
                LogE(TAG, __LINE__, "OvlK_Acquire failed. ErrorCode = 0x%08x\n",
                     static_cast<unsigned>(GetLastError()));
                acquired = false;
                break;
            }
        }
        ok = acquired;
    } while (false);

    // info comes from this list, so the list is freed only after the driver id has been copied out
    // of it.
    k.LstK_Free(list);
    if (ok) return dev;
    if (dev) {
        ReleaseObjects(dev);
        free(dev);
    }
    if (handle) k.UsbK_Free(handle);
    return nullptr;
}

// Returns as soon as one transfer completes, even if it is shorter than buf_size, and goes on only
// when a cancelled wait had delivered something. Bytes and an error can come back together, so a
// caller must look at both.
unsigned int __cdecl korvel_device_read(void* device, unsigned char* buf, unsigned int buf_size,
                                        unsigned int ep_addr, unsigned int timeoutMs,
                                        unsigned long* error)
{
    if (error) *error = 0;
    KORVEL_DEVICE* d = static_cast<KORVEL_DEVICE*>(device);
    assert(TransferArgsValid(d, buf, buf_size, ep_addr, EP_ADDR_CMD_RESP_IN, EP_ADDR_DATA_RESP_IN));
    // Checked in release builds too: callers outside the program reach this through the export.
    if (!TransferArgsValid(d, buf, buf_size, ep_addr, EP_ADDR_CMD_RESP_IN, EP_ADDR_DATA_RESP_IN)) {
        if (error) *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const UsbKApi& k = UsbK();
    KOVL_HANDLE ovl = ep_addr == EP_ADDR_CMD_RESP_IN ? d->ovlCmdIn : d->ovlDataIn;
    const UCHAR pipe = static_cast<UCHAR>(ep_addr);
    unsigned int got = 0;
    for (;;) {
        // Never 0, since the loop repeats only while got is below buf_size.
        const unsigned int want = buf_size - got;
        UINT n = 0;
        k.OvlK_ReUse(ovl);
        if (k.UsbK_ReadPipe(d->usbHandle, pipe, buf + got, want, &n,
                            static_cast<LPOVERLAPPED>(ovl))) {
            return got + (n < want ? n : want);
        }
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
            LogE(TAG, __LINE__, "UsbK_ReadPipe failed. ErrorCode = 0x%08x\n", static_cast<unsigned>(e));
            if (error) *error = e;
            return got;
        }
        n = 0;
        // timeoutMs limits one wait, not the whole call: with buf_size 512, a wait cancelled after
        // 100 bytes is followed by a full new wait for the other 412.
        if (k.OvlK_WaitOrCancel(ovl, static_cast<INT>(timeoutMs), &n)) {
            return got + (n < want ? n : want);
        }
        e = GetLastError();
        if (e == ERROR_CANCELLED && n > 0) {
            // A device that answers in parts keeps the read alive: each part earns a new wait.
            printf("Read endpoint(ep_addr = 0x%02x) cancelled. bytes_read = %d, ErrorCode=0x%08x\n",
                   ep_addr, static_cast<int>(n), static_cast<unsigned>(e));
            got += n < want ? n : want;
            if (got < buf_size) continue;
            return got;
        }
        // Only the library's own driver needs the flush to drop what the cancel left behind.
        if (d->driverId == 0) k.UsbK_FlushPipe(d->usbHandle, pipe);
        // A wait that brought nothing ends the read with its code, while got still counts the
        // parts received earlier.
        if (error) *error = e;
        return got;
    }
}

// Makes a single attempt, with no resuming as in the read. A time-out returns 0 even if part of
// the data went out, so a return of 0 does not prove that the device received nothing.
unsigned int __cdecl korvel_device_write(void* device, unsigned char* buf, unsigned int buf_size,
                                         unsigned int ep_addr, unsigned int timeoutMs,
                                         unsigned long* error)
{
    if (error) *error = 0;
    KORVEL_DEVICE* d = static_cast<KORVEL_DEVICE*>(device);
    assert(TransferArgsValid(d, buf, buf_size, ep_addr, EP_ADDR_DATA_RESP_OUT, EP_ADDR_CMD_RESP_OUT));
    if (!TransferArgsValid(d, buf, buf_size, ep_addr, EP_ADDR_DATA_RESP_OUT, EP_ADDR_CMD_RESP_OUT)) {
        if (error) *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const UsbKApi& k = UsbK();
    KOVL_HANDLE ovl = ep_addr == EP_ADDR_DATA_RESP_OUT ? d->ovlDataOut : d->ovlCmdOut;
    const UCHAR pipe = static_cast<UCHAR>(ep_addr);
    UINT n = 0;
    // A completed object must be made ready again, or the wait returns its stale result.
    k.OvlK_ReUse(ovl);
    if (k.UsbK_WritePipe(d->usbHandle, pipe, buf, buf_size, &n, static_cast<LPOVERLAPPED>(ovl)))
        return n;
    DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) {
        LogE(TAG, __LINE__, "UsbK_WritePipe failed. ErrorCode = 0x%08x\n", static_cast<unsigned>(e));
        if (error) *error = e;
        return 0;
    }
    n = 0;
    if (k.OvlK_WaitOrCancel(ovl, static_cast<INT>(timeoutMs), &n)) return n;
    // Taken before the log and the flush, which may change it.
    e = GetLastError();
    LogE(TAG, __LINE__, "Write endpoint(ep_addr = 0x%02x) did not complete. ErrorCode=0x%08x\n",
         ep_addr, static_cast<unsigned>(e));
    k.UsbK_FlushPipe(d->usbHandle, pipe);
    if (error) *error = e;
    return 0;
}

// Releases in the order objects, pool, interface, USB handle, record, because each depends on the
// ones after it. No transfer may still be running, and the pointer must not be used after the
// call. Null is ignored.
void __cdecl korvel_device_close(void* device)
{
    KORVEL_DEVICE* d = static_cast<KORVEL_DEVICE*>(device);
    if (!d) return;
    const UsbKApi& k = UsbK();
    ReleaseObjects(d);
    if (d->usbHandle) {
        k.UsbK_ReleaseInterface(d->usbHandle, 0, FALSE);
        k.UsbK_Free(d->usbHandle);
        d->usbHandle = nullptr;
    }
    free(d);
}
