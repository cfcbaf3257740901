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
    // Xorshift never leaves zero, so x must not start there. The sizes passed as seed are
    // multiples of 1 MiB, so the product's low 20 bits are zero and adding 12345 keeps x nonzero.
    unsigned x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The pattern repeats every 16 blocks of 4 KiB: 0 to 13 are noise, 14 a 64-byte ramp, 15
        // all 0xFF. For i = 61440, 61440 / 4096 = 15 gives an erased block.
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

// The name of small entry i of a package whose small entries lie in folders folders.
std::string SmallName(int i, int folders)
{
    return "parts" + (folders > 1 ? std::to_string(i % folders) : std::string()) + "/p" + std::to_string(i) + ".bin";
}

// A "burn.cfg" of items items naming the small entries (of a package of entries of
// them in folders folders) round the list.
std::string BurnCfg(int items, int entries, int folders)
{
    std::string cfg = "{\"burn_items\":[";
    for (int i = 0; i < items; ++i) {
        char addr[16];
        std::snprintf(addr, sizeof(addr), "0x%x", 0x100000 + i * 0x40);
        cfg += std::string(i ? "," : "") + "{\"name\":\"" + SmallName(entries ? i % entries : 0, folders) +
               "\",\"addr\":\"" + addr + "\"}";
    }
    return cfg + "]}";
}

// The two required images, entries small entries spread over folders folders, and a
// "burn.cfg" of items items, each naming one of the small entries, round the list.
bool WriteManyPackage(const char* path, int entries, int folders, int items)
{
    zipFile zip = zipOpen64(path, APPEND_STATUS_CREATE);
    if (!zip) return false;
    bool ok = AddEntry(zip, "flashboot.bin", Image(4096, 1)) && AddEntry(zip, "master.bin", Image(4096, 2));
    for (int i = 0; ok && i < entries; ++i) ok = AddEntry(zip, SmallName(i, folders), Image(64, static_cast<unsigned>(i)));
    if (ok && items > 0) ok = AddEntry(zip, "burn.cfg", BurnCfg(items, entries, folders));
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

struct LoadTimes {
    double first = -1;   // into a folder that does not exist yet
    double reload = -1;  // the same package again: the previous folder is replaced and deleted
    double list = -1;    // one getBurnImages afterwards
};

void KeepBest(double t, double* best)
{
    if (*best < 0 || t < *best) *best = t;
}

// Best load times of a generated package; false when a load fails.
bool TimeManyLoad(const char* path, int entries, int folders, int items, int runs, LoadTimes* times,
                  size_t* burnItems)
{
    if (!WriteManyPackage(path, entries, folders, items)) return false;
    FirmwareManager fm;
    fm.setPackagePath(CString(path));
    for (int i = 0; i < runs; ++i) {
        DeletePath(L".\\uart_temp_image");
        double t0 = BenchNow();
        bool first = fm.loadPackage(UART_TEMP_IMAGE_DIR);
        double t1 = BenchNow();
        bool again = fm.loadPackage(UART_TEMP_IMAGE_DIR);
        double t2 = BenchNow();
        if (!first || !again) return false;
        KeepBest(t1 - t0, &times->first);
        KeepBest(t2 - t1, &times->reload);
    }
    double t0 = BenchNow();
    *burnItems = fm.getBurnImages().size();
    times->list = BenchNow() - t0;
    DeletePath(L".\\uart_temp_image");
    DeleteFileA(path);
    return true;
}

// What the file system alone takes to create the same small files as extraction does
// (create, write, set the times, close), and then to delete them: the part of a load
// that no loader can take away.
void TimeFilesAlone(int entries, int folders, int runs, double* create, double* remove)
{
    const CString root(L".\\files_alone\\");
    std::string data = Image(64, 3);
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    for (int r = 0; r < runs; ++r) {
        DeletePath(L".\\files_alone");
        CreateDirectoryW(root.Left(root.GetLength() - 1), nullptr);
        for (int f = 0; f < folders; ++f) {
            std::string folder = SmallName(f, folders);
            CreateDirectoryW(root + CString(folder.substr(0, folder.find('/')).c_str()), nullptr);
        }
        double t0 = BenchNow();
        for (int i = 0; i < entries; ++i) {
            CString name(SmallName(i, folders).c_str());
            name.Replace(L"/", L"\\");
            HANDLE h = CreateFileW(root + name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
            DWORD put = 0;
            WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
            SetFileTime(h, &t, &t, &t);
            CloseHandle(h);
        }
        double t1 = BenchNow();
        DeletePath(L".\\files_alone");
        double t2 = BenchNow();
        KeepBest(t1 - t0, create);
        KeepBest(t2 - t1, remove);
    }
}

// Sets *imageBytes to the uncompressed total, 36 MiB. Noise is 14/16 of that, 31.5 MiB, and hardly
// shrinks, so it sets the archive's size.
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
        // Packed DOS format: years since 1980 from bit 25, month from bit 21, day from bit 16. A
        // fixed stamp keeps the clock out of the archive.
        info.dosDate = (46u << 25) | (1u << 21) | (1u << 16);
        // After one failure ok short-circuits the zip calls for every later entry.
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
    // zipClose stands first so that the archive is closed even when an entry failed.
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

    // Packages of many small entries and long burn lists: the loader's own work grows
    // linearly, so doubling the count about doubles the time. Under Wine, creating a file
    // costs a fixed part and a search through its folder's names (Wine's lookup without
    // regard to case), which no loader can avoid: each line also shows what creating and
    // deleting the same files alone takes, and what the load takes beyond that.
    struct ManyPlan {
        int entries, folders, items;
    } plans[] = {{500, 1, 0}, {1000, 1, 0}, {2000, 1, 0}, {2000, 100, 0}, {10, 1, 5000}, {10, 1, 10000}, {10, 1, 20000}};
    for (const ManyPlan& plan : plans) {
        LoadTimes load;
        size_t burnItems = 0;
        if (!TimeManyLoad("many.kvp", plan.entries, plan.folders, plan.items, runs, &load, &burnItems)) {
            std::fprintf(stderr, "loadPackage of %d entries and %d items failed\n", plan.entries, plan.items);
            return 1;
        }
        double create = -1, remove = -1;
        TimeFilesAlone(plan.entries, plan.folders, runs, &create, &remove);
        std::printf("%5d small entries in %3d folder(s), %5d burn.cfg items: load %.3f s, reload %.3f s; "
                    "the files alone: create %.3f s, delete %.3f s; beyond them: load %.3f s, reload %.3f s; "
                    "getBurnImages (%zu items) %.3f s\n",
                    plan.entries, plan.folders, plan.items, load.first, load.reload, create, remove,
                    load.first - create, load.reload - create - remove, burnItems, load.list);
    }
    {
        BurnConfig list;
        std::string cfg = BurnCfg(20000, 10, 1);
        double parse = -1;
        for (int r = 0; r < runs; ++r) {
            double t0 = BenchNow();
            if (list.parse(cfg) != BurnConfig::kParsed) return 1;
            KeepBest(BenchNow() - t0, &parse);
        }
        std::printf("BurnConfig::parse of 20000 items: %.3f s\n", parse);
    }
    std::printf("load_seconds=%.4f\n", best);
    return 0;
}
