// The SN flash address as the operator types it into either burn page.
#pragma once

#include "afxstr.h"

// Reads text as an unsigned 32-bit hexadecimal number: leading blanks are skipped, a "+"
// and a "0x" or "0X" prefix are accepted, and reading stops at the first character that is
// no hexadecimal digit. False for no digits, for 0, for a minus sign and for a value that
// does not fit 32 bits; *address is set only on success.
bool ParseSnAddress(const CString& text, UINT* address);
