// Narrow texts for log lines and error reasons, in the one printf dialect of the project:
// mingw's own C99 printf (linked in, so %lld, %zu and %hhu behave alike on XP, 7 and 10),
// checked at compile time by the format attribute.
#pragma once

#include "afxexcept.h"
#include "logutil.h"

#include <string>

// The formatted text, whatever its length.
std::string Printf(const char* format, ...) KORVEL_PRINTF_FORMAT(1, 2);

// The exception's own message (it names the file and the system's error code), in the
// ANSI code page, for log lines.
std::string ErrorText(const CException& e);
