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
    // kEmpty for empty text (no items); kInvalid for text that is not JSON or an item
    // whose "addr" is not a usable address, so that no image goes to a wrong address.
    Status parse(const std::string& text);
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

    FirmwareManager();

    void setPackagePath(const CString& path) { packagePath = path; }
    CString getPackagePath() const { return packagePath; }
    // True when the package is valid and wholly unpacked into dir (which ends in a
    // backslash). A refused package changes nothing of the previous load.
    bool loadPackage(const CString& dir);
    // Safe on many threads at once: it only reads the manager.
    std::vector<BurnItem> getBurnImages() const;
    CString getBurnerImagePath() const;
    bool hasItem(const CString& name) const { return entryNames.count(name) != 0; }
    bool isLoaded() const { return loaded; }

private:
    bool checkPackage(std::set<CString>* names) const;
    void removeImageDir();

    CString packagePath;
    CString imageDir;
    std::set<CString> entryNames;
    BurnConfig config;
    bool loaded;
    std::set<CString> fileKeys;  // extracted regular files, in the form FileKey gives
};
