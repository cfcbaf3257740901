// The run log.
#include "logutil.h"

#include <cstdio>
#include <ctime>
#include <cstring>

namespace {

// Turns a printf-style call into one finished line and sends it to a single destination. LogI,
// LogD and LogE capture their variable arguments and go through LogV, which has FormatLogLine
// build the text and OutputLogLine choose between the installed printer and the debugger. Clock,
// ids and debugger output are reached through g_env, so swapping that one pointer makes lines
// reproducible. Both globals are plain pointers without a lock, so they must be set before other
// threads log.
void SystemLocalTime(SYSTEMTIME* now) { GetLocalTime(now); }
DWORD SystemProcessId() { return GetCurrentProcessId(); }
DWORD SystemThreadId() { return GetCurrentThreadId(); }
void SystemDebugOutput(const char* text) { OutputDebugStringA(text); }

const LogEnvironment kSystemEnvironment = {SystemLocalTime, SystemProcessId, SystemThreadId,
                                           SystemDebugOutput};

// Written once before worker threads exist, read afterwards (same for the printer).
const LogEnvironment* g_env = &kSystemEnvironment;
xq::LogPrinter* g_printer = nullptr;

const size_t kHeaderBuffer = 100;

void LogV(int level, const std::string& tag, int line, const char* format, va_list args)
{
    OutputLogLine(level, FormatLogLine(level, tag, line, format, args));
}

}  // namespace

void SetLogEnvironment(const LogEnvironment* env)
{
    g_env = env ? env : &kSystemEnvironment;
}

void SetLogPrinter(xq::LogPrinter* printer)
{
    g_printer = printer;
}

const char* LogLevelLetter(int level)
{
    switch (level) {
    case LOG_LEVEL_INFO: return "I";
    case LOG_LEVEL_DEBUG: return "D";
    case LOG_LEVEL_WARN: return "W";
    case LOG_LEVEL_ERROR: return "E";
    default: return "";
    }
}

std::string FormatLogLine(int level, const std::string& tag, int line, const char* format, va_list args)
{
    // One clock reading for the whole time field, milliseconds included.
    SYSTEMTIME now;
    g_env->getLocalTime(&now);
    struct tm tmNow = {};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tmNow.tm_year = now.wYear - 1900;
    tmNow.tm_mon = now.wMonth - 1;
    tmNow.tm_mday = now.wDay;
    tmNow.tm_hour = now.wHour;
    tmNow.tm_min = now.wMinute;
    tmNow.tm_sec = now.wSecond;
    tmNow.tm_wday = now.wDayOfWeek;
    char timeText[kHeaderBuffer] = {};
    strftime(timeText, sizeof timeText, "%Y-%m-%d %H:%M:%S", &tmNow);

    // msvcrt's vsnprintf leaves a cut message unterminated; the last byte is ours.
    char message[LOG_MAX_MESSAGE + 1];
    memset(message, 0, sizeof message);
    // With a null format the message stays empty and the line ends after the header's colon.
    if (format) vsnprintf(message, sizeof message, format, args);
    message[LOG_MAX_MESSAGE] = '\0';

    char header[kHeaderBuffer];
    // The tag is cut to 12 characters to keep the header short; a level outside the enum gives no
    // letter, so the slash follows the thread id directly.
    snprintf(header, sizeof header, "[%s %03d] [P0x%08x] [T0x%08x] %s/%s(line %d)", timeText,
             static_cast<int>(now.wMilliseconds), static_cast<unsigned>(g_env->getProcessId()),
             static_cast<unsigned>(g_env->getThreadId()), LogLevelLetter(level),
             tag.substr(0, 12).c_str(), line);
    header[kHeaderBuffer - 1] = '\0';

    char padded[kHeaderBuffer];
    // Padding to 80 columns lines up the colons: a 60-character header gets 20 spaces, while one
    // over 80 pushes its colon to the right.
    snprintf(padded, sizeof padded, "%-80s :", header);
    padded[kHeaderBuffer - 1] = '\0';

    std::string result(padded);
    result += message;
    return result;
}

void LogDebugOutput(const std::string& text)
{
    std::string withEnd = text + "\n";
    g_env->debugOutput(withEnd.c_str());
}

void OutputLogLine(int level, const std::string& line)
{
    // A printer gets the line without a newline; only the debugger path adds one.
    if (g_printer) g_printer->print(level, line);
    else LogDebugOutput(line);
}

void LogI(const std::string& tag, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(LOG_LEVEL_INFO, tag, line, format, args);
    va_end(args);
}

void LogD(const std::string& tag, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(LOG_LEVEL_DEBUG, tag, line, format, args);
    va_end(args);
}

void LogE(const std::string& tag, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(LOG_LEVEL_ERROR, tag, line, format, args);
    va_end(args);
}
