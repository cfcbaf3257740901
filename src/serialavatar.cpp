#include "serialavatar.h"

#include "afxwin.h"
#include "celltexts.h"
#include "customstatic.h"
#include "firmwaremanager.h"
#include "flash_loader.h"
#include "globalstorage.h"
#include "header_configure.h"
#include "logutil.h"
#include "ram_loader.h"
#include "serialburnpage.h"
#include "serialwindow.h"

#include <process.h>

#include <vector>

const std::string SERIALAVATAR_LOG_TAG = "SerialAvatar";

namespace {

// If every try fails, the pauses alone take 10 x 1000 ms = 10 s, unless a stop cuts them short.
const int RAM_LOADER_TRIES = 10;
const DWORD RAM_LOADER_RETRY_PAUSE_MS = 1000;
const DWORD RAM_LOADER_START_PAUSE_MS = 2000;
const uint32_t SERIAL_BURN_BAUD = 3000000;
const uint8_t END_FLAG = 2;
const uint8_t MD5_ON = 1;

// One starter for all avatars. SetThreadStarter turns null into the default, so this can be called
// without a check.
SerialAvatar::ThreadStarter g_threadStarter = &SerialAvatar::StartSystemThread;

// Adapts the calling convention: _beginthreadex wants __stdcall, SerialServeThread is __cdecl.
unsigned __stdcall ServeEntry(void* avatar)
{
    return SerialServeThread(avatar);
}

// The cast relies on Serve having stored its own SerialAvatar pointer as owner.
SerialAvatar* OwnerOf(UART_SESSION* session)
{
    return session ? static_cast<SerialAvatar*>(session->owner) : nullptr;
}

// Null when the session, its owner or the cell is missing; the callbacks take that as nothing to
// show.
DeviceCell* CellOf(UART_SESSION* session)
{
    SerialAvatar* avatar = OwnerOf(session);
    return avatar ? avatar->GetCell() : nullptr;
}

// Code -1 with HANDSHAKE FAILED becomes "出错, code=-1, des=HANDSHAKE FAILED".
CString ErrorText(int code, const CString& text)
{
    CString s;
    s.Format(L"出错, code=%d, des=%s", code, text.GetString());
    return s;
}

// Cell updates of the thread are window calls that wait for this (the user interface)
// thread, so the wait delivers the messages sent to its windows; it takes no user input.
void WaitForServeThread(HANDLE thread)
{
    // Must not be called with m_sessionLock held: the thread needs that lock in DetachSession
    // before it can end.
    AfxWaitWithMessages(1, &thread, FALSE, INFINITE);
}

}  // namespace

SerialAvatar::SerialAvatar() = default;

SerialAvatar::~SerialAvatar() = default;

void SerialAvatar::SetPort(const CString& name)
{
    m_port = name;
    if (m_cell) m_cell->SetTitle(name);
}

void SerialAvatar::SetSn(SerialNumFile::SnRecord* record, UINT snAddress)
{
    m_sn = record;
    // The hand-out's ticket: the list takes the record back, or marks it, only under it.
    m_snTicket = record ? record->ticket : 0;
    m_snAddress = snAddress;
}

void SerialAvatar::ReleaseSn()
{
    if (m_sn) {
        SerialNumFile* list = GlobalStorage::Instance()->GetSnFile();
        if (list->isLoaded()) list->release(m_sn, m_snTicket);
    }
    m_sn = nullptr;
    m_snTicket = 0;
}

void SerialAvatar::AttachSession(UART_SESSION* session)
{
    // The lock closes the gap between the two sides: RequestStop finds either no session, and its
    // flag is seen below, or the new session, which it stops directly.
    CSingleLock lock(&m_sessionLock, TRUE);
    if (m_session) uart_request_stop(m_session);
    m_session = session;
    // A stop that came before the serve had its session still ends this serve.
    if (m_stopRequested) uart_request_stop(session);
}

