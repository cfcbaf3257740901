/*
 * Turns port listings and system broadcasts into plain port names and picks the cell for a port,
 * without keeping any state.
 */
#include "serialports.h"

#include <dbt.h>

#include <cstddef>

CString ExtractComName(const CString& friendlyName)
{
    int open = friendlyName.Find(L'(');
    int close = friendlyName.Find(L')');
    if (open < 0) return CString();
    // In "USB-SERIAL CH340 (COM12)" the brackets are at 17 and 23, so first is 18, last is 22 and
    // five characters are taken.
    int first = open + 1;
    int last = close - 1;   // -2 when there is no ")"
    if (last <= first) return CString();
    return friendlyName.Mid(first, last - first + 1);
}

bool ReadPortBroadcast(LPARAM data, CString* portName)
{
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header == nullptr) return false;
    // The sender states the size; nothing beyond it may be read, and the fields of a port
    // broadcast are read only once the size covers them.
    DWORD size = header->dbch_size;
    if (size < sizeof(DEV_BROADCAST_HDR)) return false;
    if (header->dbch_devicetype != DBT_DEVTYP_PORT) return false;
    const size_t nameOffset = offsetof(DEV_BROADCAST_PORT_W, dbcp_name);
    // Also keeps the subtraction below from wrapping. The name starts at byte 12, so a size of 22
    // leaves room for 5 characters: "COM5" and its terminator.
    if (size < nameOffset + sizeof(wchar_t)) return false;
    const auto* port = reinterpret_cast<const DEV_BROADCAST_PORT_W*>(data);
    const size_t room = (size - nameOffset) / sizeof(wchar_t);
    for (size_t i = 0; i < room; ++i) {
        if (port->dbcp_name[i] == L'\0') {
            *portName = CString(port->dbcp_name, static_cast<int>(i));
            return true;
        }
    }
    return false;
}

int PickSerialSlot(const SerialSlotState* slots, int count, const CString& portName)
{
    for (int i = 0; i < count; ++i)
        if (slots[i].port == portName) return i;
    for (int i = 0; i < count; ++i)
        if (slots[i].port.IsEmpty()) return i;
    // Cells of ended serves are reused last, so their results stay visible while unused cells
    // remain.
    for (int i = 0; i < count; ++i)
        if (!slots[i].running) return i;
    return -1;
}
