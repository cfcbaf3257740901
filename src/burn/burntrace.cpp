// Trace lines, the per-thread stop flag and the message-handling wait.
#include "burntrace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Allocated during static initialisation, before any worker exists; TLS_OUT_OF_INDEXES
// leaves every thread unstoppable.
const DWORD g_stopSlot = TlsAlloc();

DWORD StopSlot() { return g_stopSlot; }

}  // namespace

void BurnTraceLine(const char* file, int line, const char* format, ...)
{
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    char text[1024];
    int n = std::snprintf(text, sizeof text, "%s(%d): ", base, line);
    if (n < 0 || n >= static_cast<int>(sizeof text)) n = 0;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + n, sizeof text - n, format, args);
    va_end(args);
    text[sizeof text - 1] = '\0';
    OutputDebugStringA(text);
}

void BurnBindStopFlag(const volatile long* flag)
{
    DWORD slot = StopSlot();
    if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, const_cast<long*>(flag));
}

bool BurnStopRequested()
{
    DWORD slot = StopSlot();
    if (slot == TLS_OUT_OF_INDEXES) return false;
    const volatile long* flag = static_cast<const volatile long*>(TlsGetValue(slot));
    return flag && *flag != 0;
}

void WaitHandlingSentMessages(void* handle)
{
    HANDLE h = static_cast<HANDLE>(handle);
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(1, &h, FALSE, INFINITE, QS_SENDMESSAGE);
        if (r != WAIT_OBJECT_0 + 1) return;  // signalled, or the handle is unusable
        // Peeking delivers the sent messages; PM_QS_SENDMESSAGE keeps posted ones queued.
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}
