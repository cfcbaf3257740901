#include "serialburnpage.h"

#include "customstatic.h"
#include "fileutil.h"
#include "globalstorage.h"
#include "serialportlist.h"
#include "serialports.h"
#include "resource.h"
#include "snaddress.h"

#include <dbt.h>

namespace {

// The serial page's own panel id (the USB page's panel has another).
const UINT IDC_SERIAL_CELLS_PANEL = 12346;

const wchar_t CAPTION_HINT[] = L"提示";

CString LoadText(UINT id)
{
    return AfxLoadString(id);
}

CSerialBurnPage::PortLister g_portLister = &ListSerialPorts;

}  // namespace

IMPLEMENT_DYNAMIC(CSerialBurnPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CSerialBurnPage, CPropertyPage)
    ON_BN_CLICKED(IDC_BTN_START_BURN, &CSerialBurnPage::OnBnClickedStartBurn)
    ON_BN_CLICKED(IDC_BTN_SELECT_FIRMWARE, &CSerialBurnPage::OnBnClickedSelectFirmware)
    ON_BN_CLICKED(IDC_BTN_SET_ADDRESS, &CSerialBurnPage::OnBnClickedSetAddr)
    ON_BN_CLICKED(IDC_BTN_IMPORT_SN, &CSerialBurnPage::OnBnClickedImportSn)
    ON_WM_DESTROY()
    ON_MESSAGE(WM_SHOWWINDOW, &CSerialBurnPage::OnShowWindowMessage)
END_MESSAGE_MAP()

void CSerialBurnPage::SetPortLister(PortLister lister)
{
    // Null restores the system listing, so g_portLister can be called without a check.
    g_portLister = lister ? lister : &ListSerialPorts;
}

CSerialBurnPage::CSerialBurnPage() : CPropertyPage(IDD) {}

CSerialBurnPage::~CSerialBurnPage()
{
    // No serve may outlive the cells it reports into.
    if (m_burning) ToggleBurn();
}

void CSerialBurnPage::DoDataExchange(CDataExchange* dx)
{
    CPropertyPage::DoDataExchange(dx);
}

int CSerialBurnPage::Box(const wchar_t* text, const wchar_t* caption, UINT type)
{
    return MessageBox(text, caption, type);
}

BurnPageControls CSerialBurnPage::CommonControls() const
{
    // The pointers are null until OnInitDialog has run.
    return BurnPageControls{m_packagePath, m_startStop, m_snPath, m_snAddress, m_setAddress};
}

PageBox CSerialBurnPage::CommonBox()
{
    // The returned function captures this page, so it must not be kept beyond the page's life.
    return [this](const wchar_t* text, const wchar_t* caption, UINT type) { return Box(text, caption, type); };
}

BOOL CSerialBurnPage::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_packagePath = GetDlgItem(IDC_EDIT_PACKAGE_PATH);
    m_chooseFirmware = GetDlgItem(IDC_BTN_SELECT_FIRMWARE);
    m_startStop = GetDlgItem(IDC_BTN_START_BURN);
    m_burnCount = GetDlgItem(IDC_EDIT_BURN_COUNT);
    m_snPath = GetDlgItem(IDC_EDIT_SN_PATH);
    m_importSn = GetDlgItem(IDC_BTN_IMPORT_SN);
    m_snAddress = GetDlgItem(IDC_EDIT_SN_ADDRESS);
    m_setAddress = GetDlgItem(IDC_BTN_SET_ADDRESS);
    m_hint = GetDlgItem(IDC_STATIC_HINT);
    CWnd* placeholder = GetDlgItem(IDC_CELLS_PLACEHOLDER);

    m_snAddress->EnableWindow(FALSE);
    m_setAddress->EnableWindow(FALSE);

    CRect area;
    placeholder->GetWindowRect(&area);
    ScreenToClient(&area);
    m_panel.reset(new CCustomStatic);
    m_panel->Create(L"", WS_CHILD, area, this, IDC_SERIAL_CELLS_PANEL);
    m_panel->MoveWindow(&area, TRUE);
    m_panel->ShowWindow(SW_SHOW);

    m_hintFont.CreatePointFont(100, L"宋体");
    m_hint->SetFont(&m_hintFont, TRUE);

    if (m_firmware.getPackagePath().IsEmpty()) m_packagePath->SetWindowText(L"请选择固件");

    m_startStop->EnableWindow(FALSE);
    UpdateStartButton();
    CreateDeviceCells();

    // Neither the hint nor the panel shows before the first burn. ToggleBurn shows the hint
    // itself, because UpdatePanels changes nothing while no serve runs and the panel is hidden.
    m_hint->ShowWindow(SW_HIDE);
    m_panel->ShowWindow(SW_HIDE);
    return TRUE;
}

