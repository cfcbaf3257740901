// How closely the simulated link keeps to its own ideal time: a bare host (no engine)
// burns an image through the stand-in's exports over a full-speed link, on one device and
// on 16 at once, and prints wall time against the ideal time the world recorded. A tool
// measured against the link can come no closer than this.
#include "kusb_types.h"
#include "usbworld.h"

#include "benchclock.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

struct Api {
    BOOL(KUSB_API* LstK_InitEx)(KLST_HANDLE*, UINT, KLST_PATTERN_MATCH*);
    BOOL(KUSB_API* LstK_FindByVidPid)(KLST_HANDLE, INT, INT, KLST_DEVINFO_HANDLE*);
    BOOL(KUSB_API* LstK_Free)(KLST_HANDLE);
    BOOL(KUSB_API* UsbK_Init)(KUSB_HANDLE*, KLST_DEVINFO_HANDLE);
    BOOL(KUSB_API* UsbK_Free)(KUSB_HANDLE);
    BOOL(KUSB_API* UsbK_WritePipe)(KUSB_HANDLE, UCHAR, UCHAR*, UINT, UINT*, LPOVERLAPPED);
    BOOL(KUSB_API* UsbK_ReadPipe)(KUSB_HANDLE, UCHAR, UCHAR*, UINT, UINT*, LPOVERLAPPED);
    BOOL(KUSB_API* OvlK_Init)(KOVL_POOL_HANDLE*, KUSB_HANDLE, INT, UINT);
    BOOL(KUSB_API* OvlK_Free)(KOVL_POOL_HANDLE);
    BOOL(KUSB_API* OvlK_Acquire)(KOVL_HANDLE*, KOVL_POOL_HANDLE);
    BOOL(KUSB_API* OvlK_ReUse)(KOVL_HANDLE);
    BOOL(KUSB_API* OvlK_WaitOrCancel)(KOVL_HANDLE, INT, UINT*);
} g;

bool Load()
{
    wchar_t path[MAX_PATH];
    // The loop below cuts the path just past its last backslash: for C:\b\x.exe, n goes from 10 to
    // 5. The full path keeps Windows from searching other folders for a DLL of the same name.
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    while (n && path[n - 1] != L'\\') --n;
    wcscpy(path + n, L"libusbK_x86.dll");
    HMODULE dll = LoadLibraryW(path);
    if (!dll) return false;
// The member's name doubles as the export's name, so the two must match exactly. One missing
// export makes Load return false.
#define BIND(f) g.f = reinterpret_cast<decltype(g.f)>(GetProcAddress(dll, #f)); if (!g.f) return false
    BIND(LstK_InitEx); BIND(LstK_FindByVidPid); BIND(LstK_Free); BIND(UsbK_Init); BIND(UsbK_Free);
    BIND(UsbK_WritePipe); BIND(UsbK_ReadPipe); BIND(OvlK_Init); BIND(OvlK_Free);
    BIND(OvlK_Acquire); BIND(OvlK_ReUse); BIND(OvlK_WaitOrCancel);
#undef BIND
    return true;
}

bool Transfer(KUSB_HANDLE h, KOVL_HANDLE o, UCHAR ep, uint8_t* buf, UINT len, bool write)
{
    // One overlapped object serves many transfers in turn, so it has to be made ready again before
    // each.
    g.OvlK_ReUse(o);
    UINT n = 0;
    BOOL ok = write ? g.UsbK_WritePipe(h, ep, buf, len, &n, (LPOVERLAPPED)o)
                    : g.UsbK_ReadPipe(h, ep, buf, len, &n, (LPOVERLAPPED)o);
    // Pending is the usual outcome of an overlapped call. GetLastError has to be read before any
    // other call can change it, and the wait then fills n.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = g.OvlK_WaitOrCancel(o, 1000, &n);
    return ok && n == len;
}

struct Job {
    int port;
    uint32_t size;
    bool ok;
};

