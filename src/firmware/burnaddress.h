// The flash address text of a "burn.cfg" item.
#pragma once

// Reads hexadecimal text as strtol does with base 16 (leading blanks, a sign, an optional
// 0x or 0X, then digits), but refuses what strtol would silently turn into another
// number: no digits, anything but blanks after the digits, or a value outside the signed
// 32-bit range. True with *value set on success.
bool ParseBurnAddress(const char* text, long* value);
