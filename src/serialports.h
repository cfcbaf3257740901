// How the serial page learns port names: from the friendly names of the port listing and
// from the system's port arrival and removal broadcasts, and which cell a port gets.
#pragma once

#include "afxstr.h"

#include <windows.h>

// The text between the first "(" and the first ")" of a friendly name such as
// "USB-SERIAL CH340 (COM12)"; empty unless that holds at least two characters.
CString ExtractComName(const CString& friendlyName);

// The port name of a WM_DEVICECHANGE broadcast's data, when it is a port broadcast that
// can be read safely: not null, a stated size that covers the header and a name, the
// device type DBT_DEVTYP_PORT and a name that ends within the stated size. False for
// anything else, which the page ignores.
bool ReadPortBroadcast(LPARAM data, CString* portName);

// What the page needs to know of one cell to pick it for a port.
struct SerialSlotState {
    CString port;
    bool running;
};

// The cell for a port, in this order: the first whose port name is the name (exact,
// case-sensitive), else the first without a port name, else the first whose serve has
// ended; -1 when every cell serves another port.
int PickSerialSlot(const SerialSlotState* slots, int count, const CString& portName);
