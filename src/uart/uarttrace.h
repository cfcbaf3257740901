// Diagnostic traces of the serial engine: one line each to the debugger output, prefixed
// with the source file and line. Never the run log, never the operator.
#pragma once

#if defined(__GNUC__)
#define UART_TRACE_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define UART_TRACE_FORMAT(fmt, first)
#endif

void uart_trace(const char* file, int line, const char* format, ...) UART_TRACE_FORMAT(3, 4);
void uart_trace_wide(const char* file, int line, const wchar_t* format, ...);

// Where finished trace lines go (OutputDebugStringA by default). Tests install a sink to
// see the traces; null restores the debugger output. Called before any serve runs.
typedef void(__cdecl* UART_TRACE_SINK)(const char* text);
void uart_set_trace_sink(UART_TRACE_SINK sink);

#define UART_TRACE(...) uart_trace(__FILE__, __LINE__, __VA_ARGS__)
