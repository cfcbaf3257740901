// The run log's file sink: every line goes to the debugger output and, when the file
// opened, to the file (text mode, so each newline is stored as CR LF).
#pragma once

#include "afxmt.h"
#include "logutil.h"

#include <cstdio>
#include <string>

class FileLogPrinter : public xq::LogPrinter {
public:
    // Opens the file for output, emptying it; other programs may read and write it too.
    explicit FileLogPrinter(const std::string& path);
    ~FileLogPrinter();
    FileLogPrinter(const FileLogPrinter&) = delete;
    FileLogPrinter& operator=(const FileLogPrinter&) = delete;

    void print(int level, const std::string& line) override;
    bool isOpen() const { return m_file != nullptr; }

private:
    CCriticalSection m_lock;   // one whole line per holder
    FILE* m_file;
};
