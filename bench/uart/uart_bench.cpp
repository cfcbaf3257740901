// Serial burn benchmark: an 8 MiB image burned at a paced 3,000,000 baud into one simulated
// device and then into 16 at once. Prints the flash download's payload rate (FLASH_BEGIN to
// the accepted FLASH_END, digest included, on the device's wire clock) as a ratio of the
// wire's limit, the whole serve's time from opening the port, and the tool's CPU time per
// MiB. Run it with bench/uart/run.sh.
#include "benchclock.h"
#include "serialsim.h"
#include "uartserve.h"

#include <windows.h>
#include <process.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A frame is a start bit, 8 data bits and a stop bit, so 3,000,000 / 10 = 300,000 bytes per
// second.
const double kWireBytesPerSecond = 300000.0;  // 3,000,000 baud of 8N1 frames
// At the wire's limit this takes at least 8388608 / 300000 = 27.96 s.
const uint32_t kImageSize = 8u << 20;

bool WriteFileBytes(const char* path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and its result counts because buffered bytes may fail
    // only when they are flushed.
    return fclose(f) == 0 && ok;
}

// The same seed gives the same bytes on each run. The top byte is taken because the low bits of
// such a generator repeat after short periods.
std::vector<uint8_t> Noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

// Kernel plus user time of all the process's threads, in 100 ns units turned into seconds. Only
// differences between two calls are used, and with 16 serves they can exceed the wall time.
double CpuSeconds()
{
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    ULARGE_INTEGER kk, uu;
    kk.LowPart = k.dwLowDateTime;
    kk.HighPart = k.dwHighDateTime;
    uu.LowPart = u.dwLowDateTime;
    uu.HighPart = u.dwHighDateTime;
    return static_cast<double>(kk.QuadPart + uu.QuadPart) / 1e7;
}

// One thread's argument and result slot. It doesn't own serve, and result may be read only after
// the thread has been joined.
struct Job {
    UartServe* serve;
    UartServeResult result;
    static unsigned __stdcall Run(void* p)
    {
        Job* j = static_cast<Job*>(p);
        j->result = j->serve->Run();
        return 0;
    }
};

struct Round {
    bool ok = true;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    std::vector<double> deviceFlashSeconds;  // wire clock, per device
    std::vector<double> hostFlashSeconds;
    std::vector<double> serveSeconds;
    double unionFlashSeconds = 0;            // first BEGIN to last END over all devices
};

// Creates the devices, runs one UartServe thread per device, joins them all, then gathers host
// figures from the results and wire figures from the simulator. The vectors in Round are in device
// order.
Round Burn(serialsim::SerialSim& sim, int devices, const std::vector<uint8_t>& ram)
{
    Round round;
    std::vector<int> ids;
    std::vector<std::string> coms(devices);
    for (int i = 0; i < devices; ++i) {
        int d = sim.createDeviceAuto(60, &coms[i]);
        if (d < 0) {
            fprintf(stderr, "createDevice: %s\n", sim.lastError().c_str());
            round.ok = false;
            return round;
        }
        sim.setRamLoaderImage(d, ram);
        sim.setHandshakeSpeed(d, 115200);
        ids.push_back(d);
    }
    std::vector<std::unique_ptr<UartServe>> serves;
    // Sized once before the threads start, because each thread keeps a pointer to its element and
    // a reallocation would leave it dangling.
    std::vector<Job> jobs(devices);
    for (int i = 0; i < devices; ++i) {
        UartServeOptions o;
        o.port = CString(coms[i].c_str());
        o.images.push_back(FirmwareManager::BurnItem(CString(L"image8m.bin"), 0));
        // Drops the default 2000 ms wait, which would otherwise be added to every serve's time.
        o.pauseAfterRamMs = 0;
        serves.emplace_back(new UartServe(o));
        jobs[i].serve = serves.back().get();
    }
    // Taken after the setup, so creating devices and serves doesn't count.
    double cpu0 = CpuSeconds();
    double t0 = BenchNow();
    std::vector<HANDLE> threads;
    for (Job& j : jobs)
        threads.push_back(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Job::Run, &j, 0, nullptr)));
    for (HANDLE h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    round.wallSeconds = BenchNow() - t0;
    round.cpuSeconds = CpuSeconds() - cpu0;
    // Start values that any real transfer replaces: first can only fall and last can only rise.
    uint64_t first = ~0ull, last = 0;
    for (int i = 0; i < devices; ++i) {
        const UartServeResult& r = jobs[i].result;
        // A failed device marks the round but the loop goes on, so the others are still reported.
        // 99 stands for a serve that never reached its image.
        if (!r.success) {
            fprintf(stderr, "device %d (%s) failed: ram %d handshake %d baud %d image %d\n", i,
                    coms[i].c_str(), r.ramResult, r.handshakeResult, r.baudResult,
                    r.imageResults.empty() ? 99 : r.imageResults[0]);
            round.ok = false;
        }
        round.hostFlashSeconds.push_back(r.flashSeconds);
        round.serveSeconds.push_back(r.endAt);
        std::vector<serialsim::Transfer> list;
        sim.transfers(ids[i], &list);
        double secs = 0;
        // Only flash transfers that have ended count. If a device has several, secs keeps the last
        // one, while first and last span them all.
        for (const serialsim::Transfer& t : list)
            if (t.kind == serialsim::CMD_FLASH_BEGIN && t.ended) {
                secs = (t.endUs - t.beginUs) / 1e6;
                if (t.beginUs < first) first = t.beginUs;
                if (t.endUs > last) last = t.endUs;
            }
        round.deviceFlashSeconds.push_back(secs);
    }
    // The times are unsigned. Without a finished transfer first is still the maximum, and the test
    // avoids a wrapped difference.
    round.unionFlashSeconds = last > first ? (last - first) / 1e6 : 0;
    // Comes after the transfer lists have been read, since those are looked up by device id.
    for (int d : ids) sim.removeDevice(d);
    return round;
}

