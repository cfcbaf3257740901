// The operator's labels of the USB ports: one tag per port key, kept in ascending
// ordinal key order and written to and read from "tag_map" by the USB page.
#pragma once

#include "afx.h"

#include <map>
#include <string>

class UsbTag {
public:
    int index = -1;          // the cell slot the label was taken from
    CString instanceId;      // the port key once more
    CString label;
};

class UsbTagMap : public CObject {
    DECLARE_SERIAL(UsbTagMap)
public:
    UsbTagMap() = default;
    ~UsbTagMap() override = default;

    // An empty key is ignored; otherwise the tag replaces the one stored under the key.
    void SetTag(const CString& key, UsbTag tag);
    // A copy of the key's tag, or a default tag (index -1, empty texts).
    UsbTag GetTag(const CString& key);
    void Clear();
    int GetCount();

    // The whole map to a storing archive; entries from a loading archive, added to those
    // present. A load that fails keeps the entries read before the failure. No lock:
    // while it runs, other threads only read through GetTag.
    void Serialize(CArchive& ar) override;

private:
    CCriticalSection m_lock;
    std::map<std::wstring, UsbTag> m_tags;   // std::wstring orders by UTF-16 code unit
};
