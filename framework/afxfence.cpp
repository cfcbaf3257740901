// Report of an exception stopped at a fence (see afxfence.h).
#include "afxfence.h"

#include <cstdio>

void AfxReportFencedException(const char* where, const char* what)
{
    char line[512];
    std::snprintf(line, sizeof line, "exception stopped at %s: %s\n", where ? where : "?",
                  what ? what : "?");
    OutputDebugStringA(line);
}
