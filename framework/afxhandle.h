// Owners of kernel handles, closed in the destructor: CHandle for handles that are null
// when absent (threads, events, semaphores, mutexes), CFileHandle for those that are
// INVALID_HANDLE_VALUE when absent (CreateFile, FindFirstFile is apart: see afxfind.h).
#pragma once

#include <windows.h>

template <HANDLE (*Invalid)()>
class CHandleT {
public:
    CHandleT() = default;
    explicit CHandleT(HANDLE h) : m_h(h) {}
    ~CHandleT() { Close(); }
    CHandleT(const CHandleT&) = delete;
    CHandleT& operator=(const CHandleT&) = delete;
    CHandleT(CHandleT&& other) noexcept : m_h(other.Detach()) {}
    CHandleT& operator=(CHandleT&& other) noexcept
    {
        if (this != &other) Attach(other.Detach());
        return *this;
    }

    bool IsValid() const { return m_h != Invalid(); }
    HANDLE Get() const { return m_h; }
    // closes what it held and takes h
    void Attach(HANDLE h)
    {
        Close();
        m_h = h;
    }
    HANDLE Detach()
    {
        HANDLE h = m_h;
        m_h = Invalid();
        return h;
    }
    bool Close()
    {
        if (!IsValid()) return true;
        BOOL ok = CloseHandle(m_h);
        m_h = Invalid();
        return ok != FALSE;
    }

private:
    HANDLE m_h = Invalid();
};

inline HANDLE AfxNullHandle() { return nullptr; }
inline HANDLE AfxInvalidHandle() { return INVALID_HANDLE_VALUE; }

using CHandle = CHandleT<AfxNullHandle>;
using CFileHandle = CHandleT<AfxInvalidHandle>;
