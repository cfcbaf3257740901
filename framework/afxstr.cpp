// CString and CStringA.
#include "afxstr.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <vector>

// Converts text between UTF-16 and a byte code page, checks UTF-8, and implements a string class
// that keeps its text in one std::wstring. Conversions call the Win32 function twice, first for
// the size and then to fill the buffer, and give an empty string for null, empty or failed input.
// All formatting ends in AppendFormatV, which rewrites the format for mingw's printf before using
// it. A caller that writes through GetBuffer must call ReleaseBuffer afterwards, so that the
// stored length matches the text again.
std::string WideToMultiByte(UINT codePage, const wchar_t* text, int length)
{
    if (!text) return std::string();
    // Measured here because passing -1 on would make the API count the terminator, which would
    // then become part of the result.
    if (length < 0) length = static_cast<int>(wcslen(text));
    if (length == 0) return std::string();
    int need = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return std::string();
    std::string out(static_cast<size_t>(need), '\0');
    WideCharToMultiByte(codePage, 0, text, length, &out[0], need, nullptr, nullptr);
    return out;
}

std::wstring MultiByteToWide(UINT codePage, const char* text, int length)
{
    if (!text) return std::wstring();
    if (length < 0) length = static_cast<int>(strlen(text));
    if (length == 0) return std::wstring();
    int need = MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
    if (need <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(need), L'\0');
    MultiByteToWideChar(codePage, 0, text, length, &out[0], need);
    return out;
}

