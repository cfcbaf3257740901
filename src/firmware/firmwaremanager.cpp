// The firmware package of a burn page.
#include "firmwaremanager.h"

#include "burnaddress.h"
#include "fileutil.h"
#include "ziparchive.h"

#include <cjson/cJSON.h>

const CString USB_TEMP_IMAGE_DIR(L".\\temp_image\\");
const CString UART_TEMP_IMAGE_DIR(L".\\uart_temp_image\\");
const CString FLASHBOOT_BIN_NAME(L"flashboot.bin");
const CString MASTER_BIN_NAME(L"master.bin");
const CString KORVEL_BIN_NAME(L"korvel.bin");
const CString SCRIPT_BIN_NAME(L"script.bin");
const CString RESPAK_BIN_NAME(L"respak.bin");
const CString CONFIG_BIN_NAME(L"config.bin");
const CString BURNER_IMG_NAME(L"burner.img");
const CString BURN_CFG_FILE(L"burn.cfg");
const CString BURN_ITEMS_KEY(L"burn_items");
const CString BURN_ITEM_NAME_KEY(L"name");
const CString BURN_ITEM_ADDR_KEY(L"addr");

namespace {

// How a burn list name is compared with the extracted files: as the file system
// compares them, without regard to case or to the kind of separator.
CString FileKey(const CString& name)
{
    CString key = name;
    key.Replace(L"/", L"\\");
    key.MakeLower();
    return key;
}

CString WithoutTrailingSeparator(const CString& dir)
{
    CString s = dir;
    while (!s.IsEmpty() && (s[s.GetLength() - 1] == L'\\' || s[s.GetLength() - 1] == L'/'))
        s = s.Left(s.GetLength() - 1);
    return s;
}

CString FullPath(const CString& path)
{
    wchar_t buf[MAX_PATH];
    DWORD n = GetFullPathNameW(path, MAX_PATH, buf, nullptr);
    if (n == 0 || n >= MAX_PATH) return path;
    return WithoutTrailingSeparator(CString(buf));
}

// Unpacks every entry of the package below folder (ending in a backslash). Fails at
// the first entry that cannot be described or extracted.
bool ExtractAll(const CString& package, const CString& folder, std::set<CString>* names,
                std::set<CString>* files)
{
    UnzipArchive* archive = ZipOpenArchive(package, nullptr);
    if (!archive) return false;
    bool ok = ZipSetBaseDir(archive, folder) == ZR_OK;
    ZipEntryInfo info;
    ok = ok && ZipGetEntry(archive, -1, &info) == ZR_OK;
    int count = ok ? info.index : 0;
    for (int i = 0; ok && i < count; ++i) {
        ok = ZipGetEntry(archive, i, &info) == ZR_OK && ZipExtractEntry(archive, i, info.name) == ZR_OK;
        if (!ok) break;
        names->insert(CString(info.name));
        if (!(info.attr & FILE_ATTRIBUTE_DIRECTORY)) files->insert(FileKey(CString(info.name)));
    }
    ZipCloseArchive(archive);
    return ok;
}

// Puts the complete new folder in place of the old one. Renames are all-or-nothing, so
// a failure at any step leaves the old folder whole.
bool SwapInto(const CString& staging, const CString& target)
{
    CString old = target + L".old";
    DeletePath(old);
    bool hadTarget = IsPathExist(target) != FALSE;
    if (hadTarget && !MoveFileW(target, old)) return false;
    if (!MoveFileW(staging, target)) {
        if (hadTarget) MoveFileW(old, target);
        return false;
    }
    DeletePath(old);
    return true;
}

ULONGLONG FileSize(const CString& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return 0;
    return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

CString JsonText(const cJSON* item)
{
    const char* text = cJSON_GetStringValue(item);
    return CString(text ? text : "");
}

}  // namespace

BOOL BurnConfig::load(const CString& path)
{
    return parse(ReadFileToString(path)) == kParsed ? TRUE : FALSE;
}

BurnConfig::Status BurnConfig::parse(const std::string& text)
{
    if (text.empty()) return kEmpty;
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) return kInvalid;
    std::vector<Item> items;
    bool valid = true;
    const cJSON* list = cJSON_GetObjectItem(root, CStringA(BURN_ITEMS_KEY));
    int size = list ? cJSON_GetArraySize(list) : 0;
    for (int i = 0; i < size; ++i) {
        const cJSON* entry = cJSON_GetArrayItem(list, i);
        const cJSON* name = cJSON_GetObjectItem(entry, CStringA(BURN_ITEM_NAME_KEY));
        const cJSON* addr = cJSON_GetObjectItem(entry, CStringA(BURN_ITEM_ADDR_KEY));
        if (!name || !addr) continue;
        // The address goes through the code page and back, as every text of this file.
        CStringA addrText(JsonText(addr));
        long value = 0;
        if (!cJSON_IsString(addr) || !ParseBurnAddress(addrText, &value)) {
            valid = false;
            break;
        }
        Item item(JsonText(name), value);
        CString line;
        line.Format(L"name=%s, addr=%ld\n", item.name.GetString(), item.addr);
        OutputDebugStringW(line);
        items.push_back(item);
    }
    cJSON_Delete(root);
    if (!valid) return kInvalid;
    m_items.swap(items);
    return kParsed;
}

