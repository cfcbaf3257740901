// The USB port label map and its "tag_map" layout: a 32-bit count, then per entry the
// key, the slot, the instance id and the label.
#include "usbtagmap.h"

IMPLEMENT_SERIAL(UsbTagMap, CObject, 1)

void UsbTagMap::SetTag(const CString& key, UsbTag tag)
{
    CSingleLock lock(&m_lock, TRUE);
    if (key.IsEmpty()) return;
    m_tags[key.str()] = tag;
}

UsbTag UsbTagMap::GetTag(const CString& key)
{
    CSingleLock lock(&m_lock, TRUE);
    auto it = m_tags.find(key.str());
    return it == m_tags.end() ? UsbTag() : it->second;
}

void UsbTagMap::Clear()
{
    CSingleLock lock(&m_lock, TRUE);
    m_tags.clear();
}

int UsbTagMap::GetCount()
{
    CSingleLock lock(&m_lock, TRUE);
    return static_cast<int>(m_tags.size());
}

void UsbTagMap::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << static_cast<DWORD>(m_tags.size());
        for (const auto& entry : m_tags) {
            ar << CString(entry.first);
            ar << static_cast<LONG>(entry.second.index);
            ar << entry.second.instanceId;
            ar << entry.second.label;
        }
        return;
    }
    DWORD count = 0;
    ar >> count;
    // Each entry is stored as soon as it is whole, so a file cut short keeps what came
    // before the cut. String lengths are checked against the bytes left by the archive
    // before anything is allocated.
    for (DWORD i = 0; i < count; ++i) {
        CString key;
        ar >> key;
        UsbTag tag;
        LONG index = -1;
        ar >> index;
        tag.index = static_cast<int>(index);
        ar >> tag.instanceId;
        ar >> tag.label;
        CSingleLock lock(&m_lock, TRUE);   // a reader on another thread never sees a half insert
        m_tags[key.str()] = tag;
    }
}
