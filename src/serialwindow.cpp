#include "serialwindow.h"

SerialPlacement PlaceSerialImage(UINT flashAddress)
{
    SerialPlacement p;
    p.window = flashAddress + SERIAL_WINDOW_BASE;   // unsigned arithmetic wraps
    if (flashAddress < SERIAL_FLASH_SIZE)
        p.route = SERIAL_ROUTE_FLASH;
    else if (flashAddress < SERIAL_WINDOW_BASE)
        p.route = SERIAL_ROUTE_OUTSIDE_FLASH;
    else if (flashAddress < SERIAL_RAM_FROM)
        p.route = SERIAL_ROUTE_NOT_SENT;
    else
        p.route = SERIAL_ROUTE_RAM;
    return p;
}

CString DescribeUnwrittenImage(const CString& path, UINT flashAddress)
{
    CString text;
    switch (PlaceSerialImage(flashAddress).route) {
    case SERIAL_ROUTE_OUTSIDE_FLASH:
        text.Format(L"IMAGE %s NOT WRITTEN: ADDR 0x%x IS OUTSIDE THE 8MB FLASH", path.GetString(),
                    flashAddress);
        break;
    case SERIAL_ROUTE_NOT_SENT:
        text.Format(L"IMAGE %s NOT WRITTEN: ADDR 0x%x IS NOT A FLASH ADDRESS", path.GetString(),
                    flashAddress);
        break;
    default:
        // Inside the flash the loader fails without a report only when it cannot read
        // the file or the file runs past the flash's end (or it was stopped, which
        // shows nothing).
        text.Format(L"IMAGE %s NOT WRITTEN: FILE CANNOT BE READ OR RUNS PAST THE 8MB FLASH (ADDR 0x%x)",
                    path.GetString(), flashAddress);
        break;
    }
    return text;
}

CString DescribeUnwrittenSn(const CString& sn, UINT snFlashAddress)
{
    CString text;
    text.Format(L"SN %s NOT WRITTEN: ADDR 0x%x IS OUTSIDE THE 8MB FLASH", sn.GetString(),
                snFlashAddress);
    return text;
}
