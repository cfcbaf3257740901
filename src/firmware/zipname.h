// Entry names from an archive: the cleaning that keeps them below the extraction folder,
// and the test that refuses names Windows would not treat as a plain file below it.
#pragma once

#include <string>

// Archives store either separator; both mean a folder boundary.
inline bool ZipIsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Drops leading drives, separators and ".." parts until the name names a place at or
// below the base folder; the separators stay as the archive stores them.
std::wstring ZipCleanEntryName(const std::wstring& name);

// False for a name that would reach a device or a stream, whose meaning on Windows is
// not its text, or that Windows cannot create: a component that is a DOS device name
// (with or without an extension) or ends in a dot or a blank (so also "." and ".."), a
// colon, a control character (a tab among them) or one of * ? " < > |. Empty
// components, as in a folder's trailing separator, are allowed.
bool ZipIsSafeEntryName(const std::wstring& name);
