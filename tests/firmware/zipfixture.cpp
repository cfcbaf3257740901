// Test archives written with minizip's own zip writer.
#include "zipfixture.h"

#include <minizip/zip.h>
#include <zlib.h>

namespace zipfixture {

namespace {

// Builds small archives for tests and finds their headers again, so that a test can patch chosen
// bytes. WriteZip feeds entries to minizip; ReadLayout then goes from the end record through the
// central directory to the local headers. The Get and Put helpers treat fields as little-endian
// and do no bounds checks, so callers must pass offsets that lie inside the string.
unsigned Get16(const std::string& b, size_t at)
{
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

unsigned long Get32(const std::string& b, size_t at)
{
    return Get16(b, at) | (static_cast<unsigned long>(Get16(b, at + 2)) << 16);
}

}  // namespace

Entry Folder(const std::string& name)
{
    Entry e(name);
    e.method = 0;
    // 0x10 is the DOS directory attribute; it replaces the archive bit that Entry sets by default.
    e.externalFa = 0x10;
    return e;
}

bool WriteZip(const CString& path, const std::vector<Entry>& entries)
{
    zipFile zip = zipOpen64(CStringA(path).GetString(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    bool ok = true;
    for (const Entry& e : entries) {
        zip_fileinfo info = {};
        info.dosDate = e.dosDate;
        info.external_fa = e.externalFa;
        int level = e.method == 0 ? 0 : Z_DEFAULT_COMPRESSION;
        // The negative window size asks zlib for raw deflate without its own header, which is what
        // a zip entry holds.
        ok = zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, e.localExtra.data(),
                                     static_cast<uInt>(e.localExtra.size()), nullptr, 0, nullptr, e.method, level, 0,
                                     -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, e.versionMadeBy, e.flagBase,
                                     0) == ZIP_OK;
        if (ok && !e.data.empty())
            ok = zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK;
        if (ok) ok = zipCloseFileInZip(zip) == ZIP_OK;
        if (!ok) break;
    }
    // zipClose stands on the left of && so that it runs, and frees the handle, even after an entry
    // has failed.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

Layout ReadLayout(const std::string& zip)
{
    Layout layout;
    if (zip.size() < 22) return layout;
    // 22 bytes is an end record without a comment, so it must be the last thing in the file.
    layout.eocd = zip.size() - 22;
    size_t count = Get16(zip, layout.eocd + 10);
    size_t pos = Get32(zip, layout.eocd + 16);
    for (size_t i = 0; i < count && pos + 46 <= zip.size(); ++i) {
        Layout::Record r;
        r.central = pos;
        r.local = Get32(zip, pos + 42);
        r.nameLen = Get16(zip, pos + 28);
        // Uses the lengths in the local header, because localExtra is written there and not to the
        // central record.
        r.data = r.local + 30 + Get16(zip, r.local + 26) + Get16(zip, r.local + 28);
        layout.records.push_back(r);
        pos += 46 + r.nameLen + Get16(zip, pos + 30) + Get16(zip, pos + 32);
    }
    return layout;
}

void Put16(std::string* bytes, size_t at, unsigned value)
{
    (*bytes)[at] = static_cast<char>(value & 0xFF);
    (*bytes)[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string* bytes, size_t at, unsigned long value)
{
    Put16(bytes, at, value & 0xFFFF);
    Put16(bytes, at + 2, (value >> 16) & 0xFFFF);
}

std::string Noise(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // The + 1 gives seed 0 a non-zero start; from x = 0 the shifts below would yield only zeros.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

}  // namespace zipfixture
