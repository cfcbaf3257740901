// Trace lines to the debugger output (or a test's sink).
#include "uarttrace.h"

#include "afxstr.h"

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

// Formatted by mingw's own printf, the dialect the format attribute checks: msvcrt's
// _vsnprintf, as XP ships it, knows neither %lld nor %zu and would read the arguments
// after them from the wrong place.
void uart_trace(const char* file, int line, const char* format, ...)
{
    char head[128];
    snprintf(head, sizeof head, "[%s:%d] ", BaseName(file), line);
    char body[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(body, sizeof body, format, args);
    va_end(args);
    Emit(std::string(head) + body);
}

// The framework's wide format (%s a wide text), then the ANSI code page, as the debugger
// output is narrow.
void uart_trace_wide(const char* file, int line, const wchar_t* format, ...)
{
    CString body;
    va_list args;
    va_start(args, format);
    body.FormatV(format, args);
    va_end(args);
    char head[128];
    snprintf(head, sizeof head, "[%s:%d] ", BaseName(file), line);
    Emit(std::string(head) + WideToMultiByte(CP_ACP, body));
}