void SerialAvatar::DetachSession(UART_SESSION* session)
{
    CSingleLock lock(&m_sessionLock, TRUE);
    // Clears the pointer only if it is still this session, so a newer one is not lost.
    if (m_session == session) m_session = nullptr;
}

void SerialAvatar::SetThreadStarter(ThreadStarter starter)
{
    g_threadStarter = starter ? starter : &SerialAvatar::StartSystemThread;
}

HANDLE SerialAvatar::StartSystemThread(LPVOID avatar, DWORD* error)
{
    // The C runtime's own thread start, so the runtime's per-thread state is set up.
    uintptr_t h = _beginthreadex(nullptr, 0, &ServeEntry, avatar, 0, nullptr);
    if (h == 0) {
        *error = GetLastError();
        return nullptr;
    }
    // A handle from _beginthreadex is not closed by the runtime, so it belongs to the caller, who
    // must close it.
    return reinterpret_cast<HANDLE>(h);
}

bool SerialAvatar::AwaitServeThread()
{
    if (!m_thread.IsValid()) return true;
    if (m_awaitingThread) return false;
    m_awaitingThread = true;
    WaitForServeThread(m_thread.Get());
    m_awaitingThread = false;
    m_thread.Close();
    return true;
}

void SerialAvatar::StartServe()
{
    if (IsRunning()) return;
    // The previous serve cleared running as its last step, so its thread is at most a
    // log line from its end; its handle goes before a new one replaces it. While a wait
    // for it is under way further out, this cell is being stopped: nothing starts.
    if (!AwaitServeThread()) return;
    if (m_sn && !m_snWritten) ReleaseSn();
    m_sn = nullptr;
    m_snTicket = 0;
    m_snWritten = 0;

    SerialNumFile* list = GlobalStorage::Instance()->GetSnFile();
    if (list->isLoaded()) {
        SerialNumFile::SnRecord* record = list->reserve();
        if (record == nullptr) {
            if (m_cell) {
                m_cell->SetProgress(0);
                m_cell->SetStatus(SN_USED_UP_TEXT);
            }
            return;
        }
        SetSn(record, GlobalStorage::Instance()->GetSnAddress());
    }

    {
        CSingleLock lock(&m_sessionLock, TRUE);
        m_stopRequested = false;
    }
    InterlockedExchange(&m_running, 1);
    DWORD error = 0;
    HANDLE thread = g_threadStarter(this, &error);
    if (thread == nullptr) {
        char trace[64];
        wsprintfA(trace, "create serve thread failed, error=%d\n", static_cast<int>(error));
        OutputDebugStringA(trace);
        // Left running, the cell could never be served again and its SN would stay
        // reserved: the start is undone and the failure shown.
        InterlockedExchange(&m_running, 0);
        ReleaseSn();
        if (m_cell) {
            CString why;
            why.Format(L"CREATE SERVE THREAD FAILED, ERROR=%lu", error);
            m_cell->SetProgress(0);
            m_cell->SetStatus(ErrorText(-1, why));
            m_cell->EnableChildren(false);
        }
        return;
    }
    m_thread.Attach(thread);
}

// Only asks and does not wait, so several avatars can be told to stop before the first is waited
// for.
void SerialAvatar::RequestStop()
{
    {
        CSingleLock lock(&m_sessionLock, TRUE);
        m_stopRequested = true;
        if (m_session) uart_request_stop(m_session);
    }
    // Ends a pause in Serve early, such as the 2000 ms after the RAM loader, instead of letting it
    // run out.
    m_wake.SetEvent();
}

void SerialAvatar::FinishStop()
{
    // A wait for the thread already under way further out finishes this stop.
    if (!AwaitServeThread()) return;
    if (!m_snWritten) ReleaseSn();
    InterlockedExchange(&m_running, 0);
}

void SerialAvatar::Stop()
{
    RequestStop();
    FinishStop();
}

