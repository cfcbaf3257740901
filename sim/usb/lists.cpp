// Device lists: a snapshot of the plugged devices that match a pattern, as records the
// program reads directly.
#include "world.h"

#include "afxfence.h"

namespace usbsim {
namespace {

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

}  // namespace
}  // namespace usbsim

using namespace usbsim;

extern "C" {

KW_API BOOL KW_CALL kwi_LstK_InitEx(KLST_HANDLE* list, UINT flags, KLST_PATTERN_MATCH* pattern)
{
    return AfxFenced("LstK_InitEx", FALSE, [&]() -> BOOL {
        if (!list) return fail(ERROR_INVALID_PARAMETER);
        *list = nullptr;
        KLST_PATTERN_MATCH p = {};
        if (pattern) {
            p = *pattern;
            // The program's arrays may be filled to the last byte, so the copy gets its own
            // terminators before it is compared; the program's record stays untouched.
            p.DeviceID[KLST_STRING_MAX_LEN - 1] = 0;
            p.DeviceInterfaceGUID[KLST_STRING_MAX_LEN - 1] = 0;
            p.ClassGUID[KLST_STRING_MAX_LEN - 1] = 0;
        }
        Locked l;
        World& w = world();
        if (call_fails(KW_CALL_LSTK_INITEX)) return FALSE;
        DevList* dl = new DevList();
        for (auto& kv : w.devices) {
            Device* d = kv.second;
            if (!d->plugged) continue;
            KLST_DEVINFO* info = new KLST_DEVINFO;
            fill_devinfo(d, info);
            if (pattern_match(p.DeviceID, info->DeviceID) &&
                pattern_match(p.DeviceInterfaceGUID, info->DeviceInterfaceGUID) &&
                pattern_match(p.ClassGUID, info->ClassGUID)) {
                // The list owns the record, and the entry in live is what lets kwi_UsbK_Init
                // accept the pointer later.
                dl->infos.push_back(info);
                w.live[info] = L_INFO;
            } else {
                delete info;
            }
        }
        // A pattern that matches no device still gives a list, just an empty one, and the call
        // succeeds.
        w.live[dl] = L_LIST;
        ++w.counters.lists;
        *list = dl;
        return TRUE;
    });
}

// The record handed back belongs to the list and is gone after kwi_LstK_Free. When two devices
// share the ids, the first in the list is returned. The output is cleared before the other checks,
// so a failed call leaves null there.
KW_API BOOL KW_CALL kwi_LstK_FindByVidPid(KLST_HANDLE list, INT vid, INT pid,
                                          KLST_DEVINFO_HANDLE* info)
{
    return AfxFenced("LstK_FindByVidPid", FALSE, [&]() -> BOOL {
        if (info) *info = nullptr;
        Locked l;
        if (call_fails(KW_CALL_LSTK_FINDBYVIDPID)) return FALSE;
        DevList* dl = lookup<DevList>(list, L_LIST);
        if (!dl) {
            ++world().counters.misuse;
            return fail(ERROR_INVALID_HANDLE);
        }
        if (!info) return fail(ERROR_INVALID_PARAMETER);
        for (KLST_DEVINFO* i : dl->infos)
            if (i->Common.Vid == vid && i->Common.Pid == pid) {
                *info = i;
                return TRUE;
            }
        return fail(ERROR_NO_MORE_ITEMS);
    });
}

KW_API BOOL KW_CALL kwi_LstK_Free(KLST_HANDLE list)
{
    return AfxFenced("LstK_Free", FALSE, [&]() -> BOOL {
        Locked l;
        World& w = world();
        DevList* dl = lookup<DevList>(list, L_LIST);
        if (!dl) {
            ++w.counters.misuse;
            return fail(ERROR_INVALID_HANDLE);
        }
        // Each address leaves live before its memory is released, so a later lookup can't take a
        // freed record for a valid one. Records the program still holds from this list end here
        // too.
        for (KLST_DEVINFO* i : dl->infos) {
            w.live.erase(i);
            delete i;
        }
        w.live.erase(dl);
        --w.counters.lists;
        delete dl;
        return TRUE;
    });
}

}  // extern "C"
