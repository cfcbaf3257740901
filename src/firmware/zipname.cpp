// Entry name cleaning and the refusal of names Windows reads as something else.
#include "zipname.h"

#include <cwctype>

namespace {

// Win32 maps these names to devices in every folder, whatever extension follows them.
bool IsDeviceName(const std::wstring& component)
{
    std::wstring stem = component.substr(0, component.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    for (wchar_t& c : stem) c = static_cast<wchar_t>(std::towupper(c));
    if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL" || stem == L"CONIN$" ||
        stem == L"CONOUT$")
        return true;
    // COM and LPT with any one digit: Windows also counts the superscripts 1, 2 and 3 as
    // device digits, and COM0/LPT0, though no such port exists, are not plain files either.
    if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0)) {
        wchar_t d = stem[3];
        return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
    }
    return false;
}

}  // namespace

std::wstring ZipCleanEntryName(const std::wstring& name)
{
    static const wchar_t* const kUpSequences[] = {L"\\..\\", L"\\../", L"/../", L"/..\\"};
    std::wstring s = name;
    for (;;) {
        if (s.size() >= 2 && s[1] == L':') {
            s.erase(0, 2);
            continue;
        }
        if (!s.empty() && ZipIsSeparator(s[0])) {
            s.erase(0, 1);
            continue;
        }
        if (s == L"..") {
            s.clear();
            continue;
        }
        if (s.size() >= 3 && s[0] == L'.' && s[1] == L'.' && ZipIsSeparator(s[2])) {
            s.erase(0, 3);
            continue;
        }
        bool dropped = false;
        for (const wchar_t* seq : kUpSequences) {
            size_t at = s.find(seq);
            if (at != std::wstring::npos) {
                s.erase(0, at + 4);
                dropped = true;
                break;
            }
        }
        if (!dropped) return s;
    }
}

bool ZipIsSafeEntryName(const std::wstring& name)
{
    for (wchar_t c : name) {
        // Windows creates no file or folder whose name holds these.
        if (c < 0x20 || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|')
            return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !ZipIsSeparator(name[end])) ++end;
        std::wstring component = name.substr(start, end - start);
        if (!component.empty()) {
            wchar_t last = component.back();
            if (last == L'.' || last == L' ') return false;
            if (IsDeviceName(component)) return false;
        }
        start = end + 1;
    }
    return true;
}
