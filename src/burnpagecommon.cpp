// What the USB and the serial burn page do alike.
#include "burnpagecommon.h"

#include "afxdlgs.h"
#include "fileutil.h"
#include "globalstorage.h"
#include "resource.h"

// Runs the package and SN steps of a burn page on whatever controls, manager and message box the
// caller passes in. SN state lives in the one GlobalStorage, so a list imported through one page
// is also what ShowStoredSnSettings reads for another. Package state stays in the caller's own
// FirmwareManager.
const wchar_t PACKAGE_FILE_FILTER[] = L"刷机固件(*.kvp;*.zip)|*.kvp;*.zip||";
const wchar_t SN_FILE_FILTER[] = L"SN文件(*.csv)|*.csv||";

namespace {

const wchar_t CAPTION_HINT[] = L"提示";

}  // namespace

void ShowStoredSnSettings(const BurnPageControls& controls)
{
    GlobalStorage* storage = GlobalStorage::Instance();
    CString snPath = storage->GetSnPath();
    if (!snPath.IsEmpty()) {
        controls.snPath->SetWindowText(snPath);
        controls.snPath->EnableWindow(TRUE);
    }
    // 0xFFFFFFFF stands for no stored address; 0 is a real one and shows as 0x0.
    if (storage->GetSnAddress() != 0xFFFFFFFFu) {
        CString address;
        address.Format(L"0x%x", storage->GetSnAddress());
        controls.snAddress->SetWindowText(address);
    }
    // A stored path alone is not enough: the address controls wait for a list that is actually
    // loaded.
    if (storage->GetSnFile()->isLoaded()) {
        controls.snAddress->EnableWindow(TRUE);
        controls.setAddress->EnableWindow(TRUE);
    }
}

bool ConfirmLeaveWhileBurning(const PageBox& box)
{
    return box(L"进入其他页将会停止烧录，确认吗？", L"烧录进行中", MB_OKCANCEL | MB_ICONEXCLAMATION) == IDOK;
}

bool ChooseOpenFile(CWnd* owner, const wchar_t* filter, CString* path)
{
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_NOCHANGEDIR, filter, owner);
    if (dialog.DoModal() != IDOK) return false;
    *path = dialog.GetPathName();
    return true;
}

void LoadChosenPackage(const BurnPageControls& controls, FirmwareManager& package, const CString& folder,
                       const CString& path, const PageBox& box)
{
    controls.packagePath->SetWindowText(path);
    controls.packagePath->EnableWindow(TRUE);
    package.setPackagePath(path);
    if (package.loadPackage(folder)) {
        controls.startBurn->EnableWindow(TRUE);
    } else {
        // A refused package can leave the previous one loaded in the manager; with the button
        // still on, its images would burn under the new path shown.
        controls.startBurn->EnableWindow(FALSE);
        box(AfxLoadString(IDS_INVALID_FIRMWARE), CAPTION_HINT, MB_OK);
    }
}

void ImportChosenSnFile(const BurnPageControls& controls, const CString& path, const PageBox& box)
{
    controls.snPath->SetWindowText(path);
    controls.snPath->EnableWindow(TRUE);
    // A name typed into the dialog may name nothing: shown, but nothing to load.
    if (path.IsEmpty() || !IsPathExist(path)) return;
    GlobalStorage* storage = GlobalStorage::Instance();
    if (!storage->GetSnFile()->load(path)) {
        box(L"文件解析失败，请检查文件格式：必须是以半角','分隔，\n每行两列且以CRLF结尾的csv文件！", CAPTION_HINT,
            MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    // Stored only after a successful load, so a file that fails to parse never replaces the saved
    // path.
    storage->SetSnPath(path);
    storage->Save();
    box(L"导入成功", CAPTION_HINT, MB_OK | MB_ICONEXCLAMATION);
    controls.snAddress->EnableWindow(TRUE);
    controls.setAddress->EnableWindow(TRUE);
}
