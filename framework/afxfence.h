// The fence every thread entry and callback that Windows (or a foreign DLL) calls goes
// through: no C++ exception may unwind into a Windows frame, since this toolchain's DWARF
// unwinder cannot pass through user32 or code built by another compiler. What is caught
// is reported to the debugger output with the place's name, and the fallback is returned.
#pragma once

#include <windows.h>

#include <exception>
#include <type_traits>

void AfxReportFencedException(const char* where, const char* what);

template <class R, class F>
R AfxFenced(const char* where, R fallback, F&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        AfxReportFencedException(where, e.what());
    } catch (...) {
        AfxReportFencedException(where, "unknown exception");
    }
    return fallback;
}

template <class F>
void AfxFencedVoid(const char* where, F&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& e) {
        AfxReportFencedException(where, e.what());
    } catch (...) {
        AfxReportFencedException(where, "unknown exception");
    }
}
