// Narrow texts for log lines and error reasons.
#include "textutil.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

// Formats text in a stack buffer first and takes heap memory only for longer results; ErrorText
// narrows an exception's message.
std::string Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[256];
    // This pass reads the copy so that args is still unread for a second one. A 255-character
    // result fits here, 256 goes to the vector.
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), format, args);
        text.assign(big.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return text;
}

std::string ErrorText(const CException& e)
{
    return CStringA(e.GetErrorMessage()).str();
}