// A failure the loader did not report: shown like a reported one, but the SN stays, since
// the remaining images and the SN are still written.
void SerialAvatar::ShowFailure(int code, const CString& text)
{
    if (!m_cell) return;
    m_cell->SetStatus(ErrorText(code, text));
    m_cell->EnableChildren(false);
    m_errorShowing = true;
}

// 0 when the image counts as written.
int SerialAvatar::DownloadImage(UART_SESSION* session, const CString& path, UINT flashAddress,
                                CString* silentFailure)
{
    CStringA narrowPath(path);
    SerialPlacement place = PlaceSerialImage(flashAddress);
    LogI(SERIALAVATAR_LOG_TAG, __LINE__, "START TO BURN %s, ADDR=0x%x", narrowPath.GetString(), place.window);
    LogI(SERIALAVATAR_LOG_TAG, __LINE__, "DOWNLOAD TO FLASH WITH MD5 CHECK");

    // Compared again after the download to tell whether the loader reported the failure itself
    // through serial_on_error.
    int reportsBefore = m_errorReports;
    // Stays -1 for a route that sends nothing, so such an image counts as not written.
    int r = -1;
    switch (place.route) {
    case SERIAL_ROUTE_FLASH:
    case SERIAL_ROUTE_OUTSIDE_FLASH:   // the loader refuses the window address itself
        r = flash_loader_download_file(session, narrowPath.GetString(), place.window, END_FLAG, MD5_ON);
        break;
    case SERIAL_ROUTE_RAM:
        LogI(SERIALAVATAR_LOG_TAG, __LINE__, "DOWNLOAD CODE TO RAM WITH MD5 CHECK");
        r = flash_loader_download_ram(session, narrowPath.GetString(), place.window, END_FLAG);
        // Counted as written, though the serial loader cannot place code in RAM: the log
        // says so, since the device never received it.
        LogI(SERIALAVATAR_LOG_TAG, __LINE__, "IMAGE %s AT ADDR=0x%x IS IN THE RAM WINDOW: NOT SENT",
             narrowPath.GetString(), place.window);
        break;
    case SERIAL_ROUTE_NOT_SENT:
        break;
    }
    // Speaks up only for a silent failure. If the count went from 0 to 1 the cell already shows
    // the loader's error, and after a stop a failed download is expected.
    if (r != 0 && m_errorReports == reportsBefore && !uart_is_stopped(session)) {
        *silentFailure = DescribeUnwrittenImage(path, flashAddress);
        LogE(SERIALAVATAR_LOG_TAG, __LINE__, "%s", CStringA(*silentFailure).GetString());
        ShowFailure(-1, *silentFailure);
    }
    return r;
}

// True when the SN was written.
bool SerialAvatar::DownloadSn(UART_SESSION* session, CString* silentFailure)
{
    CString sn(m_sn->sn.c_str());
    UINT window = m_snAddress + SERIAL_WINDOW_BASE;
    CString name;
    name.Format(L"SN=%s", sn.GetString());
    LogI(SERIALAVATAR_LOG_TAG, __LINE__, "DOWNLOAD TO FLASH WITH MD5 CHECK");

    int reportsBefore = m_errorReports;
    int r = -1;
    if (m_snAddress < SERIAL_WINDOW_BASE) {
        r = flash_loader_download_buffer(session, reinterpret_cast<const uint8_t*>(m_sn->sn.data()),
                                         static_cast<uint32_t>(m_sn->sn.size()), window, END_FLAG, MD5_ON,
                                         &name);
    }
    if (r == 0) {
        m_snWritten = 1;
        // Kept apart: once marked, the record belongs to the list again (a record of a
        // list replaced meanwhile may even be gone).
        m_writtenSn = m_sn->sn;
        SerialNumFile* list = GlobalStorage::Instance()->GetSnFile();
        if (list->isLoaded() && !list->markUsed(m_sn, m_snTicket)) {
            // The SN is in the device, but its line still says free: this run withholds
            // it, a later run would hand it out again unless someone mends the file.
            m_snNotMarked = true;
            LogE(SERIALAVATAR_LOG_TAG, __LINE__, "SN %s burned into the device on %s but not marked used in the SN file",
                 m_writtenSn.c_str(), CStringA(m_port).GetString());
        }
        return true;
    }
    if (m_errorReports == reportsBefore && !uart_is_stopped(session)) {
        *silentFailure = DescribeUnwrittenSn(sn, m_snAddress);
        LogE(SERIALAVATAR_LOG_TAG, __LINE__, "%s", CStringA(*silentFailure).GetString());
        ShowFailure(-1, *silentFailure);
    }
    ReleaseSn();
    return false;
}

