// The flash address text of a "burn.cfg" item.
#include "burnaddress.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseBurnAddress(const char* text, long* value)
{
    if (!text) return false;
    const char* p = text;
    while (IsBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
    if (HexDigit(*p) < 0) return false;
    const unsigned long long kLimit = 0x80000000ULL;  // the first value that does not fit
    unsigned long long v = 0;
    for (; HexDigit(*p) >= 0; ++p) {
        // Past the limit the exact value no longer matters, only that it is out of range.
        if (v <= kLimit) v = v * 16 + static_cast<unsigned>(HexDigit(*p));
    }
    while (IsBlank(*p)) ++p;
    if (*p != '\0') return false;
    // No flash address lies below zero: such a value would reach the device as one near
    // 4 GiB. A minus sign before zero itself still reads as zero.
    if (v >= kLimit || (negative && v != 0)) return false;
    *value = static_cast<long>(v);
    return true;
}
