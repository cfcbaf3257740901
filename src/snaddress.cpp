// The SN flash address field's reading rule.
#include "snaddress.h"

namespace {

bool IsBlank(wchar_t c)
{
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

}  // namespace

bool ParseSnAddress(const CString& text, UINT* address)
{
    const wchar_t* p = text.GetString();
    while (IsBlank(*p)) ++p;
    // A negative address has no meaning; the runtime's reading would wrap it to a high one.
    if (*p == L'-') return false;
    if (*p == L'+') ++p;
    // "0x" counts as a prefix only when a digit follows, so "0x" alone reads as 0.
    if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && HexValue(p[2]) >= 0) p += 2;
    ULONGLONG value = 0;
    bool digits = false;
    bool tooLarge = false;
    for (int d; (d = HexValue(*p)) >= 0; ++p) {
        digits = true;
        value = value * 16 + static_cast<ULONGLONG>(d);
        // Leading zeros may be many; only the value counts.
        if (value > 0xFFFFFFFFull) {
            tooLarge = true;
            value &= 0xFFFFFFFFull;
        }
    }
    if (!digits || tooLarge || value == 0) return false;
    *address = static_cast<UINT>(value);
    return true;
}
