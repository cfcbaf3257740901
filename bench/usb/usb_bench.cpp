// Burns an 8 MiB package into simulated devices through the whole USB engine (hot-plug
// monitor, burner download, burner protocol) and prints, as ratios measured in this run:
//   - one device's burn against the time the simulated full-speed link itself needed for the
//     same transfers (target at least 0.97);
//   - 16 devices' aggregate rate against 16 times one device's rate (target at least 0.95);
//   - the process's CPU time per MiB burned with an instant link (the simulated world runs in
//     this process too, so its share is included).
// Writes its images to the current directory.
#include "benchclock.h"
#include "burnadmin.h"
#include "burnagent.h"
#include "usbworld.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const uint32_t kBootSize = 0x10000;
const uint32_t kMasterSize = 0x800000 - 0x10000;  // the two fill the 8 MiB flash

bool WriteBytes(const wchar_t* path, const std::string& bytes)
{
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(h);
    return ok && put == bytes.size();
}

std::string Noise(size_t size, uint32_t x)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

double CpuSeconds()
{
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto s = [](const FILETIME& f) {
        return static_cast<double>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;
    };
    return s(k) + s(u);
}

struct Burn {
    double start = 0, end = 0;
    uint64_t idealUs = 0;
    bool ok = false;
};

// The page's part: one agent per device, on the device's worker thread.
class Runner : public UsbListener, public BurnListener {
public:
    Runner() { InitializeCriticalSection(&cs); }
    ~Runner() { DeleteCriticalSection(&cs); }

    void onPlug(BURN_SESSION*) override {}
    void onBurnerReady(BURN_SESSION* s) override
    {
        BurnAgent agent(s->deviceId);
        EnterCriticalSection(&cs);
        agents[&agent] = s->deviceId;  // the agent keeps its device id to itself
        LeaveCriticalSection(&cs);
        agent.startBurn({{CString(L"boot.bin"), 0}, {CString(L"master.bin"), static_cast<long>(kBootSize)}}, this, 1);
    }
    void onRemove(BURN_SESSION*) override {}
    void onError(BURN_SESSION* s, int code, const std::string& text) override
    {
        printf("download error on %s: 0x%x %s\n", s->deviceId, static_cast<unsigned>(code), text.c_str());
        finish(s->deviceId, false);
    }
    void onBurnStart(BurnAgent* a) override
    {
        // the link's own time is counted from here: the burn, not the burner download
        const std::string id = idOf(a);
        kw_link_stats_reset(id.c_str());
        EnterCriticalSection(&cs);
        burns[id].start = BenchNow();
        if (cpuStart == 0) cpuStart = CpuSeconds();
        LeaveCriticalSection(&cs);
    }
    void onBurnProgress(BurnAgent*, const std::string&, int) override {}
    void onItemProgress(BurnAgent*, const FirmwareManager::BurnItem&, int) override {}
    void onBurnSuccess(BurnAgent* a) override { finish(idOf(a), true); }
    void onBurnError(BurnAgent* a, int code, const std::string& text) override
    {
        printf("burn error on %s: %d %s\n", idOf(a).c_str(), code, text.c_str());
        finish(idOf(a), false);
    }

    size_t finished()
    {
        EnterCriticalSection(&cs);
        size_t n = done;
        LeaveCriticalSection(&cs);
        return n;
    }
    // first start and last end over every device
    void span(double* first, double* last) const
    {
        *first = 1e300;
        *last = 0;
        for (const auto& b : burns) {
            *first = std::min(*first, b.second.start);
            *last = std::max(*last, b.second.end);
        }
    }

    std::map<std::string, Burn> burns;
    double cpuStart = 0, cpuEnd = 0;

private:
    std::string idOf(BurnAgent* a)
    {
        EnterCriticalSection(&cs);
        std::string id = agents.count(a) ? agents[a] : std::string();
        LeaveCriticalSection(&cs);
        return id;
    }
    void finish(const std::string& id, bool ok)
    {
        KW_LINK_STATS st = {};
        kw_link_stats(id.c_str(), &st);
        const double now = BenchNow();
        EnterCriticalSection(&cs);
        Burn& b = burns[id];
        b.end = now;
        b.ok = ok;
        b.idealUs = st.ideal_us;
        cpuEnd = CpuSeconds();
        ++done;
        LeaveCriticalSection(&cs);
    }

