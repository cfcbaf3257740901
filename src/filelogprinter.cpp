// The run log's file sink.
#include "filelogprinter.h"

#include <share.h>

// Sends each line to the debugger first, then writes it to the file under the lock.
FileLogPrinter::FileLogPrinter(const std::string& path)
    : m_file(_fsopen(path.c_str(), "wt", _SH_DENYNO))
{
}

FileLogPrinter::~FileLogPrinter()
{
    if (m_file) fclose(m_file);
}

void FileLogPrinter::print(int, const std::string& line)
{
    LogDebugOutput(line);
    CSingleLock hold(&m_lock, TRUE);
    if (m_file) {
        fwrite(line.data(), 1, line.size(), m_file);
        fputc('\n', m_file);
        // Flushed per line, so a crash keeps what was logged.
        fflush(m_file);
    }
}
