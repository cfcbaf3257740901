// The two questions the tool asks of Windows: which version it is, and whether this
// 32-bit process runs on 64-bit Windows.
#pragma once

#include "afxstr.h"

CString GetOsName();
// The name of a major.minor version pair ("Unknown" outside the table).
CString OsNameFromVersion(DWORD major, DWORD minor);
BOOL IsWow64();
