// The USB burn page.
#include "burnpage.h"

#include "fileutil.h"
#include "globalstorage.h"
#include "logutil.h"
#include "objectfile.h"
#include "resource.h"
#include "snaddress.h"
#include "sysutil.h"
#include "usbdriverstore.h"

// Runs the USB burn page: the operator picks a firmware package and an SN file, and starting a
// burn hands the burner image to the BurnAdmin engine and starts its monitor with this page as
// listener. The engine's callbacks go on to m_events, which works with the avatars in m_avatars;
// each avatar reports to its on-screen cell through a DeviceCellView and to the page for the burn
// count. m_burning separates the start path from the stop path. OnInitDialog must have created the
// controls and cells before the other handlers use them. Port labels are loaded in the constructor
// and written back on request.
const wchar_t TAG_MAP_FILE[] = L"tag_map";

namespace {

const char kTag[] = "CBurnPage";
// Private message that carries the "no cell" report from ReportNoCell to OnNoCell on the window's
// own thread.
const UINT WM_APP_NO_CELL = WM_APP + 0x131;
CString g_systemFolder = L"C:\\Windows\\System32\\";

// The raw pointers pass to m_avatars, whose AvatarTable deletes them. Each avatar is made with the
// default constructor, so all of them share the process's settings store and SN list.
std::vector<BurnAvatar*> MakeAvatars()
{
    std::vector<BurnAvatar*> list;
    for (int i = 0; i < USB_CELL_COUNT; ++i) list.push_back(new BurnAvatar());
    return list;
}

}  // namespace

// A cell on screen as the cell objects see it.
class DeviceCellView final : public AvatarCell {
public:
    // Forwards to a cell it does not own; the cell must outlive the calls made through the view.
    explicit DeviceCellView(DeviceCell* c) : cell(c) {}
    void SetTitle(const CString& t) override { cell->SetTitle(t); }
    void SetStatus(const CString& t) override { cell->SetStatus(t); }
    void SetProgress(int p) override { cell->SetProgress(p); }
    void EnableChildren(bool on) override { cell->EnableChildren(on); }
    void ShowError(int code, const CString& d) override { cell->ShowError(code, d); }
    void SetLabel(const CString& t) override { cell->SetLabel(t); }

private:
    DeviceCell* cell;
};

IMPLEMENT_DYNAMIC(CBurnPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CBurnPage, CPropertyPage)
    ON_BN_CLICKED(IDC_BTN_IMPORT_SN, &CBurnPage::OnBnClickedImportSn)
    ON_BN_CLICKED(IDC_BTN_START_BURN, &CBurnPage::OnBnClickedStartBurn)
    ON_BN_CLICKED(IDC_BTN_SAVE_LABEL, &CBurnPage::OnBnClickedSaveLabel)
    ON_BN_CLICKED(IDC_BTN_SELECT_FIRMWARE, &CBurnPage::OnBnClickedSelectFirmware)
    ON_BN_CLICKED(IDC_BTN_SET_ADDRESS, &CBurnPage::OnBnClickedSetAddr)
    ON_MESSAGE(WM_APP_NO_CELL, &CBurnPage::OnNoCell)
END_MESSAGE_MAP()

CBurnPage::CBurnPage()
    : CPropertyPage(IDD_BURN_PAGE), m_avatars(MakeAvatars()), m_events(&m_avatars, this)
{
    // Read before any window exists, so GetPortLabel can answer from the first device on.
    LoadTagMap();
}

CBurnPage::~CBurnPage()
{
    // Members such as m_avatars are destroyed after this body, so for a moment the avatars hold
    // pointers to deleted views: ~BurnAvatar must not touch its cell.
    for (DeviceCellView* v : m_cellViews) delete v;
}

void CBurnPage::SetSystemFolderForTests(const CString& folder) { g_systemFolder = folder; }

void CBurnPage::DoDataExchange(CDataExchange* dx) { CPropertyPage::DoDataExchange(dx); }