void SerialAvatar::Serve()
{
    CStringA narrowPort(m_port);
    LogI(SERIALAVATAR_LOG_TAG, __LINE__, "start serve thread, port=%s", narrowPort.GetString());
    std::vector<FirmwareManager::BurnItem> images;
    if (m_firmware) images = m_firmware->getBurnImages();
    m_errorReports = 0;
    m_errorShowing = false;
    m_snNotMarked = false;
    m_writtenSn.clear();

    UART_SESSION* session = uart_create_session();
    if (session == nullptr) {
        if (m_cell) {
            m_cell->SetStatus(ErrorText(-1, L"OUT OF MEMORY"));
            m_cell->EnableChildren(false);
        }
        ReleaseSn();
        InterlockedExchange(&m_running, 0);
        LogI(SERIALAVATAR_LOG_TAG, __LINE__, "serve thread stopped, port=%s", narrowPort.GetString());
        return;
    }
    session->progressCallback = &serial_on_progress;
    session->successCallback = &serial_on_success;
    session->errorCallback = &serial_on_error;
    session->owner = this;
    AttachSession(session);
    serial_reset_cell(session);
    uart_open_port(session, m_port.GetString());

    bool succeeded = false;
    CString silentFailure;
    do {
        int r = 0;
        for (int attempt = 0; attempt < RAM_LOADER_TRIES; ++attempt) {
            if (uart_is_stopped(session)) break;
            serial_show_status(session, L"准备中...");
            r = ram_loader_download(session);
            if (r == 0) break;
            m_wake.Wait(RAM_LOADER_RETRY_PAUSE_MS);
        }
        if (r != 0) {
            const CString text = L"CONNECT WITH ROM TRIGGER ERROR";
            serial_on_error(session, r, &text);
            LogE(SERIALAVATAR_LOG_TAG, __LINE__, "CONNECT WITH ROM TRIGGER ERROR");
            break;
        }
        if (uart_is_stopped(session)) break;
        m_wake.Wait(RAM_LOADER_START_PAUSE_MS);

        LogI(SERIALAVATAR_LOG_TAG, __LINE__, "SYNC WITH RAM LOADER");
        if (flash_loader_handshake(session) != 0) {
            const CString text = L"HANDSHAKE FAILED";
            serial_on_error(session, -1, &text);
            LogE(SERIALAVATAR_LOG_TAG, __LINE__, "HANDSHAKE FAILED");
            break;
        }

        LogI(SERIALAVATAR_LOG_TAG, __LINE__, "CHANGE BAUDRATE");
        r = flash_loader_change_baudrate(session, SERIAL_BURN_BAUD);
        if (r != 0) {
            CString text;
            text.Format(L"CHANGE BAUDRATE, RET=%d", r);
            serial_on_error(session, r, &text);
            LogE(SERIALAVATAR_LOG_TAG, __LINE__, "CHANGE BAUDRATE, RET=%d", r);
            break;
        }

        size_t written = 0;
        for (const FirmwareManager::BurnItem& item : images) {
            if (uart_is_stopped(session)) break;
            CString failure;
            if (DownloadImage(session, item.name, static_cast<UINT>(item.addr), &failure) == 0)
                ++written;
            else if (!failure.IsEmpty())
                silentFailure = failure;
        }

        // An image that was not written, with or without the loader's report, leaves
        // the device unfinished: its SN goes back to the list unwritten.
        const bool imagesOk = written == images.size();
        bool snOk = true;
        if (!imagesOk) {
            ReleaseSn();
        } else if (m_sn && !m_sn->sn.empty()) {
            CString failure;
            snOk = DownloadSn(session, &failure);
            if (!failure.IsEmpty()) silentFailure = failure;
        }

        if (imagesOk && snOk) {
            serial_on_success(session);
            succeeded = true;
        }
    } while (false);

    // A failure without the loader's report must not leave a progress text that reads as
    // a burn still going on.
    if (!succeeded && !silentFailure.IsEmpty() && !m_errorShowing && !uart_is_stopped(session))
        ShowFailure(-1, silentFailure);

    DetachSession(session);
    uart_destroy_session(session);
    InterlockedExchange(&m_running, 0);
    LogI(SERIALAVATAR_LOG_TAG, __LINE__, "serve thread stopped, port=%s", narrowPort.GetString());
}

