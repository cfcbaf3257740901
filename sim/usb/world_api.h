// What usbworld.dll offers the libusbK and "kvl_helper.dll" stand-ins: the libusbK
// operations themselves, with the documented results (BOOL and the thread's last error).
// The stand-ins only forward to these, so every object they hand out lives in the world
// and outlives the stand-in being freed and loaded again.
#pragma once

#include "kusb_types.h"
#include "usbworld.h"

#ifdef __cplusplus
extern "C" {
#endif

KW_API BOOL KW_CALL kwi_LstK_InitEx(KLST_HANDLE* list, UINT flags, KLST_PATTERN_MATCH* pattern);
KW_API BOOL KW_CALL kwi_LstK_FindByVidPid(KLST_HANDLE list, INT vid, INT pid,
                                          KLST_DEVINFO_HANDLE* info);
KW_API BOOL KW_CALL kwi_LstK_Free(KLST_HANDLE list);

KW_API BOOL KW_CALL kwi_UsbK_Init(KUSB_HANDLE* handle, KLST_DEVINFO_HANDLE info);
KW_API BOOL KW_CALL kwi_UsbK_Free(KUSB_HANDLE handle);
KW_API BOOL KW_CALL kwi_UsbK_ClaimInterface(KUSB_HANDLE handle, UCHAR number, BOOL isIndex);
KW_API BOOL KW_CALL kwi_UsbK_ReleaseInterface(KUSB_HANDLE handle, UCHAR number, BOOL isIndex);
KW_API BOOL KW_CALL kwi_UsbK_Transfer(KUSB_HANDLE handle, UCHAR pipe, UCHAR* buffer, UINT length,
                                      UINT* transferred, LPOVERLAPPED overlapped, BOOL write);
KW_API BOOL KW_CALL kwi_UsbK_FlushPipe(KUSB_HANDLE handle, UCHAR pipe);
KW_API BOOL KW_CALL kwi_UsbK_ResetPipe(KUSB_HANDLE handle, UCHAR pipe);

KW_API BOOL KW_CALL kwi_OvlK_Init(KOVL_POOL_HANDLE* pool, KUSB_HANDLE handle, INT count,
                                  UINT flags);
KW_API BOOL KW_CALL kwi_OvlK_Free(KOVL_POOL_HANDLE pool);
KW_API BOOL KW_CALL kwi_OvlK_Acquire(KOVL_HANDLE* object, KOVL_POOL_HANDLE pool);
KW_API BOOL KW_CALL kwi_OvlK_Release(KOVL_HANDLE object);
KW_API BOOL KW_CALL kwi_OvlK_ReUse(KOVL_HANDLE object);
KW_API BOOL KW_CALL kwi_OvlK_WaitOrCancel(KOVL_HANDLE object, INT timeoutMs, UINT* transferred);

KW_API BOOL KW_CALL kwi_HotK_Init(KHOT_HANDLE* monitor, KHOT_PARAMS* params);
KW_API BOOL KW_CALL kwi_HotK_Free(KHOT_HANDLE monitor);

// GetDriverVersionA of the helper: nonzero when a version text was written.
KW_API int KW_CALL kwi_GetDriverVersionA(const char* driver, unsigned size, char* buffer);

#ifdef __cplusplus
}
#endif