void CSerialBurnPage::CreateDeviceCells()
{
    CRect client;
    m_panel->GetClientRect(&client);
    // Two columns of eight rows hold the 16 cells, so another SERIAL_CELL_COUNT needs another
    // grid. A client area of 800 by 664 gives w = 400 and h = (664 - 24) / 8 = 80.
    const int w = client.Width() / 2;
    const int h = (client.Height() - 24) / 8;
    CRect r(0, 0, w, h);
    for (int i = 0; i < SERIAL_CELL_COUNT; ++i) {
        m_cells[i].reset(new DeviceCell(m_panel.get()));
        DeviceCell* cell = m_cells[i].get();
        m_avatars[i].SetCell(cell);
        m_avatars[i].SetFirmwareManager(&m_firmware);
        m_avatars[i].SetOwner(this);
        // Create takes the first free control id and returns the next one, so the ids of
        // successive cells follow on from each other.
        m_nextCellId = cell->Create(r, m_nextCellId);
        CString title;
        title.Format(L"DEV%d", i + 1);
        cell->SetTitle(title);
        cell->SetProgress(0);
        cell->EnableChildren(false);
        cell->ShowLabel(false);
        // Even cells step right, odd ones back left and down a row: with w = 400 and h = 80, cells
        // 0, 1 and 2 start at (0,0), (400,0) and (0,80).
        if (i % 2 == 0)
            r.OffsetRect(w, 0);
        else
            r.OffsetRect(-w, h);
    }
}

BOOL CSerialBurnPage::OnSetActive()
{
    m_active = 1;
    m_leftWhileBurning = false;
    UpdateBurnCount();
    ShowStoredSnSettings(CommonControls());
    return CPropertyPage::OnSetActive();
}

BOOL CSerialBurnPage::OnKillActive()
{
    m_leftWhileBurning = false;
    if (!m_burning) return CPropertyPage::OnKillActive();
    if (!ConfirmLeaveWhileBurning(CommonBox())) return FALSE;
    ToggleBurn();
    // The other page may still refuse to be shown, and this one then stays: the flag goes
    // only when the page is hidden.
    m_leftWhileBurning = true;
    return CPropertyPage::OnKillActive();
}

LRESULT CSerialBurnPage::OnShowWindowMessage(WPARAM shown, LPARAM status)
{
    // status 0: the page itself is shown or hidden, not its parent
    if (!shown && status == 0 && m_leftWhileBurning) {
        m_leftWhileBurning = false;
        m_active = 0;
    }
    return Default();
}

void CSerialBurnPage::OnBnClickedSelectFirmware()
{
    CString path;
    // No burning check is needed here, since ToggleBurn disables this button for the length of a
    // burn.
    if (!ChooseOpenFile(this, PACKAGE_FILE_FILTER, &path) || path.IsEmpty()) return;
    LoadChosenPackage(CommonControls(), m_firmware, UART_TEMP_IMAGE_DIR, path, CommonBox());
}

