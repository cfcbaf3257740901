// The USB burn page: package choice, SN import and address, start and stop of the USB burn,
// the 16 device cells bound to their USB ports, and the port labels. It is the USB engine's
// UsbListener; each cell's BurnAvatar is the BurnListener of its device's burn.
#pragma once

#include "afxdlgs.h"
#include "afxgdi.h"
#include "burnadmin.h"
#include "burnavatar.h"
#include "burnpagecommon.h"
#include "customstatic.h"
#include "firmwaremanager.h"
#include "usbdeviceevents.h"
#include "usbtagmap.h"

#include <vector>

extern const wchar_t TAG_MAP_FILE[];   // "tag_map", in the current directory

class DeviceCellView;

class CBurnPage : public CPropertyPage, public UsbListener, private UsbPageView, private AvatarOwner {
    DECLARE_DYNAMIC(CBurnPage)
public:
    CBurnPage();
    ~CBurnPage() override;

    bool IsBurning() const { return m_burning; }
    // Starts the burn when the page is idle, else stops it.
    void ToggleBurn();
    // False when "tag_map" could not be replaced (the operator was told; the old file stays).
    bool SaveTagMap();
    void LoadTagMap();
    // Also on device worker threads, after a successful burn.
    void UpdateBurnCount() override;
    void UpdateStartButton();
    void UpdateHint();
    BOOL CheckUsbDriver();
    void CreateDeviceCells();
    static CString GetInstanceId(const CString& deviceId) { return UsbPortKey(deviceId); }

    // The engine's device events, forwarded to the cells (hot-plug and worker threads).
    void onPlug(BURN_SESSION* session) override;
    void onBurnerReady(BURN_SESSION* session) override;
    void onRemove(BURN_SESSION* session) override;
    void onError(BURN_SESSION* session, int code, const std::string& text) override;

    // For the page's tests.
    DeviceCell* GetCell(int index) const { return m_cells[static_cast<size_t>(index)]; }
    BurnAvatar* GetAvatar(int index) const { return m_avatars.At(index); }
    UsbTagMap& GetTagMap() { return m_tagMap; }
    CCustomStatic* GetCellsPanel() const { return m_cellsPanel; }
    // The system folder below which the driver store is looked for.
    static void SetSystemFolderForTests(const CString& folder);

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;

    void OnBnClickedImportSn();
    void OnBnClickedStartBurn();
    void OnBnClickedSaveLabel();
    void OnBnClickedSelectFirmware();
    void OnBnClickedSetAddr();
    // "avatar is empty", posted by the hot-plug thread and shown here.
    LRESULT OnNoCell(WPARAM, LPARAM);

    DECLARE_MESSAGE_MAP()

private:
    void StartBurn();
    void StopBurn();
    void ShowBox(const wchar_t* text, UINT type = MB_ICONEXCLAMATION);
    BurnPageControls CommonControls() const;
    PageBox CommonBox();

    // UsbPageView, for the device events (hot-plug and worker threads).
    bool IsCellsPanelVisible() override;
    void ShowCellsPanel(bool show) override;
    void ReportNoCell() override;
    CString GetPortLabel(const CString& portKey) override;
    std::vector<FirmwareManager::BurnItem> GetBurnImages() override;

    UINT m_nextCellId = 10000;
    CWnd* m_packagePath = nullptr;
    CWnd* m_selectFirmware = nullptr;
    CWnd* m_startBurn = nullptr;
    CWnd* m_snPath = nullptr;
    CWnd* m_importSn = nullptr;
    CWnd* m_snAddress = nullptr;
    CWnd* m_setAddress = nullptr;
    CWnd* m_burnCount = nullptr;
    CWnd* m_hint = nullptr;
    CCustomStatic* m_cellsPanel = nullptr;   // lives until the process ends
    CFont m_hintFont;
    FirmwareManager m_package;   // changed only while idle, so workers read it unlocked
    bool m_burning = false;      // user interface thread only
    AvatarTable m_avatars;       // the 16 cell objects and the cell-table lock
    UsbTagMap m_tagMap;
    UsbDeviceEvents m_events;    // holds the device-seen flag
    std::vector<DeviceCell*> m_cells;          // live until the process ends
    std::vector<DeviceCellView*> m_cellViews;
};
