// The firmware package of a burn page.
#include "firmwaremanager.h"

#include "burnaddress.h"
#include "fileutil.h"
#include "logutil.h"
#include "textutil.h"
#include "ziparchive.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <utility>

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

// How names of the package's files are compared, with each other and with the names in
// "burn.cfg": as the file system compares them, without regard to case (folded to upper
// case, as the file system folds), to the kind of separator or to repeated and trailing
// separators.
CString FileKey(const CString& name)
{
    std::wstring key;
    key.reserve(name.GetLength());
    for (int i = 0; i < name.GetLength(); ++i) {
        wchar_t c = name[i] == L'/' ? L'\\' : name[i];
        if (c == L'\\' && (key.empty() || key.back() == L'\\')) continue;
        key.push_back(c);
    }
    if (!key.empty() && key.back() == L'\\') key.pop_back();
    CString folded(key.c_str());
    folded.MakeUpper();
    return folded;
}

// Generated short (8.3) names always hold a tilde: only a name with one can be another
// entry's short name, which no comparison of the texts can see.
bool MayBeShortName(const CString& name)
{
    return name.Find(L'~') >= 0;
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

const char kTag[] = "FirmwareManager";

std::string Narrow(const CString& text)
{
    return CStringA(text).str();
}

// Unpacks every entry of the package below folder (ending in a backslash), which is
// fresh. Two entries must not land on the same file (the same name twice, names that
// differ only in case or separators, or an 8.3 alias of another name): one image would
// silently replace the other. The names are compared as the file system compares them,
// in memory, so that the check costs the same for the last entry as for the first; only
// a name that may be a short name is looked for on disk. Fails at the first entry that
// cannot be described or extracted; why says which.
bool ExtractAll(const CString& package, const CString& folder, std::set<CString>* names,
                std::set<CString>* files, std::string* why)
{
    UnzipArchive* archive = ZipOpenArchive(package, nullptr);
    if (!archive) {
        *why = "the package cannot be opened a second time";
        return false;
    }
    bool ok = ZipSetBaseDir(archive, folder) == ZR_OK;
    ZipEntryInfo info;
    ok = ok && ZipGetEntry(archive, -1, &info) == ZR_OK;
    if (!ok) *why = "the package cannot be read";
    int count = ok ? info.index : 0;
    std::map<CString, bool> landed;  // the key of every entry written so far: is it a folder?
    for (int i = 0; ok && i < count; ++i) {
        ZipResult r = ZipGetEntry(archive, i, &info);
        if (r != ZR_OK) {
            *why = Printf("entry %d cannot be read (0x%lx)", i, static_cast<unsigned long>(r));
            ok = false;
            break;
        }
        CString name(info.name);
        bool folderEntry = (info.attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
        CString key = FileKey(name);
        std::map<CString, bool>::const_iterator earlier = landed.find(key);
        bool clash = earlier != landed.end() && (!folderEntry || !earlier->second);
        if (!clash && MayBeShortName(name)) {
            CString target = WithoutTrailingSeparator(folder + name);  // a folder's name ends in one
            clash = IsPathExist(target) && (!folderEntry || !IsDirectory(target));
        }
        if (!name.IsEmpty() && clash) {
            *why = Printf("entry %d (%s) lands on a file that an earlier entry wrote", i, Narrow(name).c_str());
            ok = false;
            break;
        }
        r = ZipExtractEntry(archive, i, info.name);
        if (r != ZR_OK) {
            *why = Printf("entry %d (%s) cannot be extracted (0x%lx)", i, Narrow(name).c_str(),
                          static_cast<unsigned long>(r));
            ok = false;
            break;
        }
        names->insert(name);
        landed.insert(std::make_pair(key, folderEntry));
        if (!folderEntry) files->insert(key);
    }
    ZipCloseArchive(archive);
    return ok;
}

bool MoveFolder(const CString& from, const CString& to)
{
    return MoveFileW(from, to) != FALSE;
}

// The first of base, base2, base3, ... that names nothing yet: a folder parked there is
// this load's own, so deleting it later can never take a folder that another load left.
// Empty when even the thousandth is taken.
CString FreeName(const CString& base)
{
    if (!IsPathExist(base)) return base;
    for (int n = 2; n <= 1000; ++n) {
        CString name;
        name.Format(L"%s%d", base.GetString(), n);
        if (!IsPathExist(name)) return name;
    }
    return CString();
}

enum SwapResult { kSwapped, kKeptOld, kLostOld };

// Puts the complete new folder in place of the old one. Renames are all-or-nothing, so
// a failure leaves the old folder whole in its place, unless the old folder was moved
// aside and cannot be moved back: then it stays parked (kLostOld, its place in *parked).
SwapResult SwapInto(const CString& staging, const CString& target, FirmwareManager::FolderMover move,
                    CString* parked)
{
    bool hadTarget = IsPathExist(target) != FALSE;
    CString old;
    if (hadTarget) {
        old = FreeName(target + L".old");
        if (old.IsEmpty() || !move(target, old)) return kKeptOld;
    }
    if (!move(staging, target)) {
        if (!hadTarget || move(old, target)) return kKeptOld;
        *parked = old;
        return kLostOld;
    }
    if (hadTarget) {
        DeletePath(old);
        if (IsPathExist(old)) LogE(kTag, __LINE__, "the previous folder %s could not be deleted", Narrow(old).c_str());
    }
    return kSwapped;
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

// JSON text is UTF-8; a name that is not valid UTF-8 was saved in the ANSI code page.
CString JsonName(const cJSON* item)
{
    const char* text = cJSON_GetStringValue(item);
    size_t length = strlen(text);
    UINT codePage = IsValidUtf8(text, length) ? CP_UTF8 : CP_ACP;
    return CString(MultiByteToWide(codePage, text, static_cast<int>(length)));
}

// Lines for the debugger output, handed over a few kilobytes at a time: each hand-over
// costs as much as a short line's formatting many times over (a debugger, or a viewer of
// the output, is told about every one), and a long list has tens of thousands of lines.
// The text is the same, line for line; a hand-over never splits a line.
class DebugLines {
public:
    ~DebugLines() { flush(); }
    void add(const CString& line)
    {
        if (m_text.size() + line.GetLength() > kBatchChars) flush();
        m_text.append(line.GetString(), line.GetLength());
    }
    void flush()
    {
        if (m_text.empty()) return;
        OutputDebugStringW(m_text.c_str());
        m_text.clear();
    }

private:
    // A viewer's buffer holds 4 KiB of the ANSI text, at most two bytes a character.
    static const size_t kBatchChars = 2000;
    std::wstring m_text;
};

}  // namespace

BOOL BurnConfig::load(const CString& path)
{
    if (FileSize(path) > FirmwareManager::MAX_BURN_CFG_BYTES) return FALSE;
    try {
        return parse(ReadFileToString(path)) == kParsed ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
}

BurnConfig::Status BurnConfig::parse(const std::string& text, std::string* why)
{
    std::string reason;
    Status status = kParsed;
    std::vector<Item> items;
    if (text.empty()) return kEmpty;
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) {
        if (why) *why = "it is not JSON";
        return kInvalid;
    }
    const cJSON* list = cJSON_GetObjectItem(root, CStringA(BURN_ITEMS_KEY));
    // One walk along the children: asking for each item by its index would walk the list
    // from its start every time.
    const CStringA nameKey(BURN_ITEM_NAME_KEY), addrKey(BURN_ITEM_ADDR_KEY);
    DebugLines trace;
    const cJSON* entry = nullptr;
    int i = 0;
    cJSON_ArrayForEach(entry, list) {
        const cJSON* name = cJSON_IsObject(entry) ? cJSON_GetObjectItem(entry, nameKey) : nullptr;
        const cJSON* addr = cJSON_IsObject(entry) ? cJSON_GetObjectItem(entry, addrKey) : nullptr;
        // The address goes through the code page and back, as every text of this file.
        long value = 0;
        if (!cJSON_IsObject(entry)) {
            reason = "it is not an object";
        } else if (!name) {
            reason = "it has no \"name\"";
        } else if (!cJSON_IsString(name) || !*cJSON_GetStringValue(name)) {
            reason = "its \"name\" is not a file name";
        } else if (!addr) {
            reason = "it has no \"addr\"";
        } else if (!cJSON_IsString(addr) || !ParseBurnAddress(CStringA(JsonText(addr)), &value)) {
            reason = "its \"addr\" is not an address from 0 to 7FFFFFFF in hexadecimal";
        }
        if (!reason.empty()) {
            status = kInvalid;
            if (why) {
                *why = Printf("item %d", i + 1);
                if (name && cJSON_IsString(name)) *why += " (" + Narrow(JsonName(name)) + ")";
                *why += ": " + reason;
            }
            break;
        }
        Item item(JsonName(name), value);
        CString line;
        line.Format(L"name=%s, addr=%ld\n", item.name.GetString(), item.addr);
        trace.add(line);
        items.push_back(item);
        ++i;
    }
    cJSON_Delete(root);
    if (status == kParsed) m_items.swap(items);
    return status;
}

long BurnConfig::findAddr(const CString& name) const
{
    CString key = FileKey(name);
    for (const Item& item : m_items)
        if (FileKey(item.name) == key) return item.addr;
    return -1;
}

void BurnConfig::markUsed(const CString& name)
{
    CString key = FileKey(name);
    for (Item& item : m_items) {
        if (FileKey(item.name) == key) {
            item.used = 1;
            return;
        }
    }
}

FirmwareManager::FirmwareManager() : loaded(false), mover(&MoveFolder) {}

FirmwareManager::FirmwareManager(FolderMover folderMover)
    : loaded(false), mover(folderMover ? folderMover : &MoveFolder)
{
}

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

void FirmwareManager::forget()
{
    imageDir.Empty();
    entryNames.clear();
    fileKeys.clear();
    config.clear();
    loaded = false;
}

bool FirmwareManager::loadPackage(const CString& dir)
{
    // Everything is built aside and committed only when the whole package is good, so a
    // refused or damaged package never leaves the page half replaced.
    bool ok = false;
    CString staging;
    try {
        std::set<CString> checked;
        if (!checkPackage(&checked)) return false;
        staging = WithoutTrailingSeparator(dir) + L".new";
        ok = stageAndSwap(dir, staging, checked);
    } catch (const CException& e) {
        LogE(kTag, __LINE__, "package %s not loaded: %s", Narrow(packagePath).c_str(), ErrorText(e).c_str());
    } catch (const std::exception& e) {
        LogE(kTag, __LINE__, "package %s not loaded: %s", Narrow(packagePath).c_str(), e.what());
    } catch (...) {
        LogE(kTag, __LINE__, "package %s not loaded: unexpected failure", Narrow(packagePath).c_str());
    }
    if (!ok && !staging.IsEmpty()) {
        try {
            DeletePath(staging);
        } catch (...) {
            // nothing more to do: the next load clears it before using it
        }
    }
    return ok;
}

bool FirmwareManager::stageAndSwap(const CString& dir, const CString& staging, const std::set<CString>& checked)
{
    CString target = WithoutTrailingSeparator(dir);
    std::string why;
    std::set<CString> names, files;
    BurnConfig parsed;
    // What an earlier load left in the staging folder must go first: it would otherwise
    // count as a duplicate entry, or be burned as if the package held it.
    DeletePath(staging);
    if (IsPathExist(staging)) {
        why = "the staging folder " + Narrow(staging) + " cannot be cleared";
    } else if (!ExtractAll(packagePath, staging + L"\\", &names, &files, &why)) {
        // why is set
    } else if (names != checked) {
        why = "the package changed while it was read";
    }
    CString cfgPath = staging + L"\\" + BURN_CFG_FILE;
    if (why.empty() && IsPathExist(cfgPath)) {
        ULONGLONG size = FileSize(cfgPath);
        if (size > MAX_BURN_CFG_BYTES) {
            why = Printf("burn.cfg is too large (%llu bytes, at most %llu)", size, MAX_BURN_CFG_BYTES);
        } else {
            std::string text = ReadFileToString(cfgPath);
            std::string cfgWhy;
            if (text.empty() && size > 0) {
                why = "burn.cfg cannot be read";
            } else if (parsed.parse(text, &cfgWhy) == BurnConfig::kInvalid) {
                why = "burn.cfg: " + cfgWhy;
            } else {
                // Every listed image must be a file of the package: a misspelt name, or one
                // in another encoding, would otherwise ship devices without that image.
                int n = 0;
                for (const BurnConfig::Item& item : parsed.getItems()) {
                    ++n;
                    if (!files.count(FileKey(item.name))) {
                        why = Printf("burn.cfg item %d (%s): the package holds no such file", n,
                                     Narrow(item.name).c_str());
                        break;
                    }
                }
            }
        }
    }
    if (!why.empty()) {
        LogE(kTag, __LINE__, "package %s refused: %s", Narrow(packagePath).c_str(), why.c_str());
        return false;
    }

    // Everything the manager will hold is built before the swap, so that nothing can fail
    // between putting the folder in place and committing to it.
    CString newDir = dir;
    bool otherOldDir = !imageDir.IsEmpty() && FullPath(imageDir).CompareNoCase(FullPath(dir)) != 0;
    CString parked;
    switch (SwapInto(staging, target, mover, &parked)) {
    case kKeptOld:
        LogE(kTag, __LINE__, "package %s not loaded: %s cannot be replaced", Narrow(packagePath).c_str(),
             Narrow(target).c_str());
        return false;
    case kLostOld:
        // The folder the old list points into is gone from its place: report nothing
        // loaded rather than paths to files that are not there.
        LogE(kTag, __LINE__, "package %s not loaded, and the previous one was moved to %s and cannot be moved back",
             Narrow(packagePath).c_str(), Narrow(parked).c_str());
        if (!otherOldDir) forget();
        return false;
    case kSwapped:
        break;
    }
    if (otherOldDir) removeImageDir();

    std::swap(imageDir, newDir);
    entryNames.swap(names);
    fileKeys.swap(files);
    std::swap(config, parsed);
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
        long configured = work.findAddr(*b.name);  // -1: not listed (no address is negative)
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
