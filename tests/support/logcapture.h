// The run log's fake sink for tests: installed for its scope, it keeps every finished line
// (from any thread) with its level. Header-only, for test programs that link utils.
#pragma once

#include "logutil.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace testutil {

class LogCapture : public xq::LogPrinter {
public:
    LogCapture()
    {
        InitializeCriticalSection(&m_cs);
        SetLogPrinter(this);
    }
    ~LogCapture()
    {
        SetLogPrinter(nullptr);
        DeleteCriticalSection(&m_cs);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void print(int level, const std::string& line) override
    {
        EnterCriticalSection(&m_cs);
        m_lines.emplace_back(level, line);
        LeaveCriticalSection(&m_cs);
    }

    std::vector<std::pair<int, std::string>> Lines() const
    {
        EnterCriticalSection(&m_cs);
        std::vector<std::pair<int, std::string>> copy = m_lines;
        LeaveCriticalSection(&m_cs);
        return copy;
    }
    // true when some line holds text
    bool Has(const std::string& text) const { return Count(text) > 0; }
    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& l : Lines())
            if (l.second.find(text) != std::string::npos) ++n;
        return n;
    }
    void Clear()
    {
        EnterCriticalSection(&m_cs);
        m_lines.clear();
        LeaveCriticalSection(&m_cs);
    }

private:
    mutable CRITICAL_SECTION m_cs;
    std::vector<std::pair<int, std::string>> m_lines;
};

}  // namespace testutil
