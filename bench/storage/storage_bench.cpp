// Times the SN list on a generated list of 1,000,000 lines: the load against one plain
// ReadFile of the same file split in memory, and reserve + markUsed per SN once most of
// the list is used. Prints its figures; writes its files to the current directory.
#include "serialnumfile.h"
#include "benchclock.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const int kLines = 1000000;
const int kFree = 1000;          // the free SNs at the end of the mostly-used list
const int kRounds = 5;


bool WriteList(const wchar_t* path, int usedBefore)
{
    std::string text;
    text.reserve(static_cast<size_t>(kLines) * 18);
    char line[32];
    for (int i = 0; i < kLines; ++i) {
        int n = snprintf(line, sizeof line, "KV2026%08d,%c\r\n", i, i < usedBefore ? '1' : '0');
        text.append(line, static_cast<size_t>(n));
    }
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    CloseHandle(h);
    return ok && put == text.size();
}

// The yardstick: one ReadFile of the whole file, then its lines split into SN and state.
size_t PlainReadAndSplit(const wchar_t* path)
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    std::string data(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    ReadFile(h, &data[0], static_cast<DWORD>(data.size()), &got, nullptr);
    CloseHandle(h);
    data.resize(got);
    std::vector<std::pair<std::string, std::string>> lines;
    size_t i = 0;
    while (i < data.size()) {
        size_t lf = data.find('\n', i);
        size_t end = lf == std::string::npos ? data.size() : lf;
        size_t stop = end > i && data[end - 1] == '\r' ? end - 1 : end;
        size_t comma = data.find(',', i);
        if (comma > stop) comma = stop;
        lines.emplace_back(data.substr(i, comma - i), data.substr(std::min(comma + 1, stop), stop - std::min(comma + 1, stop)));
        i = end + 1;
    }
    return lines.size();
}

}  // namespace

int main()
{
    const wchar_t* freeList = L"bench_sn_free.csv";
    const wchar_t* usedList = L"bench_sn_used.csv";
    if (!WriteList(freeList, 0) || !WriteList(usedList, kLines - kFree)) {
        printf("cannot write the lists\n");
        return 1;
    }
    printf("SN list: %d lines, %s\n", kLines, "18 bytes each");

    // warm the file cache, then the best of a few rounds each
    PlainReadAndSplit(freeList);
    double plain = 1e9, load = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        double t0 = BenchNow();
        size_t n = PlainReadAndSplit(freeList);
        plain = std::min(plain, BenchNow() - t0);
        if (n != static_cast<size_t>(kLines)) printf("split gave %u lines\n", static_cast<unsigned>(n));
        SerialNumFile list;
        t0 = BenchNow();
        if (!list.load(freeList)) printf("load failed\n");
        load = std::min(load, BenchNow() - t0);
    }
    printf("plain ReadFile + split : %8.1f ms\n", plain * 1e3);
    printf("SerialNumFile::load    : %8.1f ms  (%.2fx)\n", load * 1e3, load / plain);

    // Mostly used: the first reserve walks past the used lines once; later ones resume.
    {
        SerialNumFile list;
        list.load(usedList);
        double t0 = BenchNow();
        SerialNumFile::SnRecord* first = list.reserve();
        double firstReserve = BenchNow() - t0;
        list.release(first);
        t0 = BenchNow();
        int handed = 0;
        std::vector<SerialNumFile::SnRecord*> held;
        while (SerialNumFile::SnRecord* r = list.reserve()) {
            held.push_back(r);
            ++handed;
        }
        double reserveEach = (BenchNow() - t0) / std::max(handed, 1);
        for (SerialNumFile::SnRecord* r : held) list.release(r);

        t0 = BenchNow();
        int marked = 0;
        while (SerialNumFile::SnRecord* r = list.reserve()) marked += list.markUsed(r) ? 1 : 0;
        double markEach = (BenchNow() - t0) / std::max(marked, 1);
        printf("mostly used (%d of %d free):\n", kFree, kLines);
        printf("  first reserve (walks the used lines once): %8.3f ms\n", firstReserve * 1e3);
        printf("  reserve, per SN                          : %8.3f us\n", reserveEach * 1e6);
        printf("  reserve + markUsed (write + flush), per SN: %8.3f us  (%d marked)\n", markEach * 1e6, marked);
    }
    DeleteFileW(freeList);
    DeleteFileW(usedList);
    return 0;
}
