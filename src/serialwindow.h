// Where each image and the SN of a serial burn go in the serial loader's address window.
#pragma once

#include "afxstr.h"

#include <windows.h>

// The serial loader addresses its 8 MB flash as the window 0x80000000 to 0x807FFFFF and
// sees addresses that wrap past 0x60000000 as RAM.
const UINT SERIAL_WINDOW_BASE = 0x80000000u;
const UINT SERIAL_FLASH_SIZE = 0x800000u;
const UINT SERIAL_RAM_FROM = 0xE0000000u;   // flash addresses from here land in the RAM window

enum SerialRoute {
    SERIAL_ROUTE_FLASH,          // below 8 MB: written and checked
    SERIAL_ROUTE_OUTSIDE_FLASH,  // 8 MB up to 0x7FFFFFFF: the loader refuses the window address
    SERIAL_ROUTE_NOT_SENT,       // 0x80000000 to 0xDFFFFFFF: nothing is downloaded
    SERIAL_ROUTE_RAM,            // from 0xE0000000: counted as written, but nothing is sent
};

struct SerialPlacement {
    SerialRoute route;
    UINT window;   // flash address + 0x80000000, modulo 2^32
};

SerialPlacement PlaceSerialImage(UINT flashAddress);
// The SN is written only inside the flash.
inline bool SerialSnWritable(UINT snFlashAddress) { return snFlashAddress < SERIAL_FLASH_SIZE; }

// The description a cell shows for an image or SN that failed without a report from the
// loader, so that its last progress text does not read as a burn still going on.
CString DescribeUnwrittenImage(const CString& path, UINT flashAddress);
CString DescribeUnwrittenSn(const CString& sn, UINT snFlashAddress);
