// Stands in for libusbK: the operations the burn engine calls, with the library's calling
// convention (stdcall) and names. Each one forwards to the world, which owns every object
// handed out, so this DLL can be freed and loaded again without losing anything.
#include "world_api.h"

extern "C" {

// Passes each call with its arguments unchanged to its kwi_ counterpart and returns that result,
// keeping no state of its own. Nothing runs after the inner call, so the last error it set reaches
// the caller. Callers may bind these exports by name and cast them, as a compiler cannot check;
// under stdcall the callee removes the arguments, so a changed parameter list would upset the
// caller's stack.
BOOL KUSB_API LstK_InitEx(KLST_HANDLE* list, UINT flags, KLST_PATTERN_MATCH* pattern)
{
    return kwi_LstK_InitEx(list, flags, pattern);
}
BOOL KUSB_API LstK_FindByVidPid(KLST_HANDLE list, INT vid, INT pid, KLST_DEVINFO_HANDLE* info)
{
    return kwi_LstK_FindByVidPid(list, vid, pid, info);
}
BOOL KUSB_API LstK_Free(KLST_HANDLE list) { return kwi_LstK_Free(list); }

BOOL KUSB_API UsbK_Init(KUSB_HANDLE* handle, KLST_DEVINFO_HANDLE info)
{
    return kwi_UsbK_Init(handle, info);
}
BOOL KUSB_API UsbK_Free(KUSB_HANDLE handle) { return kwi_UsbK_Free(handle); }
BOOL KUSB_API UsbK_ClaimInterface(KUSB_HANDLE handle, UCHAR number, BOOL isIndex)
{
    return kwi_UsbK_ClaimInterface(handle, number, isIndex);
}
BOOL KUSB_API UsbK_ReleaseInterface(KUSB_HANDLE handle, UCHAR number, BOOL isIndex)
{
    return kwi_UsbK_ReleaseInterface(handle, number, isIndex);
}
// Writing and reading share one function in the world; the closing argument gives the direction,
// TRUE here and FALSE in UsbK_ReadPipe.
BOOL KUSB_API UsbK_WritePipe(KUSB_HANDLE handle, UCHAR pipe, UCHAR* buffer, UINT length,
                             UINT* transferred, LPOVERLAPPED overlapped)
{
    return kwi_UsbK_Transfer(handle, pipe, buffer, length, transferred, overlapped, TRUE);
}
BOOL KUSB_API UsbK_ReadPipe(KUSB_HANDLE handle, UCHAR pipe, UCHAR* buffer, UINT length,
                            UINT* transferred, LPOVERLAPPED overlapped)
{
    return kwi_UsbK_Transfer(handle, pipe, buffer, length, transferred, overlapped, FALSE);
}
BOOL KUSB_API UsbK_FlushPipe(KUSB_HANDLE handle, UCHAR pipe) { return kwi_UsbK_FlushPipe(handle, pipe); }
BOOL KUSB_API UsbK_ResetPipe(KUSB_HANDLE handle, UCHAR pipe) { return kwi_UsbK_ResetPipe(handle, pipe); }

BOOL KUSB_API OvlK_Init(KOVL_POOL_HANDLE* pool, KUSB_HANDLE handle, INT count, UINT flags)
{
    return kwi_OvlK_Init(pool, handle, count, flags);
}
BOOL KUSB_API OvlK_Free(KOVL_POOL_HANDLE pool) { return kwi_OvlK_Free(pool); }
BOOL KUSB_API OvlK_Acquire(KOVL_HANDLE* object, KOVL_POOL_HANDLE pool)
{
    return kwi_OvlK_Acquire(object, pool);
}
BOOL KUSB_API OvlK_Release(KOVL_HANDLE object) { return kwi_OvlK_Release(object); }
BOOL KUSB_API OvlK_ReUse(KOVL_HANDLE object) { return kwi_OvlK_ReUse(object); }
BOOL KUSB_API OvlK_WaitOrCancel(KOVL_HANDLE object, INT timeoutMs, UINT* transferred)
{
    return kwi_OvlK_WaitOrCancel(object, timeoutMs, transferred);
}

BOOL KUSB_API HotK_Init(KHOT_HANDLE* monitor, KHOT_PARAMS* params)
{
    return kwi_HotK_Init(monitor, params);
}
// Waits for a running callback to end, unless called from that callback, so the caller must not
// hold a lock the callback needs.
BOOL KUSB_API HotK_Free(KHOT_HANDLE monitor) { return kwi_HotK_Free(monitor); }

}  // extern "C"