BOOL CBurnPage::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_packagePath = GetDlgItem(IDC_EDIT_PACKAGE_PATH);
    m_selectFirmware = GetDlgItem(IDC_BTN_SELECT_FIRMWARE);
    m_startBurn = GetDlgItem(IDC_BTN_START_BURN);
    m_burnCount = GetDlgItem(IDC_EDIT_BURN_COUNT);
    m_snPath = GetDlgItem(IDC_EDIT_SN_PATH);
    m_importSn = GetDlgItem(IDC_BTN_IMPORT_SN);
    m_snAddress = GetDlgItem(IDC_EDIT_SN_ADDRESS);
    m_setAddress = GetDlgItem(IDC_BTN_SET_ADDRESS);
    // The address box starts disabled; the stop path and the failed-start path enable it again
    // only when an SN list is loaded.
    m_snAddress->EnableWindow(FALSE);
    m_setAddress->EnableWindow(FALSE);
    m_hint = GetDlgItem(IDC_STATIC_HINT);

    CRect place;
    GetDlgItem(IDC_CELLS_PLACEHOLDER)->GetWindowRect(&place);
    // GetWindowRect gives screen coordinates, but a child window is placed in its parent's client
    // coordinates.
    ScreenToClient(&place);
    m_cellsPanel = new CCustomStatic();
    m_cellsPanel->Create(L"", WS_CHILD, place, this, IDC_CELLS_PANEL);
    m_cellsPanel->MoveWindow(&place);
    m_cellsPanel->ShowWindow(SW_SHOW);

    // The size is in tenths of a point, so 100 is 10 points. The font is a member because SetFont
    // does not copy it: it must live as long as the control uses it.
    m_hintFont.CreatePointFont(100, L"宋体");
    m_hint->SetFont(&m_hintFont);

    if (m_package.getPackagePath().IsEmpty()) m_packagePath->SetWindowText(L"请选择固件");
    m_startBurn->EnableWindow(FALSE);
    UpdateStartButton();
    // Comes after the panel has its final size, because the cells are measured from its client
    // area.
    CreateDeviceCells();
    m_hint->ShowWindow(SW_HIDE);
    m_cellsPanel->ShowWindow(SW_HIDE);
    return TRUE;
}

void CBurnPage::CreateDeviceCells()
{
    CRect client;
    m_cellsPanel->GetClientRect(&client);
    const int w = client.Width() / 2;
    // Two columns by eight rows, with 24 pixels of height left over. A client area of 800 by 664
    // gives w = 400 and h = (664 - 24) / 8 = 80.
    const int h = (client.Height() - 24) / 8;
    CRect r(0, 0, w, h);
    for (int i = 0; i < USB_CELL_COUNT; ++i) {
        DeviceCell* cell = new DeviceCell(m_cellsPanel);
        DeviceCellView* view = new DeviceCellView(cell);
        // Cell i, view i and avatar i share one index; SaveTagMap relies on it when it pairs
        // avatar i's device id with the label of m_cells[i].
        m_cells.push_back(cell);
        m_cellViews.push_back(view);
        BurnAvatar* avatar = m_avatars.At(i);
        avatar->SetCell(view);
        avatar->SetOwner(this);
        // Create returns the id at which the next cell starts, so the control ids of the cells
        // follow on from one another.
        m_nextCellId = cell->Create(r, m_nextCellId);
        CString title;
        title.Format(L"DEV %d", i + 1);
        cell->SetTitle(title);
        cell->SetProgress(0);
        cell->EnableChildren(false);
        // An even index steps right and an odd one returns to the left, one row down. With w = 400
        // and h = 80, cell 0 is at (0,0), cell 1 at (400,0), cell 2 at (0,80) and cell 15 at
        // (400,560).
        if (i % 2 == 0) {
            r.OffsetRect(w, 0);
        } else {
            r.OffsetRect(-w, h);
        }
    }
}

BOOL CBurnPage::OnSetActive()
{
    // FALSE refuses the activation. The check runs at each activation, so a driver installed in
    // the meantime is found on the next try.
    if (!CheckUsbDriver()) return FALSE;
    UpdateBurnCount();
    ShowStoredSnSettings(CommonControls());
    return CPropertyPage::OnSetActive();
}

BOOL CBurnPage::OnKillActive()
{
    if (!m_burning) return CPropertyPage::OnKillActive();
    if (ConfirmLeaveWhileBurning(CommonBox())) {
        // m_burning is true here, so the toggle takes the stop branch, and the engine is released
        // before the page is left.
        ToggleBurn();
        return CPropertyPage::OnKillActive();
    }
    // FALSE keeps this page active, and the burn goes on.
    return FALSE;
}

BOOL CBurnPage::CheckUsbDriver()
{
    if (IsUsbDriverInStore(GetOsName(), g_systemFolder)) return TRUE;
    ShowBox(L"检测到libusb驱动未安装，请先安装驱动");
    return FALSE;
}

void CBurnPage::ShowBox(const wchar_t* text, UINT type)
{
    MessageBox(text, L"提示", type);
}