DWORD WINAPI BurnOne(void* arg)
{
    Job* job = static_cast<Job*>(arg);
    job->ok = false;
    char id[256];
    kw_port_device_id(job->port, id, sizeof id);
    KLST_PATTERN_MATCH p = {};
    // All devices share one VID and PID, so the port's own device ID is what leads each thread to
    // its device.
    strcpy(p.DeviceID, id);
    KLST_HANDLE list;
    KLST_DEVINFO_HANDLE info;
    KUSB_HANDLE h = nullptr;
    g.LstK_InitEx(&list, 0, &p);
    bool opened = g.LstK_FindByVidPid(list, KW_VID, KW_PID, &info) && g.UsbK_Init(&h, info);
    // info comes from the list, so the list is freed only after UsbK_Init has used it, whether or
    // not the open worked.
    g.LstK_Free(list);
    if (!opened) return 1;
    KOVL_POOL_HANDLE pool;
    KOVL_HANDLE out, in, cmd_out, cmd_in;
    g.OvlK_Init(&pool, h, 4, 0);
    g.OvlK_Acquire(&out, pool);
    g.OvlK_Acquire(&in, pool);
    g.OvlK_Acquire(&cmd_out, pool);
    g.OvlK_Acquire(&cmd_in, pool);

    // A minimal ROM download of a 16-byte burner, then one FLASH_WRITE of the image.
    uint8_t pkt[24 + 16] = {0, 0x05, 16, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 8, 0, 0};
    uint8_t st[16];
    // Only 24 of the 40 bytes go out: the 8-byte header, then total 16, 1 block, block size 0x0800
    // = 2048 and offset 0.
    bool ok = Transfer(h, out, 0x04, pkt, 24, true) && Transfer(h, cmd_in, 0x85, st, 10, false);
    uint8_t data[24 + 16] = {0, 0x07, 32, 0, 0, 0, 0, 0, 16};
    uint8_t sum = 0xEF;
    // The checksum covers the payload only, not the 16 bytes of block header. The values 0 to 15
    // XOR to 0, so sum ends as 0xEF again.
    for (int i = 0; i < 16; ++i) sum ^= (data[24 + i] = (uint8_t)i);
    data[4] = sum;
    ok = ok && Transfer(h, out, 0x04, data, 40, true) && Transfer(h, cmd_in, 0x85, st, 10, false);
    uint8_t end[16] = {0, 0x06, 8};
    ok = ok && Transfer(h, out, 0x04, end, 16, true) && Transfer(h, cmd_in, 0x85, st, 10, false);
    uint8_t fw[16] = {};
    uint32_t w0 = 1u << 25;
    memcpy(fw, &w0, 4);
    memcpy(fw + 8, &job->size, 4);
    ok = ok && Transfer(h, cmd_out, 0x06, fw, 16, true) && Transfer(h, cmd_in, 0x85, st, 16, false);
    std::vector<uint8_t> block(4096, 0x5A);
    // Whole blocks are sent, so size must be a multiple of 4096; 8 MiB makes 2048 rounds.
    for (uint32_t done = 0; ok && done < job->size; done += 4096)
        ok = Transfer(h, out, 0x04, block.data(), 4096, true) && Transfer(h, in, 0x83, st, 16, false);
    g.OvlK_Free(pool);
    g.UsbK_Free(h);
    job->ok = ok;
    return 0;
}

// Returns the link efficiency (ideal time over wall time) of the slowest device.
double Run(int devices, uint32_t size, bool instant = false)
{
    kw_reset();
    if (!instant) kw_set_link(nullptr, KW_FULL_SPEED_RATE, KW_FULL_SPEED_LATENCY_US);
    // Sized once up front, because the threads keep pointers to its elements.
    std::vector<Job> jobs(devices);
    std::vector<HANDLE> threads;
    for (int i = 0; i < devices; ++i) kw_plug_port(i + 1);
    double t0 = BenchNow();
    for (int i = 0; i < devices; ++i) {
        jobs[i] = {i + 1, size, false};
        threads.push_back(CreateThread(nullptr, 0, BurnOne, &jobs[i], 0, nullptr));
    }
    WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, INFINITE);
    double wall = BenchNow() - t0;
    bool all_ok = true;
    double ideal = 0;
    for (int i = 0; i < devices; ++i) {
        CloseHandle(threads[i]);
        all_ok = all_ok && jobs[i].ok;
        char id[256];
        KW_LINK_STATS s;
        kw_link_stats(kw_port_device_id(i + 1, id, sizeof id), &s);
        // The devices run side by side, so the longest ideal time is the one to set against the
        // wall time, not the sum.
        if (s.ideal_us / 1e6 > ideal) ideal = s.ideal_us / 1e6;
    }
    const char* failed = all_ok ? "" : "  (a burn FAILED)";
    if (instant) {
        printf("%2d device(s), %u KiB each, instant link: wall %.3f s, %.1f us per 4 KiB block%s\n",
               devices, size / 1024, wall, wall * 1e6 / (size / 4096), failed);
        return 0;
    }
    printf("%2d device(s), %u KiB each, full speed: wall %.3f s, ideal %.3f s, "
           "link efficiency %.4f%s\n",
           devices, size / 1024, wall, ideal, ideal / wall, failed);
    return ideal / wall;
}

}  // namespace

int main()
{
    if (!Load()) {
        printf("libusbK stand-in not found beside the program\n");
        return 1;
    }
    Run(1, 8u << 20, true);
    double one = Run(1, 8u << 20);
    double sixteen = Run(16, 8u << 20);
    printf("16 devices against 16 times one device: %.4f\n", sixteen / one);
    return 0;
}
