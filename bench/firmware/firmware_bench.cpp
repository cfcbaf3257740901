// Loads a generated package of about 32 MiB (several deflated images) and prints the
// load time and throughput, and what one burn list costs; then packages of many small
// entries and a long "burn.cfg", whose load times must grow only linearly.
#include "firmwaremanager.h"

#include "benchclock.h"
#include "fileutil.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {


// Firmware-like content: code-like bytes of limited entropy, runs of erased flash (0xFF)
// and tables, so deflate gains a little but not much.
std::string Image(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        size_t block = (i / 4096) % 16;
        if (block == 15) s[i] = '\xFF';
        else if (block == 14) s[i] = static_cast<char>(i & 0x3F);
        else s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

bool AddEntry(zipFile zip, const std::string& name, const std::string& data)
{
    zip_fileinfo info = {};
    info.dosDate = (46u << 25) | (1u << 21) | (1u << 16);
    return zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
           zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK &&
           zipCloseFileInZip(zip) == ZIP_OK;
}

// The two required images, entries small entries in one folder and a "burn.cfg" of items
// items (each naming one of the small entries, round the list).
bool WriteManyPackage(const char* path, int entries, int items)
{
    zipFile zip = zipOpen64(path, APPEND_STATUS_CREATE);
    if (!zip) return false;
    bool ok = AddEntry(zip, "flashboot.bin", Image(4096, 1)) && AddEntry(zip, "master.bin", Image(4096, 2));
    for (int i = 0; ok && i < entries; ++i)
        ok = AddEntry(zip, "parts/p" + std::to_string(i) + ".bin", Image(64, static_cast<unsigned>(i)));
    if (ok && items > 0) {
        std::string cfg = "{\"burn_items\":[";
        for (int i = 0; i < items; ++i) {
            char item[96];
            std::snprintf(item, sizeof(item), "%s{\"name\":\"parts/p%d.bin\",\"addr\":\"0x%x\"}", i ? "," : "",
                          entries ? i % entries : 0, 0x100000 + i * 0x40);
            cfg += item;
        }
        cfg += "]}";
        ok = AddEntry(zip, "burn.cfg", cfg);
    }
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// Best load time of a generated package over runs loads; negative when a load fails.
double TimeManyLoad(const char* path, int entries, int items, int runs, size_t* burnItems)
{
    if (!WriteManyPackage(path, entries, items)) return -1;
    FirmwareManager fm;
    fm.setPackagePath(CString(path));
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        double t0 = BenchNow();
        bool ok = fm.loadPackage(UART_TEMP_IMAGE_DIR);
        double t = BenchNow() - t0;
        if (!ok) return -1;
        if (best < 0 || t < best) best = t;
    }
    *burnItems = fm.getBurnImages().size();
    DeletePath(L".\\uart_temp_image");
    DeleteFileA(path);
    return best;
}

bool WritePackage(const char* path, unsigned long long* imageBytes)
{
    struct ImagePlan {
        const char* name;
        size_t size;
    } plans[] = {{"flashboot.bin", 1u << 20},  {"master.bin", 18u << 20}, {"script.bin", 4u << 20},
                 {"respak.bin", 10u << 20},    {"config.bin", 3u << 20}};
    zipFile zip = zipOpen64(path, APPEND_STATUS_CREATE);
    if (!zip) return false;
    *imageBytes = 0;
    bool ok = true;
    for (const ImagePlan& plan : plans) {
        std::string data = Image(plan.size, static_cast<unsigned>(plan.size));
        zip_fileinfo info = {};
        info.dosDate = (46u << 25) | (1u << 21) | (1u << 16);
        ok = ok && zipOpenNewFileInZip64(zip, plan.name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                         Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
             zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
        *imageBytes += plan.size;
    }
    const char cfg[] = "{\"burn_items\":[{\"name\":\"master.bin\",\"addr\":\"0x10000\"}]}";
    zip_fileinfo info = {};
    ok = ok && zipOpenNewFileInZip64(zip, "burn.cfg", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, cfg, sizeof(cfg) - 1) == ZIP_OK && zipCloseFileInZip(zip) == ZIP_OK;
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* package = argc > 1 ? argv[1] : "bench.kvp";
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    unsigned long long imageBytes = 0;
    if (!WritePackage(package, &imageBytes)) {
        std::fprintf(stderr, "cannot write %s\n", package);
        return 1;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    GetFileAttributesExA(package, GetFileExInfoStandard, &data);
    double archiveMiB = static_cast<double>(data.nFileSizeLow) / (1 << 20);

    FirmwareManager fm;
    fm.setPackagePath(CString(package));
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double t0 = BenchNow();
        bool ok = fm.loadPackage(USB_TEMP_IMAGE_DIR);
        times.push_back(BenchNow() - t0);
        if (!ok) {
            std::fprintf(stderr, "loadPackage failed\n");
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    double best = times.front(), median = times[times.size() / 2];

    const int calls = 20000;
    size_t items = 0;
    double t0 = BenchNow();
    for (int i = 0; i < calls; ++i) items += fm.getBurnImages().size();
    double perCall = (BenchNow() - t0) / calls;

    double imageMiB = static_cast<double>(imageBytes) / (1 << 20);
    std::printf("package: %.1f MiB archive, %.1f MiB of images in %zu burn items\n", archiveMiB, imageMiB,
                items / calls);
    std::printf("loadPackage: best %.3f s, median %.3f s over %d runs: %.1f MB/s of images, %.1f MB/s of archive\n",
                best, median, runs, imageBytes / 1e6 / best, data.nFileSizeLow / 1e6 / best);
    std::printf("getBurnImages: %.2f us per call\n", perCall * 1e6);

    // Growth with the entry count and the item count: each doubling should about double
    // the time, and the largest of each stays well under 0.2 s.
    struct ManyPlan {
        int entries, items;
    } plans[] = {{500, 0}, {1000, 0}, {2000, 0}, {10, 5000}, {10, 10000}, {10, 20000}};
    for (const ManyPlan& plan : plans) {
        size_t burnItems = 0;
        double t = TimeManyLoad("many.kvp", plan.entries, plan.items, runs, &burnItems);
        if (t < 0) {
            std::fprintf(stderr, "loadPackage of %d entries and %d items failed\n", plan.entries, plan.items);
            return 1;
        }
        std::printf("loadPackage of %d small entries in one folder and %d burn.cfg items: best %.3f s "
                    "(%zu burn items)\n",
                    plan.entries + 2 + (plan.items ? 1 : 0), plan.items, t, burnItems);
    }
    {
        // The list alone, without the package around it.
        std::string cfg = "{\"burn_items\":[";
        for (int i = 0; i < 20000; ++i) {
            char item[96];
            std::snprintf(item, sizeof(item), "%s{\"name\":\"parts/p%d.bin\",\"addr\":\"0x%x\"}", i ? "," : "", i % 10,
                          0x100000 + i * 0x40);
            cfg += item;
        }
        cfg += "]}";
        BurnConfig list;
        double best = -1;
        for (int r = 0; r < runs; ++r) {
            double t0 = BenchNow();
            BurnConfig::Status status = list.parse(cfg);
            double t = BenchNow() - t0;
            if (status != BurnConfig::kParsed) return 1;
            if (best < 0 || t < best) best = t;
        }
        std::printf("BurnConfig::parse of 20000 items: best %.3f s\n", best);
    }
    std::printf("load_seconds=%.4f\n", best);
    return 0;
}
