// The run log: leveled log calls that format one finished line each and hand it to the
// installed sink (xq::LogPrinter), or to the debugger output when none is installed.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

namespace xq {

// A log sink. Printers are installed for the life of the process and never destroyed
// through this interface.
class LogPrinter {
public:
    virtual void print(int level, const std::string& line) = 0;

protected:
    ~LogPrinter() = default;
};

}  // namespace xq

enum LogLevel { LOG_LEVEL_INFO = 0, LOG_LEVEL_DEBUG = 1, LOG_LEVEL_WARN = 2, LOG_LEVEL_ERROR = 3 };

#if defined(__GNUC__)
#define KORVEL_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define KORVEL_PRINTF_FORMAT(fmt, first)
#endif

void LogI(const std::string& tag, int line, const char* format, ...) KORVEL_PRINTF_FORMAT(3, 4);
void LogD(const std::string& tag, int line, const char* format, ...) KORVEL_PRINTF_FORMAT(3, 4);
void LogE(const std::string& tag, int line, const char* format, ...) KORVEL_PRINTF_FORMAT(3, 4);

// Installs the printer that receives all later lines. Called once, on the user interface
// thread, before any worker thread exists; the caller keeps ownership.
void SetLogPrinter(xq::LogPrinter* printer);

// The longest message a line carries; longer ones are cut.
const size_t LOG_MAX_MESSAGE = 10239;

std::string FormatLogLine(int level, const std::string& tag, int line, const char* format, va_list args);
void OutputLogLine(int level, const std::string& line);
const char* LogLevelLetter(int level);

// Where the logger takes its clock, ids and debugger output from. Tests replace it to get
// fixed lines; null restores the system's own.
struct LogEnvironment {
    void (*getLocalTime)(SYSTEMTIME* now);
    DWORD (*getProcessId)();
    DWORD (*getThreadId)();
    void (*debugOutput)(const char* text);
};
void SetLogEnvironment(const LogEnvironment* env);

// Writes text followed by a newline to the debugger output of the current environment.
void LogDebugOutput(const std::string& text);
