// The serial page's per-cell object: binds a port to its cell, reserves the port's SN,
// runs the port's serve thread (which burns the device through the serial engine) and
// stops it. Also the serve thread itself and the session callbacks that report into the
// cell.
#pragma once

#include "afx.h"
#include "serialnumfile.h"

#include <windows.h>

#include <string>

class CSerialBurnPage;
class DeviceCell;
class FirmwareManager;
struct UART_SESSION;

extern const std::string SERIALAVATAR_LOG_TAG;   // "SerialAvatar"

class SerialAvatar {
public:
    SerialAvatar();
    ~SerialAvatar();
    SerialAvatar(const SerialAvatar&) = delete;
    SerialAvatar& operator=(const SerialAvatar&) = delete;

    void SetCell(DeviceCell* cell) { m_cell = cell; }
    void SetFirmwareManager(FirmwareManager* manager) { m_firmware = manager; }
    void SetOwner(CSerialBurnPage* owner) { m_owner = owner; }
    // The cell's title becomes the name.
    void SetPort(const CString& name);
    CString GetPort() const { return m_port; }
    DeviceCell* GetCell() const { return m_cell; }
    CSerialBurnPage* GetOwner() const { return m_owner; }
    int IsRunning() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_running), 0, 0); }
    int IsSnWritten() const { return m_snWritten; }
    // The SN the current serve wrote (serve thread, once IsSnWritten).
    const std::string& WrittenSn() const { return m_writtenSn; }
    // The SN was written, but its line in the list could not be marked used.
    bool IsSnNotMarked() const { return m_snNotMarked; }

    void SetSn(SerialNumFile::SnRecord* record, UINT snAddress);
    SerialNumFile::SnRecord* GetSn() const { return m_sn; }
    // Gives a held SN back to the list (when one is loaded); the avatar then holds none.
    void ReleaseSn();

    // Serve thread: makes its session reachable for a stop (a session still attached is
    // told to stop), and withdraws it before destroying it.
    void AttachSession(UART_SESSION* session);
    void DetachSession(UART_SESSION* session);

    // User interface thread.
    void StartServe();
    void Stop();
    // The two halves of Stop, so that the page can tell every serve to stop before it
    // waits for the first one: all of them then wind down at once.
    void RequestStop();
    void FinishStop();

    // The serve thread's work (SerialServeThread runs it).
    void Serve();

    // Counts the session's error reports, so the serve can tell a step that failed with
    // a report from one that failed without (serve thread only).
    void NoteErrorReport() { ++m_errorReports; }
    void NoteCellText(bool isError) { m_errorShowing = isError; }

    // How serve threads are started; tests replace it to make a start fail. Returns the
    // thread's handle, or null with the system's error code.
    typedef HANDLE (*ThreadStarter)(LPVOID avatar, DWORD* error);
    static void SetThreadStarter(ThreadStarter starter);
    static HANDLE StartSystemThread(LPVOID avatar, DWORD* error);

private:
    // Waits until the serve thread of the last start has ended and closes its handle.
    // False, without waiting, when such a wait is already under way further out (the
    // messages it delivers led here again): only that one waits on and closes the handle.
    bool AwaitServeThread();
    void ShowFailure(int code, const CString& text);
    int DownloadImage(UART_SESSION* session, const CString& path, UINT flashAddress, CString* silentFailure);
    bool DownloadSn(UART_SESSION* session, CString* silentFailure);

    CString m_port;                      // set on the user interface thread while not running
    volatile LONG m_running = 0;
    CHandle m_thread;                    // the serve thread of the last start
    bool m_awaitingThread = false;       // a wait on m_thread is under way
    DeviceCell* m_cell = nullptr;
    FirmwareManager* m_firmware = nullptr;
    CCriticalSection m_sessionLock;      // over m_session, that session's abort flag and
    UART_SESSION* m_session = nullptr;   // m_stopRequested
    // Set by a stop, cleared by a start: a serve thread that attaches its session after
    // the stop was asked finds it here, since there was no session yet to mark.
    bool m_stopRequested = false;
    CEvent m_wake;                       // auto-reset; set by stops, waited on by pauses
    // Used by the serve thread while it runs and by the user interface thread only before
    // a start and after a stop's wait, so they need no lock.
    SerialNumFile::SnRecord* m_sn = nullptr;
    ULONGLONG m_snTicket = 0;   // the hand-out that gave m_sn to this cell
    UINT m_snAddress = 0;
    int m_snWritten = 0;
    bool m_snNotMarked = false;
    std::string m_writtenSn;
    CSerialBurnPage* m_owner = nullptr;
    // Serve thread only.
    int m_errorReports = 0;
    bool m_errorShowing = false;
};

// The serve thread (the framework's worker-thread procedure; the avatar is the parameter).
UINT __cdecl SerialServeThread(LPVOID param);

// Session callbacks and cell functions; each reaches the cell through the session's owner
// and does nothing without one.
void __cdecl serial_on_progress(UART_SESSION* session, const CString* name, int percent);
void __cdecl serial_on_error(UART_SESSION* session, int code, const CString* text);
void __cdecl serial_on_success(UART_SESSION* session);
void serial_show_status(UART_SESSION* session, const CString& text);
void serial_reset_cell(UART_SESSION* session);
