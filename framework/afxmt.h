// Synchronisation objects in the framework's names: critical section, event, semaphore,
// and the scoped lock over a critical section.
#pragma once

#include <windows.h>

#include "afxhandle.h"

class CCriticalSection {
public:
    CCriticalSection() { InitializeCriticalSection(&m_cs); }
    ~CCriticalSection() { DeleteCriticalSection(&m_cs); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// An unnamed event; manual reset when asked. The handle lives as long as the object.
class CEvent {
public:
    explicit CEvent(BOOL initiallyOwn = FALSE, BOOL manualReset = FALSE)
        : m_h(CreateEventW(nullptr, manualReset, initiallyOwn, nullptr))
    {
    }
    bool IsValid() const { return m_h.IsValid(); }
    HANDLE Handle() const { return m_h.Get(); }
    operator HANDLE() const { return m_h.Get(); }

    bool SetEvent() { return ::SetEvent(m_h.Get()) != FALSE; }
    bool ResetEvent() { return ::ResetEvent(m_h.Get()) != FALSE; }
    // true when signalled within the time-out (milliseconds, INFINITE allowed)
    bool Wait(DWORD timeoutMs = INFINITE) const
    {
        return WaitForSingleObject(m_h.Get(), timeoutMs) == WAIT_OBJECT_0;
    }

private:
    CHandle m_h;
};

// A semaphore, unnamed unless a name is given. GetLastError() right after construction
// tells ERROR_ALREADY_EXISTS for a named one that another process made first.
class CSemaphore {
public:
    explicit CSemaphore(LONG initialCount = 1, LONG maxCount = 1, LPCWSTR name = nullptr)
        : m_h(CreateSemaphoreW(nullptr, initialCount, maxCount, name))
    {
    }
    bool IsValid() const { return m_h.IsValid(); }
    HANDLE Handle() const { return m_h.Get(); }
    operator HANDLE() const { return m_h.Get(); }

    bool Unlock(LONG count = 1) { return ReleaseSemaphore(m_h.Get(), count, nullptr) != FALSE; }
    bool Lock(DWORD timeoutMs = INFINITE) const
    {
        return WaitForSingleObject(m_h.Get(), timeoutMs) == WAIT_OBJECT_0;
    }

private:
    CHandle m_h;
};

// Holds the lock from construction (when asked) to destruction.
class CSingleLock {
public:
    explicit CSingleLock(CCriticalSection* cs, BOOL initialLock = FALSE) : m_cs(cs)
    {
        if (initialLock) Lock();
    }
    ~CSingleLock() { Unlock(); }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

    void Lock()
    {
        if (!m_locked) { m_cs->Lock(); m_locked = true; }
    }
    void Unlock()
    {
        if (m_locked) { m_locked = false; m_cs->Unlock(); }
    }
    bool IsLocked() const { return m_locked; }

private:
    CCriticalSection* m_cs;
    bool m_locked = false;
};
