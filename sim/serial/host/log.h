// The simulator's diagnostics (serialsim.log) and the COM mappings to remove at exit.
#pragma once

#include <string>

namespace serialsim {

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Mappings made and not yet removed, so that a signal can still remove them.
void RegisterLink(const std::string& path);
void UnregisterLink(const std::string& path);
void RemoveAllLinks();  // async-signal-safe

}  // namespace serialsim