BurnPageControls CBurnPage::CommonControls() const
{
    // Filled by position, so the order must match the members of BurnPageControls; the compiler
    // would not notice two swapped controls. The pointers are set in OnInitDialog, so call this
    // only afterwards.
    return BurnPageControls{m_packagePath, m_startBurn, m_snPath, m_snAddress, m_setAddress};
}

PageBox CBurnPage::CommonBox()
{
    // The lambda captures this, so it must not be kept beyond the page's life.
    return [this](const wchar_t* text, const wchar_t* caption, UINT type) { return MessageBox(text, caption, type); };
}

void CBurnPage::OnBnClickedSelectFirmware()
{
    CString path;
    // A cancelled dialog leaves the current package as it was.
    if (!ChooseOpenFile(this, PACKAGE_FILE_FILTER, &path)) return;
    LoadChosenPackage(CommonControls(), m_package, USB_TEMP_IMAGE_DIR, path, CommonBox());
}

void CBurnPage::OnBnClickedImportSn()
{
    // Refused during a burn because the cells may hold records reserved from the current SN list.
    if (IsBurning()) {
        ShowBox(L"正在烧录中，不能导入！");
        return;
    }
    CString path;
    if (!ChooseOpenFile(this, SN_FILE_FILTER, &path)) return;
    ImportChosenSnFile(CommonControls(), path, CommonBox());
}

void CBurnPage::OnBnClickedStartBurn() { ToggleBurn(); }
void CBurnPage::OnBnClickedSaveLabel() { SaveTagMap(); }
void CBurnPage::OnBnClickedSetAddr() {}

void CBurnPage::ToggleBurn()
{
    if (m_burning) {
        StopBurn();
    } else {
        StartBurn();
    }
}

void CBurnPage::StartBurn()
{
    UINT address = 0;
    // Parsed before anything is changed, so a malformed address leaves the settings, the controls
    // and the engine alone.
    if (!ParseSnAddress(m_snAddress->GetWindowText(), &address)) {
        ShowBox(L"地址格式错误，请输入16进制地址！");
        return;
    }
    GlobalStorage* storage = GlobalStorage::Instance();
    // Stored before the monitor starts: BurnAvatar::PrepareAgent reads the address from this store
    // when a device's burn begins.
    storage->SetSnAddress(address);
    storage->Save();
    BurnAdmin* admin = BurnAdmin::getInstance();
    m_selectFirmware->EnableWindow(FALSE);
    m_snAddress->EnableWindow(FALSE);
    admin->setRomReadyDelay(100);
    // The package's own burner image comes first. Without one, a current directory of D:\work
    // gives D:\work\images\burner.img, and if the directory cannot be read whole the path becomes
    // .\images\burner.img.
    CString burner = m_package.getBurnerImagePath();
    if (burner.IsEmpty()) {
        CString dir;
        // The whole directory: a cut one would name some other file.
        burner = (GetWholeCurrentDirectory(&dir) ? dir : CString(L".")) + L"\\images\\burner.img";
    }
    admin->setBurnerImage(burner);
    if (!admin->startMonitor(this)) {
        // Nothing would ever be reported: say so and stay idle.
        LogE(kTag, __LINE__, "the USB hot-plug monitor could not be started");
        // Undoes the getInstance above, so admin must not be used after this. m_burning is still
        // false, and the two controls disabled earlier are put back below.
        BurnAdmin::releaseInstance();
        m_selectFirmware->EnableWindow(TRUE);
        if (storage->GetSnFile()->isLoaded()) m_snAddress->EnableWindow(TRUE);
        ShowBox(L"USB库启动失败，无法开始烧录！");
        return;
    }
    // Set only once the monitor runs, so a failed start leaves the page idle and the next click
    // tries again.
    m_burning = true;
    UpdateHint();
    UpdateStartButton();
    m_hint->ShowWindow(SW_SHOW);
}

void CBurnPage::StopBurn()
{
    // Nothing to stop when no engine exists, for example after a failed start.
    if (!BurnAdmin::peekInstance()) return;
    m_selectFirmware->EnableWindow(TRUE);
    if (GlobalStorage::Instance()->GetSnFile()->isLoaded()) m_snAddress->EnableWindow(TRUE);
    // Every attached device is removed on this thread (its onRemove included); the engine's
    // waits keep handling the window calls the device threads send meanwhile.
    BurnAdmin::releaseInstance();
    // Cleared after the release, so the page still counts as burning while the last onRemove calls
    // run.
    m_burning = false;
    UpdateHint();
    UpdateStartButton();
    // Catches agents that no removal has cleaned up. ReleaseSn nulls its record, so an SN already
    // returned by Detach or onBurnError is not given back twice.
    m_avatars.ReleaseUnfinished();
}

