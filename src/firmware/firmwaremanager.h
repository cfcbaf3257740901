// The firmware package of a burn page: checked, unpacked into the page's folder and
// turned into the ordered burn list of images with their flash addresses.
#pragma once

#include "afxstr.h"

#include <set>
#include <string>
#include <vector>

extern const CString USB_TEMP_IMAGE_DIR;
extern const CString UART_TEMP_IMAGE_DIR;
extern const CString FLASHBOOT_BIN_NAME;
extern const CString MASTER_BIN_NAME;
extern const CString KORVEL_BIN_NAME;
extern const CString SCRIPT_BIN_NAME;
extern const CString RESPAK_BIN_NAME;
extern const CString CONFIG_BIN_NAME;
extern const CString BURNER_IMG_NAME;
extern const CString BURN_CFG_FILE;
extern const CString BURN_ITEMS_KEY;
extern const CString BURN_ITEM_NAME_KEY;
extern const CString BURN_ITEM_ADDR_KEY;

namespace firmware_detail {

// One image of a burn list; known to callers as FirmwareManager::BurnItem.
struct BurnItem {
    BurnItem(const CString& itemName, long itemAddr) : name(itemName), addr(itemAddr), used(0) {}
    CString name;  // relative in "burn.cfg"; the full path in every list handed out
    long addr;     // flash address
    int used;      // set only inside the merge, on its own copy
};

}  // namespace firmware_detail

// The items of "burn.cfg" in file order.
class BurnConfig {
public:
    typedef firmware_detail::BurnItem Item;
    enum Status { kParsed, kEmpty, kInvalid };

    // TRUE when the file was read and parsed; on failure the items stay as they were.
    BOOL load(const CString& path);
    // kEmpty for empty text (no items); kInvalid for text that is not JSON, or an item that
    // is not an object with a "name" text and an "addr" text holding a usable address, so
    // that no image is silently left out or sent to a wrong address. why (when given)
    // then says which item and what is wrong with it.
    // Names are UTF-8, as JSON is; a name that is not valid UTF-8 is read in the ANSI code
    // page, as a Windows editor without UTF-8 would have saved it.
    Status parse(const std::string& text, std::string* why = nullptr);
    void clear() { m_items.clear(); }
    long findAddr(const CString& name) const;
    void markUsed(const CString& name);
    std::vector<Item> getItems() const { return m_items; }

private:
    std::vector<Item> m_items;
};

class FirmwareManager {
public:
    typedef firmware_detail::BurnItem BurnItem;
    // Renames a folder; tests put failing ones in place of MoveFileW.
    typedef bool (*FolderMover)(const CString& from, const CString& to);

    // "burn.cfg" larger than this is refused: no real list comes near it, and reading it
    // whole could exhaust a 32-bit process.
    static const ULONGLONG MAX_BURN_CFG_BYTES = 1024 * 1024;

    FirmwareManager();
    explicit FirmwareManager(FolderMover mover);

    void setPackagePath(const CString& path) { packagePath = path; }
    CString getPackagePath() const { return packagePath; }
    // True when the package is valid and wholly unpacked into dir (which ends in a
    // backslash). A refused package (logged with the reason) changes nothing of the
    // previous load; so does any failure on the way, exceptions included. Only when the
    // previous folder was moved aside and cannot be moved back does the manager report
    // not loaded: the old folder then stays parked beside dir, and no later load deletes it.
    bool loadPackage(const CString& dir);
    // Safe on many threads at once: it only reads the manager.
    std::vector<BurnItem> getBurnImages() const;
    CString getBurnerImagePath() const;
    bool hasItem(const CString& name) const { return entryNames.count(name) != 0; }
    bool isLoaded() const { return loaded; }

private:
    bool checkPackage(std::set<CString>* names) const;
    bool stageAndSwap(const CString& dir, const CString& staging, const std::set<CString>& checked);
    void removeImageDir();
    void forget();

    CString packagePath;
    CString imageDir;
    std::set<CString> entryNames;
    BurnConfig config;
    bool loaded;
    std::set<CString> fileKeys;  // extracted regular files, in the form FileKey gives
    FolderMover mover;
};
