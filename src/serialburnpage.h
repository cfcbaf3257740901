// The serial burn page: the operator chooses a package, imports SNs, sets the SN address
// and starts the burn; every listed or arriving serial port gets a cell of its own and
// one serve thread.
#pragma once

#include "afxctl.h"
#include "afxdlgs.h"
#include "afxmt.h"
#include "afxcoll.h"
#include "burnpagecommon.h"
#include "firmwaremanager.h"
#include "serialavatar.h"

#include <windows.h>

#include <deque>
#include <memory>

class CCustomStatic;
class DeviceCell;
struct SSerInfo;

const int SERIAL_CELL_COUNT = 16;

class CSerialBurnPage : public CPropertyPage {
    DECLARE_DYNAMIC(CSerialBurnPage)

public:
    enum { IDD = 132 };   // IDD_SERIAL_BURN_PAGE

    CSerialBurnPage();
    ~CSerialBurnPage() override;

    bool IsBurning() const { return m_burning; }
    int IsActive() const { return m_active; }
    // The main dialog passes WM_DEVICECHANGE on while the page is active; always TRUE.
    BOOL OnDeviceChange(UINT eventType, DWORD_PTR data);
    void ToggleBurn();
    // Also called from serve threads after a success.
    void UpdateBurnCount();

    // How the page lists the ports at a start (ListSerialPorts); tests narrow it to their
    // own ports.
    typedef CString (*PortLister)(CArray<SSerInfo, SSerInfo&>& ports);
    static void SetPortLister(PortLister lister);

    SerialAvatar* GetAvatar(int index) { return &m_avatars[index]; }

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;

    void OnBnClickedStartBurn();
    void OnBnClickedSelectFirmware();
    void OnBnClickedSetAddr();
    void OnBnClickedImportSn();
    void OnDestroy();
    LRESULT OnShowWindowMessage(WPARAM shown, LPARAM status);
    DECLARE_MESSAGE_MAP()

private:
    void CreateDeviceCells();
    SerialAvatar* FindAvatar(const CString& portName);
    void AddPort(const CString& portName);
    void ScanPorts();
    void OnPortRemoved(const CString& portName);
    void UpdatePanels();
    void UpdateHint();
    void UpdateStartButton();
    void StopAll();
    void StartOrStop();
    // Handles the kept port broadcasts in their order, unless a start, a stop or a
    // broadcast is under way further out, which then handles them when it is done.
    void HandlePendingBroadcasts();
    // Marks a start, a stop or the handling of broadcasts as under way.
    class PortWork {
    public:
        explicit PortWork(CSerialBurnPage* page) : m_page(page) { ++m_page->m_portWork; }
        ~PortWork() { --m_page->m_portWork; }
        PortWork(const PortWork&) = delete;
        PortWork& operator=(const PortWork&) = delete;
    private:
        CSerialBurnPage* m_page;
    };
    int Box(const wchar_t* text, const wchar_t* caption, UINT type);
    BurnPageControls CommonControls() const;
    PageBox CommonBox();
    // The SN address field by the rule both burn pages share; false when refused.
    bool ReadAddress(UINT* address);

    UINT m_nextCellId = 10000;
    int m_active = 0;
    // Left during a burn, which the leave stopped; the active flag goes when the page is
    // really hidden.
    bool m_leftWhileBurning = false;
    CCriticalSection m_avatarLock;        // over the scans of the 16 avatars
    SerialAvatar m_avatars[SERIAL_CELL_COUNT];
    CWnd* m_packagePath = nullptr;        // 1002
    CWnd* m_chooseFirmware = nullptr;     // 1003
    CWnd* m_startStop = nullptr;          // 1004
    CWnd* m_burnCount = nullptr;          // 1016
    CWnd* m_snPath = nullptr;             // 1008
    CWnd* m_importSn = nullptr;           // 1015
    CWnd* m_snAddress = nullptr;          // 1010
    CWnd* m_setAddress = nullptr;         // 1012
    CWnd* m_hint = nullptr;               // 1011
    std::unique_ptr<CCustomStatic> m_panel;
    CFont m_hintFont;
    FirmwareManager m_firmware;
    bool m_burning = false;
    struct PendingBroadcast {
        UINT eventType;   // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
        CString port;
    };
    std::deque<PendingBroadcast> m_pendingBroadcasts;
    int m_portWork = 0;   // starts, stops and broadcast handlings under way, nested
    std::unique_ptr<DeviceCell> m_cells[SERIAL_CELL_COUNT];
};