double Mean(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / v.size();
}

double Max(const std::vector<double>& v)
{
    double m = 0;
    for (double x : v) m = x > m ? x : m;
    return m;
}

}  // namespace

int main()
{
    serialsim::SerialSim sim;
    if (!sim.start()) {
        fprintf(stderr, "simulator: %s\n", sim.lastError().c_str());
        return 1;
    }
    // The result is ignored because the directory may exist already; if it is really missing,
    // writing the loader below fails.
    CreateDirectoryA("ramloader", nullptr);
    // The same bytes go to the loader file and, through Burn, to each simulated device.
    std::vector<uint8_t> ram = Noise(8192, 5);
    if (!WriteFileBytes("ramloader/flash_proxy.img", ram) || !WriteFileBytes("image8m.bin", Noise(kImageSize, 7))) {
        fprintf(stderr, "cannot write the images\n");
        return 1;
    }
    const double mib = kImageSize / 1048576.0;

    Round one = Burn(sim, 1, ram);
    Round many = Burn(sim, 16, ram);
    if (!one.ok || !many.ok) return 1;

    // For example, 28.5 s on the wire gives 8388608 / 28.5 = 294,337 B/s, a ratio of 0.981.
    double oneRate = kImageSize / one.deviceFlashSeconds[0];
    double oneRatio = oneRate / kWireBytesPerSecond;
    printf("one device: flash download %.3f s on the wire (host %.3f s), payload %.0f B/s = %.3f of the wire's limit\n",
           one.deviceFlashSeconds[0], one.hostFlashSeconds[0], oneRate, oneRatio);
    printf("one device: whole serve from opening the port %.3f s; tool CPU %.3f s = %.4f s per MiB\n",
           one.serveSeconds[0], one.cpuSeconds, one.cpuSeconds / mib);

    double sumRates = 0;
    for (double s : many.deviceFlashSeconds) sumRates += kImageSize / s;
    // Unlike the summed rates, this also counts how far apart the downloads started. If each takes
    // 28.5 s but they span 30 s, the sum stays at 16 x one while this gives 28.5 / 30 = 0.95 of
    // it.
    double aggregate = 16.0 * kImageSize / many.unionFlashSeconds;
    printf("16 devices: mean flash download %.3f s (slowest %.3f s); summed payload rate %.0f B/s = %.3f of 16 x one\n",
           Mean(many.deviceFlashSeconds), Max(many.deviceFlashSeconds), sumRates, sumRates / (16 * oneRate));
    printf("16 devices: all downloads from first FLASH_BEGIN to last FLASH_END %.3f s, %.0f B/s = %.3f of 16 x one\n",
           many.unionFlashSeconds, aggregate, aggregate / (16 * oneRate));
    printf("16 devices: whole serves %.3f s mean, %.3f s wall; tool CPU %.3f s = %.4f s per MiB\n",
           Mean(many.serveSeconds), many.wallSeconds, many.cpuSeconds, many.cpuSeconds / (16 * mib));
    printf("one_ratio=%.3f sixteen_ratio=%.3f\n", oneRatio, sumRates / (16 * oneRate));
    return 0;
}
