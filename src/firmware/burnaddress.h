// The flash address text of a "burn.cfg" item.
#pragma once

// Reads hexadecimal text as strtol does with base 16 (leading blanks, a sign, an optional
// 0x or 0X, then digits), but refuses what strtol would silently turn into another
// number or what is no flash address: no digits, anything but blanks after the digits,
// or a value outside 0 to 0x7FFFFFFF. True with *value set on success.
bool ParseBurnAddress(const char* text, long* value);