long BurnConfig::findAddr(const CString& name) const
{
    for (const Item& item : m_items)
        if (item.name == name) return item.addr;
    return -1;
}

void BurnConfig::markUsed(const CString& name)
{
    for (Item& item : m_items) {
        if (item.name == name) {
            item.used = 1;
            return;
        }
    }
}

FirmwareManager::FirmwareManager() : loaded(false) {}

bool FirmwareManager::checkPackage(std::set<CString>* names) const
{
    names->clear();
    UnzipArchive* archive = ZipOpenArchive(packagePath, nullptr);
    if (!archive) return false;
    ZipEntryInfo info;
    ZipGetEntry(archive, -1, &info);
    int count = info.index;
    for (int i = 0; i < count; ++i) {
        ZipGetEntry(archive, i, &info);  // an entry that cannot be described gives the empty name
        names->insert(CString(info.name));
    }
    ZipCloseArchive(archive);
    if (!names->count(FLASHBOOT_BIN_NAME)) return false;
    return names->count(KORVEL_BIN_NAME) || names->count(MASTER_BIN_NAME);
}

void FirmwareManager::removeImageDir()
{
    if (!imageDir.IsEmpty()) DeletePath(WithoutTrailingSeparator(imageDir));
}

bool FirmwareManager::loadPackage(const CString& dir)
{
    // Everything is built aside and committed only when the whole package is good, so a
    // refused or damaged package never leaves the page half replaced.
    std::set<CString> checked;
    if (!checkPackage(&checked)) return false;

    CString target = WithoutTrailingSeparator(dir);
    CString staging = target + L".new";
    DeletePath(staging);
    std::set<CString> names, files;
    BurnConfig parsed;
    bool ok = ExtractAll(packagePath, staging + L"\\", &names, &files) && names == checked;
    CString cfgPath = staging + L"\\" + BURN_CFG_FILE;
    if (ok && IsPathExist(cfgPath)) {
        std::string text = ReadFileToString(cfgPath);
        // A list that is there but cannot be read must not fall back to the defaults.
        ok = !(text.empty() && FileSize(cfgPath) > 0) && parsed.parse(text) != BurnConfig::kInvalid;
    }
    bool otherOldDir = !imageDir.IsEmpty() && FullPath(imageDir).CompareNoCase(FullPath(dir)) != 0;
    if (!ok || !SwapInto(staging, target)) {
        DeletePath(staging);
        return false;
    }
    if (otherOldDir) removeImageDir();

    imageDir = dir;
    entryNames.swap(names);
    fileKeys.swap(files);
    config = parsed;
    loaded = true;
    return true;
}

std::vector<FirmwareManager::BurnItem> FirmwareManager::getBurnImages() const
{
    std::vector<BurnItem> list;
    if (!loaded) return list;
    BurnConfig work = config;

    struct Builtin {
        const CString* name;
        long addr;
    };
    const CString& main = hasItem(MASTER_BIN_NAME) ? MASTER_BIN_NAME : KORVEL_BIN_NAME;
    const Builtin builtins[] = {{&FLASHBOOT_BIN_NAME, 0x0}, {&main, 0x10000},
                                {&SCRIPT_BIN_NAME, 0xF0000}, {&RESPAK_BIN_NAME, 0x100000},
                                {&CONFIG_BIN_NAME, 0x7FF000}};
    for (const Builtin& b : builtins) {
        if (!hasItem(*b.name)) continue;
        long addr = b.addr;
        long configured = work.findAddr(*b.name);
        // -1 doubles as "not listed", so an item at -1 stays an extra item.
        if (configured != -1) {
            addr = configured;
            work.markUsed(*b.name);
        }
        list.push_back(BurnItem(imageDir + *b.name, addr));
    }
    for (const BurnItem& item : work.getItems()) {
        if (item.used) continue;
        // Only a file that the package itself unpacked here is burned: no folder, no
        // empty name, nothing outside the folder.
        if (item.name.IsEmpty() || !fileKeys.count(FileKey(item.name))) continue;
        CString path = imageDir + item.name;
        if (!IsPathExist(path)) continue;
        list.push_back(BurnItem(path, item.addr));
    }
    return list;
}

CString FirmwareManager::getBurnerImagePath() const
{
    if (!loaded || !hasItem(BURNER_IMG_NAME)) return CString();
    return imageDir + BURNER_IMG_NAME;
}