// param is the avatar, which must outlive the thread because Serve uses its members up to the end.
UINT __cdecl SerialServeThread(LPVOID param)
{
    return AfxFenced("SerialServeThread", 0u, [param]() -> UINT {
        static_cast<SerialAvatar*>(param)->Serve();
        return 0;
    });
}

void __cdecl serial_on_progress(UART_SESSION* session, const CString* name, int percent)
{
    AfxFencedVoid("serial_on_progress", [&] {
        SerialAvatar* avatar = OwnerOf(session);
        DeviceCell* cell = CellOf(session);
        if (!cell) return;
        CString text;
        text.Format(L"正在写入 %s, 进度 %d%%", name ? name->GetString() : L"", percent);
        cell->SetProgress(percent);
        cell->SetStatus(text);
        // The progress text has replaced whatever error was on the cell, and the check at the end
        // of Serve has to know that.
        avatar->NoteCellText(false);
    });
}

void __cdecl serial_on_error(UART_SESSION* session, int code, const CString* text)
{
    AfxFencedVoid("serial_on_error", [&] {
        SerialAvatar* avatar = OwnerOf(session);
        if (!avatar) return;
        // Noted before the cell is looked up, so DownloadImage and DownloadSn recognise a reported
        // failure even when there is no cell to show it.
        avatar->NoteErrorReport();
        DeviceCell* cell = avatar->GetCell();
        if (!cell) return;
        cell->SetStatus(ErrorText(code, text ? *text : CString()));
        cell->EnableChildren(false);
        avatar->NoteCellText(true);
        avatar->ReleaseSn();
    });
}

void __cdecl serial_on_success(UART_SESSION* session)
{
    AfxFencedVoid("serial_on_success", [&] {
        SerialAvatar* avatar = OwnerOf(session);
        DeviceCell* cell = CellOf(session);
        if (!cell) return;
        CString text = L"烧录成功！";
        if (avatar->IsSnWritten()) {
            CString sn(avatar->WrittenSn().c_str());
            text.AppendFormat(L"SN=%s", sn.GetString());
            if (avatar->IsSnNotMarked()) text += SN_NOT_MARKED_TEXT;
        }
        cell->SetStatus(text);
        avatar->NoteCellText(false);
        GlobalStorage::Instance()->IncBurnCount();
        if (avatar->GetOwner()) avatar->GetOwner()->UpdateBurnCount();
    });
}

void serial_show_status(UART_SESSION* session, const CString& text)
{
    SerialAvatar* avatar = OwnerOf(session);
    DeviceCell* cell = CellOf(session);
    if (!cell) return;
    cell->SetStatus(text);
    avatar->NoteCellText(false);
}

void serial_reset_cell(UART_SESSION* session)
{
    DeviceCell* cell = CellOf(session);
    if (!cell) return;
    // Undoes the EnableChildren(false) that an earlier failure left on the cell.
    cell->EnableChildren(true);
    cell->SetProgress(0);
}