void CSerialBurnPage::OnBnClickedImportSn()
{
    // A serve can hold a record of the loaded SN list through its avatar, so the list must stay as
    // it is during a burn.
    if (m_burning) {
        Box(L"正在烧录中，不能导入！", CAPTION_HINT, MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    CString path;
    if (!ChooseOpenFile(this, SN_FILE_FILTER, &path) || path.IsEmpty()) return;
    ImportChosenSnFile(CommonControls(), path, CommonBox());
}

bool CSerialBurnPage::ReadAddress(UINT* address)
{
    CString text;
    m_snAddress->GetWindowText(text);
    return ParseSnAddress(text, address);
}

void CSerialBurnPage::OnBnClickedSetAddr()
{
    if (m_burning) {
        Box(L"正在烧录中，不能设置！", CAPTION_HINT, MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    UINT address = 0;
    if (!ReadAddress(&address)) {
        Box(L"地址格式错误，请输入16进制地址！", CAPTION_HINT, MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    GlobalStorage::Instance()->SetSnAddress(address);
    GlobalStorage::Instance()->Save();
}

void CSerialBurnPage::OnBnClickedStartBurn()
{
    ToggleBurn();
    // The stop branch of ToggleBurn leaves the panel alone, so it is swapped for the hint here.
    UpdatePanels();
}

void CSerialBurnPage::ToggleBurn()
{
    {
        PortWork work(this);
        StartOrStop();
    }
    HandlePendingBroadcasts();
}

void CSerialBurnPage::StartOrStop()
{
    GlobalStorage* storage = GlobalStorage::Instance();
    if (!m_burning) {
        UINT address = 0;
        if (!ReadAddress(&address)) {
            Box(L"地址格式错误，请输入16进制地址！", CAPTION_HINT, MB_OK | MB_ICONEXCLAMATION);
            return;
        }
        storage->SetSnAddress(address);
        storage->Save();
        m_burning = true;
        m_snAddress->EnableWindow(FALSE);
        m_chooseFirmware->EnableWindow(FALSE);
        m_hint->ShowWindow(SW_SHOW);
        UpdateHint();
        UpdateStartButton();
        ScanPorts();
        return;
    }
    m_burning = false;
    m_chooseFirmware->EnableWindow(TRUE);
    if (storage->GetSnFile()->isLoaded()) m_snAddress->EnableWindow(TRUE);
    StopAll();
    UpdateHint();
    UpdateStartButton();
}

void CSerialBurnPage::ScanPorts()
{
    CArray<SSerInfo, SSerInfo&> ports;
    CString error = g_portLister(ports);
    // The burn goes on without the listed ports (arrivals still come); the reason is
    // left for the debugger output.
    if (!error.IsEmpty()) OutputDebugStringW(L"list serial ports failed: " + error + L"\n");
    char trace[48];
    wsprintfA(trace, "find %d ports\n", static_cast<int>(ports.GetSize()));
    OutputDebugStringA(trace);
    for (INT_PTR i = 0; i < ports.GetSize(); ++i)
        AddPort(ExtractComName(ports[i].strFriendlyName));
    UpdatePanels();
}

SerialAvatar* CSerialBurnPage::FindAvatar(const CString& portName)
{
    // The names and running flags are copied under the lock, and the choice is made on the copy.
    CSingleLock lock(&m_avatarLock, TRUE);
    SerialSlotState slots[SERIAL_CELL_COUNT];
    for (int i = 0; i < SERIAL_CELL_COUNT; ++i) {
        slots[i].port = m_avatars[i].GetPort();
        slots[i].running = m_avatars[i].IsRunning() != 0;
    }
    int index = PickSerialSlot(slots, SERIAL_CELL_COUNT, portName);
    return index < 0 ? nullptr : &m_avatars[index];
}

void CSerialBurnPage::AddPort(const CString& portName)
{
    // A port without a name can never be opened; bound to a cell, the empty name would
    // keep that cell from every real port.
    if (portName.IsEmpty()) return;
    SerialAvatar* avatar = FindAvatar(portName);
    if (avatar == nullptr) {
        CString text;
        text.Format(L"超出支持的设备数量%d", SERIAL_CELL_COUNT);
        Box(text, CAPTION_HINT, MB_OK);
        return;
    }
    // FindAvatar returns a running avatar only when the port name matches, so this port is already
    // being served, for example when it was both listed and announced as arrived. SetPort must not
    // be called on a running avatar.
    if (avatar->IsRunning()) return;
    avatar->SetPort(portName);
    avatar->StartServe();
}

BOOL CSerialBurnPage::OnDeviceChange(UINT eventType, DWORD_PTR data)
{
    if (!m_burning) return TRUE;
    if (eventType != DBT_DEVICEARRIVAL && eventType != DBT_DEVICEREMOVECOMPLETE) return TRUE;
    CString port;
    if (!ReadPortBroadcast(static_cast<LPARAM>(data), &port)) return TRUE;
    // The waits of a start, a stop or another broadcast deliver the messages sent to this
    // thread, this broadcast among them: it is kept and handled once that work is done.
    m_pendingBroadcasts.push_back(PendingBroadcast{eventType, port});
    HandlePendingBroadcasts();
    return TRUE;
}

void CSerialBurnPage::HandlePendingBroadcasts()
{
    if (m_portWork > 0) return;   // the work under way handles them when it is done
    PortWork work(this);
    while (!m_pendingBroadcasts.empty()) {
        PendingBroadcast b = m_pendingBroadcasts.front();
        m_pendingBroadcasts.pop_front();
        if (!m_burning) continue;   // stopped meanwhile: broadcasts change nothing
        CStringA narrow(b.port);
        char trace[160];
        if (b.eventType == DBT_DEVICEARRIVAL) {
            wsprintfA(trace, "device arrived, port=%.100s\n", narrow.GetString());
            OutputDebugStringA(trace);
            AddPort(b.port);
        } else {
            wsprintfA(trace, "device removed, port=%.100s\n", narrow.GetString());
            OutputDebugStringA(trace);
            OnPortRemoved(b.port);
        }
        UpdatePanels();
    }
}

void CSerialBurnPage::OnPortRemoved(const CString& portName)
{
    SerialAvatar* avatar = nullptr;
    {
        CSingleLock lock(&m_avatarLock, TRUE);
        for (SerialAvatar& a : m_avatars) {
            if (a.GetPort() == portName) {
                avatar = &a;
                break;
            }
        }
    }
    if (avatar == nullptr) return;
    // Stop waits for the serve thread, so it runs after the lock is released and before the cell
    // is changed; otherwise a late report could overwrite the removal text. The avatar keeps its
    // port name, so the same port gets this cell when it returns.
    avatar->Stop();
    DeviceCell* cell = avatar->GetCell();
    cell->EnableChildren(false);
    cell->SetStatus(L"设备已移除！");
    cell->SetProgress(0);
}

void CSerialBurnPage::StopAll()
{
    {
        CSingleLock lock(&m_avatarLock, TRUE);
        for (SerialAvatar& a : m_avatars) a.RequestStop();
    }
    // The waits begin only after every avatar has been told to stop, so the total is about that of
    // the slowest serve, not the sum of 16.
    for (SerialAvatar& a : m_avatars) a.FinishStop();
}

void CSerialBurnPage::UpdatePanels()
{
    bool anyRunning = false;
    {
        CSingleLock lock(&m_avatarLock, TRUE);
        for (SerialAvatar& a : m_avatars)
            if (a.IsRunning()) anyRunning = true;
    }
    // The panel's own state: the page itself may be hidden behind another one.
    bool panelShown = (m_panel->GetStyle() & WS_VISIBLE) != 0;
    if (anyRunning && !panelShown) {
        m_panel->ShowWindow(SW_SHOW);
        m_hint->ShowWindow(SW_HIDE);
    } else if (!anyRunning && panelShown) {
        m_panel->ShowWindow(SW_HIDE);
        m_hint->ShowWindow(SW_SHOW);
    }
}

void CSerialBurnPage::UpdateHint()
{
    m_hint->SetWindowText(LoadText(m_burning ? IDS_CONNECT_DEVICE : IDS_BURN_STOPPED));
}

void CSerialBurnPage::UpdateStartButton()
{
    m_startStop->SetWindowText(LoadText(m_burning ? IDS_STOP_BURN : IDS_START_BURN));
}

void CSerialBurnPage::UpdateBurnCount()
{
    // Null until OnInitDialog has looked up the control.
    if (!m_burnCount) return;
    CString text;
    text.Format(L"%ld", static_cast<long>(GlobalStorage::Instance()->GetBurnCount()));
    m_burnCount->SetWindowText(text);
}

void CSerialBurnPage::OnDestroy()
{
    // The child controls still exist during WM_DESTROY, and ToggleBurn needs them. It also clears
    // m_burning, so the destructor does not stop the burn again.
    if (m_burning) ToggleBurn();
    CPropertyPage::OnDestroy();
}