void CBurnPage::UpdateStartButton()
{
    // The caption names what the next click will do, so it reads stop while a burn runs.
    m_startBurn->SetWindowText(AfxLoadString(m_burning ? IDS_STOP_BURN : IDS_START_BURN));
}

void CBurnPage::UpdateHint()
{
    m_hint->SetWindowText(AfxLoadString(m_burning ? IDS_CONNECT_DEVICE : IDS_BURN_STOPPED));
}

// Called on activation and, through AvatarOwner, by an avatar after each successful burn has been
// counted.
void CBurnPage::UpdateBurnCount()
{
    CString count;
    count.Format(L"%ld", static_cast<long>(GlobalStorage::Instance()->GetBurnCount()));
    m_burnCount->SetWindowText(count);
}

bool CBurnPage::SaveTagMap()
{
    // Rebuilt from the cells only once a device has been seen. Before that no cell is bound to a
    // port, and clearing would lose the labels loaded from the file.
    if (m_events.DeviceSeen()) m_tagMap.Clear();
    // A copy taken under the table's lock, which is free again before GetLabel is called on the
    // cells below.
    std::vector<CString> ids = m_avatars.DeviceIds();
    for (int i = 0; i < USB_CELL_COUNT; ++i) {
        CString key = GetInstanceId(ids[static_cast<size_t>(i)]);
        UsbTag tag;
        tag.index = i;
        tag.instanceId = key;
        tag.label = m_cells[static_cast<size_t>(i)]->GetLabel();
        m_tagMap.SetTag(key, tag);
    }
    CString why;
    if (!SaveObjectFile(m_tagMap, TAG_MAP_FILE, &why)) {
        // The old file is still whole; the operator learns why this save did not happen.
        LogE(kTag, __LINE__, "tag_map not saved: %s", CStringA(why).GetString());
        AfxMessageBox(why, MB_ICONEXCLAMATION);
        return false;
    }
    return true;
}

void CBurnPage::LoadTagMap()
{
    CString why;
    // Neither failure stops the page: it is logged and the page opens anyway. With kept the file
    // stays on disk; with deleted it is gone.
    switch (LoadObjectFile(m_tagMap, TAG_MAP_FILE, &why)) {
    case ObjectFileLoad::kept:
        LogE(kTag, __LINE__, "tag_map cannot be read now (%s); kept", CStringA(why).GetString());
        break;
    case ObjectFileLoad::deleted:
        LogE(kTag, __LINE__, "tag_map is damaged (%s); deleted", CStringA(why).GetString());
        break;
    default:
        break;
    }
}

// The page is the listener given to startMonitor; these callbacks hold no logic of their own and
// leave the work to m_events.
void CBurnPage::onPlug(BURN_SESSION* session) { m_events.onPlug(session); }
void CBurnPage::onBurnerReady(BURN_SESSION* session) { m_events.onBurnerReady(session); }
void CBurnPage::onRemove(BURN_SESSION* session) { m_events.onRemove(session); }
void CBurnPage::onError(BURN_SESSION* session, int code, const std::string& text)
{
    m_events.onError(session, code, text);
}

// The panel's own state: read without a window call, and whatever the page's own state is.
bool CBurnPage::IsCellsPanelVisible() { return (m_cellsPanel->GetStyle() & WS_VISIBLE) != 0; }

void CBurnPage::ShowCellsPanel(bool show)
{
    // Panel and hint take turns: exactly one of them is asked to show.
    m_cellsPanel->ShowWindow(show ? SW_SHOW : SW_HIDE);
    m_hint->ShowWindow(show ? SW_HIDE : SW_SHOW);
}

void CBurnPage::ReportNoCell()
{
    // Shown by the user interface thread: a box on the hot-plug thread would hold up every
    // later arrival and removal until the operator answers it.
    PostMessage(WM_APP_NO_CELL);
}

LRESULT CBurnPage::OnNoCell(WPARAM, LPARAM)
{
    // No caption of its own: the system's default title, not the application's name.
    MessageBox(L"avatar is empty", nullptr, MB_OK);
    return 0;
}

// Uses the port key under which SaveTagMap stores the labels. A label edited on screen is not seen
// here until it has been saved.
CString CBurnPage::GetPortLabel(const CString& portKey) { return m_tagMap.GetTag(portKey).label; }

// Reads the package chosen last; the select button is disabled during a burn, so the operator
// cannot swap the list under running devices.
std::vector<FirmwareManager::BurnItem> CBurnPage::GetBurnImages() { return m_package.getBurnImages(); }
