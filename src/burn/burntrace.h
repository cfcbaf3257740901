// Diagnostic trace of the USB engine: one line to the debugger output, prefixed with the
// source file and line. Trace lines never reach the run log.
#pragma once

void BurnTraceLine(const char* file, int line, const char* format, ...)
    __attribute__((format(gnu_printf, 3, 4)));

#define BURN_TRACE(...) BurnTraceLine(__FILE__, __LINE__, __VA_ARGS__)

// The stop request of the burn that runs on the calling thread: the worker thread of a
// device binds its session's stop flag, so the burn agent, which knows no session, can end
// a burn the engine is stopping. A thread with nothing bound is never stopped.
void BurnBindStopFlag(const volatile long* flag);
bool BurnStopRequested();

// Waits for a thread (or any handle) and meanwhile handles the messages other threads send
// to the calling thread's windows, so a worker that updates a window while it is being
// stopped cannot deadlock the waiting user interface thread. Posted input is left queued.
void WaitHandlingSentMessages(void* handle);
