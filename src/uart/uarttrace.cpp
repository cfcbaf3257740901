// Trace lines to the debugger output (or a test's sink).
#include "uarttrace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

volatile UART_TRACE_SINK g_sink = nullptr;

const char* BaseName(const char* file)
{
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

void Emit(const std::string& text)
{
    UART_TRACE_SINK sink = g_sink;
    if (sink)
        sink(text.c_str());
    else
        OutputDebugStringA(text.c_str());
}

}  // namespace

void uart_set_trace_sink(UART_TRACE_SINK sink) { g_sink = sink; }

void uart_trace(const char* file, int line, const char* format, ...)
{
    char head[128];
    _snprintf(head, sizeof(head) - 1, "[%s:%d] ", BaseName(file), line);
    head[sizeof(head) - 1] = 0;
    char body[1024];
    va_list args;
    va_start(args, format);
    int n = _vsnprintf(body, sizeof(body) - 1, format, args);
    va_end(args);
    body[sizeof(body) - 1] = 0;
    if (n < 0) body[sizeof(body) - 2] = 0;
    Emit(std::string(head) + body);
}

void uart_trace_wide(const char* file, int line, const wchar_t* format, ...)
{
    wchar_t body[1024];
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(body, sizeof(body) / sizeof(body[0]) - 1, format, args);
    va_end(args);
    body[sizeof(body) / sizeof(body[0]) - 1] = 0;
    if (n < 0) body[sizeof(body) / sizeof(body[0]) - 2] = 0;
    // The debugger output is narrow; the system texts convert with the ANSI code page.
    int len = WideCharToMultiByte(CP_ACP, 0, body, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(len > 0 ? len : 1, '\0');
    if (len > 0) WideCharToMultiByte(CP_ACP, 0, body, -1, &narrow[0], len, nullptr, nullptr);
    narrow.resize(strlen(narrow.c_str()));
    char head[128];
    _snprintf(head, sizeof(head) - 1, "[%s:%d] ", BaseName(file), line);
    head[sizeof(head) - 1] = 0;
    Emit(std::string(head) + narrow);
}