// Each lead byte gives the number of continuation bytes and the top bits of the code point; each
// continuation byte adds six more. E2 82 AC: cp starts at 2, becomes 0x82, then 0x20AC. Empty
// input is valid.
bool IsValidUtf8(const char* text, size_t length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        unsigned long cp;
        // C0 and C1 could only start overlong two-byte forms and F5 upwards would pass U+10FFFF,
        // so they fall through to the final else, as does a stray continuation byte.
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        // A sequence cut short by the end fails here, before any byte past the end is read. The
        // subtraction cannot wrap, since i < length.
        if (length - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The lead byte alone does not rule these out: E0 9F BF decodes to 0x7FF, which fits in
        // two bytes, and ED A0 80 to the surrogate 0xD800.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

CString::CString(const wchar_t* text) : m_str(text ? text : L"") {}
// Copies exactly length characters, embedded zeros included, so the caller must supply that many.
// Null text or a length below 1 gives an empty string.
CString::CString(const wchar_t* text, int length)
    : m_str(text && length > 0 ? std::wstring(text, static_cast<size_t>(length)) : std::wstring()) {}
CString::CString(const char* ansiText) : m_str(MultiByteToWide(CP_ACP, ansiText)) {}
CString::CString(const char* ansiText, int length) : m_str(MultiByteToWide(CP_ACP, ansiText, length)) {}
CString::CString(wchar_t ch, int repeat) : m_str(repeat > 0 ? static_cast<size_t>(repeat) : 0, ch) {}

CString& CString::operator=(const wchar_t* text)
{
    // text may point into this string; build the copy first
    std::wstring copy(text ? text : L"");
    m_str.swap(copy);
    return *this;
}

CString& CString::operator=(const char* ansiText)
{
    m_str = MultiByteToWide(CP_ACP, ansiText);
    return *this;
}

CString& CString::operator=(wchar_t ch)
{
    m_str.assign(1, ch);
    return *this;
}

// Orders by code unit value, without a locale; null counts as empty text.
int CString::Compare(const wchar_t* text) const
{
    return wcscmp(m_str.c_str(), text ? text : L"");
}

int CString::CompareNoCase(const wchar_t* text) const
{
    return _wcsicmp(m_str.c_str(), text ? text : L"");
}

int CString::Find(wchar_t ch, int start) const
{
    if (start < 0 || start > GetLength()) return -1;
    size_t pos = m_str.find(ch, static_cast<size_t>(start));
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

// A start equal to the length is accepted, so an empty sub is found there: Find(L"", 3) on "abc"
// gives 3.
int CString::Find(const wchar_t* sub, int start) const
{
    if (!sub || start < 0 || start > GetLength()) return -1;
    size_t pos = m_str.find(sub, static_cast<size_t>(start));
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

int CString::ReverseFind(wchar_t ch) const
{
    size_t pos = m_str.rfind(ch);
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

// The count is clamped to 0..length: on "abc", -2 gives an empty string and 10 gives all three
// characters.
CString CString::Left(int count) const
{
    count = std::max(0, std::min(count, GetLength()));
    return CString(m_str.substr(0, static_cast<size_t>(count)));
}

CString CString::Mid(int first) const
{
    return Mid(first, GetLength());
}

CString CString::Mid(int first, int count) const
{
    // A negative first moves to 0 without shortening count, so Mid(-1, 2) on "abcd" gives "ab".
    first = std::max(0, first);
    if (first >= GetLength() || count <= 0) return CString();
    // Comparing with the remaining length avoids computing first + count, which could overflow for
    // a huge count.
    count = std::min(count, GetLength() - first);
    return CString(m_str.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

CString CString::Right(int count) const
{
    count = std::max(0, std::min(count, GetLength()));
    return CString(m_str.substr(m_str.size() - static_cast<size_t>(count)));
}

namespace {

// kernel32's case mapping (the user32 one would make every program of ours load USER32).
// The invariant locale, so that file names and keys fold alike on every machine (no
// Turkish dotless i); plain case mapping never changes the length.
void MapCase(std::wstring* s, DWORD flag)
{
    // LCMapStringW treats a source length of 0 as an error.
    if (s->empty()) return;
    std::wstring source(*s);
    int n = static_cast<int>(source.size());
    LCMapStringW(LOCALE_INVARIANT, flag, source.c_str(), n, &(*s)[0], n);
}

}  // namespace

CString& CString::MakeLower()
{
    MapCase(&m_str, LCMAP_LOWERCASE);
    return *this;
}

CString& CString::MakeUpper()
{
    MapCase(&m_str, LCMAP_UPPERCASE);
    return *this;
}

CString& CString::Trim()
{
    // Trimming the right end first leaves fewer characters for TrimLeft to shift down.
    return TrimRight().TrimLeft();
}

CString& CString::TrimLeft()
{
    size_t i = 0;
    while (i < m_str.size() && iswspace(m_str[i])) ++i;
    m_str.erase(0, i);
    return *this;
}

CString& CString::TrimRight()
{
    size_t n = m_str.size();
    while (n > 0 && iswspace(m_str[n - 1])) --n;
    m_str.resize(n);
    return *this;
}

int CString::Replace(const wchar_t* oldText, const wchar_t* newText)
{
    if (!oldText || !*oldText) return 0;
    // Both are copied because either may point into this string, whose buffer changes during the
    // loop.
    std::wstring from(oldText), to(newText ? newText : L"");
    int count = 0;
    size_t pos = 0;
    while ((pos = m_str.find(from, pos)) != std::wstring::npos) {
        m_str.replace(pos, from.size(), to);
        // Skips the inserted text so that it is not searched again. Replacing "a" with "aa" in
        // "aba" therefore ends, with "aabaa" and a count of 2.
        pos += to.size();
        ++count;
    }
    return count;
}

namespace afx_detail {

// Walks each conversion up to its letter and rebuilds only the string and character ones:
// "%-8s=%S" becomes "%-8ls=%s". The format must not be null.
std::wstring WideFormatToC99(const wchar_t* format)
{
    std::wstring out;
    const wchar_t* p = format;
    while (*p) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        const wchar_t* start = p++;
        if (*p == L'%') {
            out += L"%%";
            ++p;
            continue;
        }
        while (*p && wcschr(L"-+ #0", *p)) ++p;               // flags
        if (*p == L'*') ++p;
        else while (*p >= L'0' && *p <= L'9') ++p;          // width
        if (*p == L'.') {                                    // precision
            ++p;
            if (*p == L'*') ++p;
            else while (*p >= L'0' && *p <= L'9') ++p;
        }
        const wchar_t* lengthStart = p;
        if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') p += 3;
        else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') p += 3;
        else if ((p[0] == L'h' && p[1] == L'h') || (p[0] == L'l' && p[1] == L'l')) p += 2;
        else if (*p && wcschr(L"hlLjztwI", *p)) ++p;
        std::wstring length(lengthStart, p);
        wchar_t conv = *p;
        if (!conv) {                                         // cut short: keep it as it is
            out.append(start, p);
            break;
        }
        ++p;
        // Leaves out the length prefix, which string conversions replace: %hs becomes %s, and %ws
        // becomes %ls.
        std::wstring head(start, lengthStart);
        if (conv == L's' || conv == L'c' || conv == L'S' || conv == L'C') {
            bool upper = conv == L'S' || conv == L'C';
            bool wide = length == L"l" || length == L"w" || (length.empty() && !upper);
            out += head;
            if (wide) out += L'l';
            out += static_cast<wchar_t>(upper ? conv - L'S' + L's' : conv);
        } else {
            out.append(start, p);
        }
    }
    return out;
}

}  // namespace afx_detail

void CString::FormatUnchecked(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::AppendFormatUnchecked(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    AppendFormatV(format, args);
    va_end(args);
}

void CString::FormatV(const wchar_t* format, va_list args)
{
    // The text is cleared before the arguments are read, so neither the format nor an argument may
    // point into this string. A null format leaves it empty.
    m_str.clear();
    AppendFormatV(format, args);
}

void CString::AppendFormatV(const wchar_t* format, va_list args)
{
    if (!format) return;
    // mingw's own printf, not msvcrt's: XP's msvcrt knows neither %lld nor %zu.
    const std::wstring c99 = afx_detail::WideFormatToC99(format);
    std::vector<wchar_t> buf(256);
    for (;;) {
        // A formatting pass uses up its va_list, so each retry needs a fresh copy.
        va_list copy;
        va_copy(copy, args);
        int n = __mingw_vsnwprintf(buf.data(), buf.size(), c99.c_str(), copy);
        va_end(copy);
        // n excludes the terminator, so n equal to the buffer size did not fit. The string is
        // touched only on success, and an appended argument may point at its own text.
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
            m_str.append(buf.data(), static_cast<size_t>(n));
            return;
        }
        if (n < 0 && buf.size() >= (1u << 26)) return;   // a format that never fits: give up quietly
        // A known length is met exactly: n = 300 gives 301 characters. A negative n tells no size,
        // so the buffer doubles from 256 to 512 and so on.
        buf.resize(n >= 0 ? static_cast<size_t>(n) + 1 : buf.size() * 2);
    }
}

// Grows the string with zeros to minLength but does not shrink it. Until ReleaseBuffer, GetLength
// counts that padding too.
wchar_t* CString::GetBuffer(int minLength)
{
    if (minLength > GetLength()) m_str.resize(static_cast<size_t>(minLength));
    if (m_str.empty()) m_str.reserve(1);
    return &m_str[0];
}

void CString::ReleaseBuffer(int newLength)
{
    // The search is bounded by the size, so a buffer filled without a zero keeps all its
    // characters. After GetBuffer(10) and a write of "abc", the length becomes 3.
    if (newLength < 0) newLength = static_cast<int>(wcsnlen(m_str.c_str(), m_str.size()));
    m_str.resize(static_cast<size_t>(std::min(newLength, GetLength())));
}

CString operator+(const CString& a, const CString& b) { CString r(a); r += b; return r; }
// A null pointer on either side adds nothing.
CString operator+(const CString& a, const wchar_t* b) { CString r(a); r += b; return r; }
CString operator+(const wchar_t* a, const CString& b) { CString r(a); r += b; return r; }
CString operator+(const CString& a, wchar_t b) { CString r(a); r += b; return r; }
CString operator+(wchar_t a, const CString& b) { CString r(a); r += b; return r; }

// Two CStrings compare over their whole length, embedded zeros included, while the pointer
// overloads go through Compare and stop at the first zero.
bool operator==(const CString& a, const CString& b) { return a.str() == b.str(); }
bool operator==(const CString& a, const wchar_t* b) { return a.Compare(b) == 0; }
bool operator==(const wchar_t* a, const CString& b) { return b.Compare(a) == 0; }
bool operator!=(const CString& a, const CString& b) { return !(a == b); }
bool operator!=(const CString& a, const wchar_t* b) { return !(a == b); }
bool operator!=(const wchar_t* a, const CString& b) { return !(a == b); }
bool operator<(const CString& a, const CString& b) { return a.str() < b.str(); }
bool operator>(const CString& a, const CString& b) { return b < a; }
bool operator<=(const CString& a, const CString& b) { return !(b < a); }
bool operator>=(const CString& a, const CString& b) { return !(a < b); }

// Passing the length converts embedded zeros too; the pointer overload stops at the first one.
CStringA::CStringA(const CString& wide) : m_str(WideToMultiByte(CP_ACP, wide.GetString(), wide.GetLength())) {}
CStringA::CStringA(const wchar_t* wide) : m_str(WideToMultiByte(CP_ACP, wide)) {}
