// CString and CStringA: the framework's UTF-16 and narrow strings, with ANSI-code-page
// conversion between them. Copies are deep, so threads may copy one string at once.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>
#include <type_traits>

// Text conversions at the platform edge. Characters that the target code page cannot
// represent become the code page's default character, as WideCharToMultiByte does.
std::string  WideToMultiByte(UINT codePage, const wchar_t* text, int length = -1);
std::wstring MultiByteToWide(UINT codePage, const char* text, int length = -1);
// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF. Checked here rather than by MultiByteToWideChar, whose handling of bad
// sequences differs between Windows versions (XP drops them, later ones substitute).
bool IsValidUtf8(const char* text, size_t length);

namespace afx_detail {

template <class... Args>
struct AllFormattable : std::true_type {};
template <class First, class... Rest>
struct AllFormattable<First, Rest...>
    : std::integral_constant<bool, (std::is_arithmetic<First>::value || std::is_enum<First>::value ||
                                    std::is_pointer<First>::value || std::is_null_pointer<First>::value) &&
                                       AllFormattable<Rest...>::value> {};

// The framework's wide format, turned into the C99 form that mingw's printf reads
// (%s -> %ls, %S -> %s, ...); everything else passes unchanged.
std::wstring WideFormatToC99(const wchar_t* format);

}  // namespace afx_detail

class CString {
public:
    CString() = default;
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString(const wchar_t* text);
    CString(const wchar_t* text, int length);
    CString(const char* ansiText);                // converted with the ANSI code page
    CString(const char* ansiText, int length);
    explicit CString(wchar_t ch, int repeat = 1);
    explicit CString(const std::wstring& text) : m_str(text) {}

    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(const wchar_t* text);
    CString& operator=(const char* ansiText);
    CString& operator=(wchar_t ch);

    operator const wchar_t*() const { return m_str.c_str(); }
    const wchar_t* GetString() const { return m_str.c_str(); }
    const std::wstring& str() const { return m_str; }

    int  GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    wchar_t GetAt(int index) const { return m_str.at(static_cast<size_t>(index)); }
    void SetAt(int index, wchar_t ch) { m_str.at(static_cast<size_t>(index)) = ch; }
    wchar_t operator[](int index) const { return GetAt(index); }

    CString& operator+=(const CString& other) { m_str += other.m_str; return *this; }
    CString& operator+=(const wchar_t* text) { if (text) m_str += text; return *this; }
    CString& operator+=(wchar_t ch) { m_str += ch; return *this; }
    CString& Append(const wchar_t* text, int length) { m_str.append(text, static_cast<size_t>(length)); return *this; }

    int Compare(const wchar_t* text) const;
    int CompareNoCase(const wchar_t* text) const;

    // Positions are 0-based; -1 when not found or when start is out of range.
    int Find(wchar_t ch, int start = 0) const;
    int Find(const wchar_t* sub, int start = 0) const;
    int ReverseFind(wchar_t ch) const;

    CString Left(int count) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Right(int count) const;

    CString& MakeLower();
    CString& MakeUpper();
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();
    int Replace(const wchar_t* oldText, const wchar_t* newText);

    // printf-style formatting in the project's one dialect (C99 conversions, done by
    // mingw's own printf linked into the program, so %lld, %zu and %hhu work on XP too),
    // with the wide functions' convention of the Windows runtimes for strings: %s and %c
    // take wide arguments, %S and %C (or %hs, %hc) narrow ones, %ls and %lc wide ones.
    // The compiler cannot check a wide format, so the arguments are checked instead: only
    // numbers, enums and pointers pass (a CString or std::string would reach "..." as an
    // object and crash at run time; pass .GetString() / .c_str()).
    template <class... Args>
    void Format(const wchar_t* format, Args... args)
    {
        static_assert(afx_detail::AllFormattable<Args...>::value,
                      "CString::Format takes numbers, enums and pointers only: pass strings as .GetString()");
        FormatUnchecked(format, args...);
    }
    template <class... Args>
    void AppendFormat(const wchar_t* format, Args... args)
    {
        static_assert(afx_detail::AllFormattable<Args...>::value,
                      "CString::AppendFormat takes numbers, enums and pointers only: pass strings as .GetString()");
        AppendFormatUnchecked(format, args...);
    }
    void FormatV(const wchar_t* format, va_list args);
    void AppendFormatV(const wchar_t* format, va_list args);
    void FormatUnchecked(const wchar_t* format, ...);
    void AppendFormatUnchecked(const wchar_t* format, ...);

    // Direct buffer access for Win32 calls that fill a string.
    wchar_t* GetBuffer(int minLength = 0);
    void ReleaseBuffer(int newLength = -1);

private:
    std::wstring m_str;
};

CString operator+(const CString& a, const CString& b);
CString operator+(const CString& a, const wchar_t* b);
CString operator+(const wchar_t* a, const CString& b);
CString operator+(const CString& a, wchar_t b);
CString operator+(wchar_t a, const CString& b);

bool operator==(const CString& a, const CString& b);
bool operator==(const CString& a, const wchar_t* b);
bool operator==(const wchar_t* a, const CString& b);
bool operator!=(const CString& a, const CString& b);
bool operator!=(const CString& a, const wchar_t* b);
bool operator!=(const wchar_t* a, const CString& b);
bool operator<(const CString& a, const CString& b);
bool operator>(const CString& a, const CString& b);
bool operator<=(const CString& a, const CString& b);
bool operator>=(const CString& a, const CString& b);

// Narrow string in the ANSI code page.
class CStringA {
public:
    CStringA() = default;
    CStringA(const char* text) : m_str(text ? text : "") {}
    CStringA(const char* text, int length) : m_str(text, static_cast<size_t>(length)) {}
    explicit CStringA(const std::string& text) : m_str(text) {}
    explicit CStringA(const CString& wide);        // converted with the ANSI code page
    explicit CStringA(const wchar_t* wide);

    operator const char*() const { return m_str.c_str(); }
    const char* GetString() const { return m_str.c_str(); }
    const std::string& str() const { return m_str; }
    int  GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }

    bool operator==(const CStringA& o) const { return m_str == o.m_str; }
    bool operator!=(const CStringA& o) const { return m_str != o.m_str; }

private:
    std::string m_str;
};
