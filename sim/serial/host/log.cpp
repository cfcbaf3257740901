/*
 * Writes timestamped diagnostic lines to stderr and keeps a fixed table of link paths that one
 * sweep can unlink. An empty first byte marks a free slot: registering fills the first such slot
 * and unregistering clears it again. Logging and table changes use separate mutexes.
 */
#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace serialsim {
namespace {

constexpr int kMaxLinks = 1024;
char g_links[kMaxLinks][512];  // a fixed table: a signal handler may walk it
std::mutex g_linkMu;
std::mutex g_logMu;

}  // namespace

void Log(const char* fmt, ...) {
    std::lock_guard<std::mutex> lk(g_logMu);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fprintf(stderr, "[%ld.%06ld] ", (long)ts.tv_sec, ts.tv_nsec / 1000);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
}

void RegisterLink(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_linkMu);
    for (auto& slot : g_links)
        if (slot[0] == 0) {
            snprintf(slot, sizeof slot, "%s", path.c_str());
            return;
        }
}

void UnregisterLink(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_linkMu);
    for (auto& slot : g_links)
        if (path == slot) {
            slot[0] = 0;
            return;
        }
}

// Takes no lock, since a signal may arrive while the interrupted thread holds g_linkMu.
void RemoveAllLinks() {
    for (auto& slot : g_links)
        if (slot[0] != 0)
            unlink(slot);
}

}  // namespace serialsim