    CRITICAL_SECTION cs;
    std::map<BurnAgent*, std::string> agents;
    size_t done = 0;
};

bool Run(int devices, uint32_t rate, uint32_t latencyUs, Runner* runner)
{
    kw_reset();
    const std::string burner = Noise(4096, 99);
    kw_set_burner_image(burner.data(), static_cast<uint32_t>(burner.size()));
    if (!WriteBytes(L"burner.img", burner)) return false;
    kw_set_link(nullptr, rate, latencyUs);
    for (int port = 1; port <= devices; ++port) kw_plug_port(port);
    BurnAdmin* admin = BurnAdmin::getInstance();
    admin->setRomReadyDelay(100);
    admin->setBurnerImage(CString(L"burner.img"));
    if (!admin->startMonitor(runner)) {
        BurnAdmin::releaseInstance();
        return false;
    }
    const DWORD begin = GetTickCount();
    while (runner->finished() < static_cast<size_t>(devices) && GetTickCount() - begin < 600000) Sleep(20);
    BurnAdmin::releaseInstance();
    bool ok = runner->finished() == static_cast<size_t>(devices);
    for (const auto& b : runner->burns) ok = ok && b.second.ok;
    return ok;
}

}  // namespace

int main()
{
    if (!WriteBytes(L"boot.bin", Noise(kBootSize, 1)) || !WriteBytes(L"master.bin", Noise(kMasterSize, 2))) {
        printf("cannot write the images\n");
        return 1;
    }
    const double mib = (kBootSize + kMasterSize) / 1048576.0;

    Runner one;
    if (!Run(1, KW_FULL_SPEED_RATE, KW_FULL_SPEED_LATENCY_US, &one)) return 1;
    const Burn b1 = one.burns.begin()->second;
    const double oneWall = b1.end - b1.start;
    const double oneRate = mib / oneWall;
    printf("full speed, 1 device: %.2f MiB in %.3f s (%.3f MiB/s), link's own time %.3f s\n", mib, oneWall,
           oneRate, b1.idealUs * 1e-6);
    printf("ratio_one_device_vs_link=%.4f (target >= 0.97)\n", b1.idealUs * 1e-6 / oneWall);

    Runner sixteen;
    if (!Run(16, KW_FULL_SPEED_RATE, KW_FULL_SPEED_LATENCY_US, &sixteen)) return 1;
    double first, last;
    sixteen.span(&first, &last);
    // Two views of the aggregate: the sum of each device's own rate over its burn, and all the
    // bytes over the span from the first start to the last end (which also counts how far
    // apart the burns started, after their burner downloads).
    double sumOfRates = 0, lastStart = 0, linkIdeal = 0;
    for (const auto& b : sixteen.burns) {
        sumOfRates += mib / (b.second.end - b.second.start);
        lastStart = std::max(lastStart, b.second.start);
        linkIdeal += b.second.idealUs * 1e-6 / (b.second.end - b.second.start);
    }
    const double spanRate = 16 * mib / (last - first);
    printf("full speed, 16 devices: %.2f MiB; sum of the devices' rates %.3f MiB/s; over the span of %.3f s "
           "%.3f MiB/s (starts %.3f s apart); each device against its link %.4f on average\n",
           16 * mib, sumOfRates, last - first, spanRate, lastStart - first, linkIdeal / 16);
    printf("ratio_16_vs_16x1=%.4f (target >= 0.95); over the span %.4f\n", sumOfRates / (16 * oneRate),
           spanRate / (16 * oneRate));

    for (int devices : {1, 16}) {
        Runner instant;
        if (!Run(devices, 0, 0, &instant)) return 1;
        double f, l;
        instant.span(&f, &l);
        printf("instant link, %d device(s): %.2f MiB in %.3f s; cpu_ms_per_mib=%.2f\n", devices, devices * mib,
               l - f, (instant.cpuEnd - instant.cpuStart) * 1000.0 / (devices * mib));
    }
    DeleteFileW(L"boot.bin");
    DeleteFileW(L"master.bin");
    DeleteFileW(L"burner.img");
    return 0;
}
