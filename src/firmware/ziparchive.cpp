// Reading layer over the unzip core.
#include "ziparchive.h"

#include "afxstr.h"
#include "zipname.h"
#include "zipsource.h"

#include <minizip/unzip.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

const DWORD kCopyBufferSize = 16384;
const ULONGLONG kCentralRecordSize = 46;  // fixed part of a central directory record
const WORD kFlagEncrypted = 0x0001;
const WORD kFlagUtf8 = 0x0800;         // the name (and comment) are UTF-8

}  // namespace

struct UnzipArchive {
    unzFile core = nullptr;
    ZipEntryInfo cached;
    int cachedIndex = -1;
    std::vector<char> copyBuffer;
    wchar_t baseDir[MAX_PATH] = {0};

    ZipSource* source = nullptr;  // owned by the core
    ULONGLONG fileSize = 0;
    int count = 0;
    int current = -1;              // the core's current entry; -1 when it has none
    int damagedFrom = INT_MAX;     // first entry the core could not reach
    WORD cachedFlags = 0;          // general-purpose flags of the cached entry
};

namespace {

bool SetBase(UnzipArchive* a, const wchar_t* dir)
{
    size_t len = wcslen(dir);
    bool sep = len > 0 && ZipIsSeparator(dir[len - 1]);
    if (len == 0 || len + (sep ? 0 : 1) >= MAX_PATH) {
        // An empty text would put "\\" (the drive's root) in front of every name, and one
        // too long forms no path: keep an empty base, below which nothing is extracted.
        a->baseDir[0] = 0;
        return false;
    }
    wmemcpy(a->baseDir, dir, len);
    if (!sep) a->baseDir[len++] = L'\\';
    a->baseDir[len] = 0;
    return true;
}

void ResetRecord(ZipEntryInfo* info)
{
    memset(info, 0, sizeof(*info));
}

// Walks the central directory one record at a time. Once a record cannot be read, that
// entry and every later one are unreachable, so a damaged directory is never walked again.
bool MoveTo(UnzipArchive* a, int index)
{
    if (index >= a->damagedFrom) return false;
    if (a->current < 0 || index < a->current) {
        if (unzGoToFirstFile(a->core) != UNZ_OK) {
            a->current = -1;
            a->damagedFrom = 0;
            return false;
        }
        a->current = 0;
    }
    while (a->current < index) {
        ZPOS64_T before = unzGetOffset64(a->core);
        int next = a->current + 1;
        if (unzGoToNextFile(a->core) != UNZ_OK) {
            a->current = -1;
            a->damagedFrom = next;
            return false;
        }
        ZPOS64_T after = unzGetOffset64(a->core);
        if (after <= before || after >= a->fileSize) {
            a->current = -1;
            a->damagedFrom = next;
            return false;
        }
        a->current = next;
    }
    return true;
}

FILETIME DosToFileTime(uLong dosDateTime)
{
    FILETIME utc = {0, 0};
    SYSTEMTIME st = {};
    WORD date = static_cast<WORD>(dosDateTime >> 16);
    WORD time = static_cast<WORD>(dosDateTime & 0xFFFF);
    st.wYear = static_cast<WORD>(1980 + (date >> 9));
    st.wMonth = static_cast<WORD>((date >> 5) & 0x0F);
    st.wDay = static_cast<WORD>(date & 0x1F);
    st.wHour = static_cast<WORD>(time >> 11);
    st.wMinute = static_cast<WORD>((time >> 5) & 0x3F);
    st.wSecond = static_cast<WORD>((time & 0x1F) * 2);
    FILETIME local;
    // An invalid calendar time (such as the all-zero value) leaves the time zero, which
    // extraction then leaves unset on the file.
    if (!SystemTimeToFileTime(&st, &local) || !LocalFileTimeToFileTime(&local, &utc)) utc = {0, 0};
    return utc;
}

FILETIME UnixToFileTime(LONG seconds)
{
    ULONGLONG t = static_cast<ULONGLONG>(static_cast<LONGLONG>(seconds) * 10000000LL + 116444736000000000LL);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

// The extended timestamp block ("UT") of the local extra field, when there is one.
void ApplyExtendedTimestamp(const std::vector<unsigned char>& extra, ZipEntryInfo* info)
{
    size_t size = extra.size();
    size_t pos = 0;
    while (pos + 4 < size) {
        size_t dataSize = extra[pos + 2] | (extra[pos + 3] << 8);
        if (extra[pos] == 'U' && extra[pos + 1] == 'T') {
            size_t p = pos + 4;
            unsigned char flags = extra[p++];
            FILETIME* targets[] = {&info->mtime, &info->atime, &info->ctime};
            for (int bit = 0; bit < 3; ++bit) {
                if (!(flags & (1 << bit))) continue;
                if (p + 4 > size) break;
                LONG seconds = static_cast<LONG>(extra[p] | (extra[p + 1] << 8) | (extra[p + 2] << 16) |
                                                 (static_cast<DWORD>(extra[p + 3]) << 24));
                *targets[bit] = UnixToFileTime(seconds);
                p += 4;
            }
            return;
        }
        pos += 4 + dataSize;
    }
}

DWORD Attributes(uLong external, uLong versionMadeBy)
{
    bool folder = (external & 0x40000000) != 0;
    bool readOnly = (external & 0x00800000) == 0;
    bool hidden = false, system = false, archive = true;
    unsigned host = (versionMadeBy >> 8) & 0xFF;
    if (host == 0 || host == 7 || host == 11 || host == 14) {
        readOnly = (external & 0x01) != 0;
        hidden = (external & 0x02) != 0;
        system = (external & 0x04) != 0;
        folder = (external & 0x10) != 0;
        archive = (external & 0x20) != 0;
    }
    return (folder ? FILE_ATTRIBUTE_DIRECTORY : 0) | (archive ? FILE_ATTRIBUTE_ARCHIVE : 0) |
           (hidden ? FILE_ATTRIBUTE_HIDDEN : 0) | (readOnly ? FILE_ATTRIBUTE_READONLY : 0) |
           (system ? FILE_ATTRIBUTE_SYSTEM : 0);
}

// Opens the current entry's data only to let the core compare its local header with the
// central directory record; also checks the stored name itself, which the core does not.
ZipResult CheckLocalHeader(UnzipArchive* a, const char* name, size_t nameLen, std::vector<unsigned char>* extra)
{
    if (unzOpenCurrentFile(a->core) != UNZ_OK) return ZR_CORRUPT;
    ZipResult result = ZR_OK;
    int extraLen = unzGetLocalExtrafield(a->core, nullptr, 0);
    ZPOS64_T dataPos = unzGetCurrentFileZStreamPos64(a->core);
    if (extraLen < 0 || dataPos < static_cast<ZPOS64_T>(extraLen) + nameLen) {
        result = ZR_CORRUPT;
    } else {
        std::vector<char> local(nameLen);
        if (nameLen && (!ZipSourceReadAt(a->source, dataPos - extraLen - nameLen, local.data(), static_cast<DWORD>(nameLen)) ||
                        memcmp(local.data(), name, nameLen) != 0))
            result = ZR_CORRUPT;
    }
    if (result == ZR_OK) {
        extra->assign(static_cast<size_t>(extraLen), 0);
        if (extraLen > 0 && unzGetLocalExtrafield(a->core, extra->data(), static_cast<unsigned>(extraLen)) != extraLen)
            result = ZR_READ;
    }
    unzCloseCurrentFile(a->core);
    return result;
}

// Names are UTF-8 when the entry says so. Without the flag, Windows tools (Explorer's
// compressed folders among them) write names in the OEM code page of their machine, such
// as GBK on Chinese Windows, and Windows reads them back that way; a name that is valid
// UTF-8 without the flag comes from a writer that did not set it, and stays UTF-8.
// False when the name is not a text of its code page or does not fit.
bool DecodeEntryName(const char* name, size_t length, bool utf8Flag, wchar_t (&out)[MAX_PATH])
{
    out[0] = 0;
    if (length == 0) return true;
    bool utf8 = IsValidUtf8(name, length);
    if (utf8Flag && !utf8) return false;
    UINT codePage = utf8 ? CP_UTF8 : CP_OEMCP;
    int n = MultiByteToWideChar(codePage, codePage == CP_UTF8 ? 0 : MB_ERR_INVALID_CHARS, name,
                                static_cast<int>(length), out, MAX_PATH - 1);
    if (n <= 0) return false;
    out[n] = 0;
    return true;
}

ZipResult Describe(UnzipArchive* a, int index, ZipEntryInfo* info)
{
    if (!MoveTo(a, index)) return ZR_CORRUPT;
    unz_file_info64 fi;
    char name[MAX_PATH];
    if (unzGetCurrentFileInfo64(a->core, &fi, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
        return ZR_CORRUPT;
    // A name that does not fit, or that hides bytes behind a NUL, would be cut to another name.
    if (fi.size_filename >= sizeof(name) || strlen(name) != fi.size_filename) return ZR_CORRUPT;
    if (fi.compression_method != 0 && fi.compression_method != Z_DEFLATED) return ZR_CORRUPT;
    if (fi.compressed_size > LONG_MAX || fi.uncompressed_size > LONG_MAX) return ZR_CORRUPT;

    std::vector<unsigned char> extra;
    ZipResult result = CheckLocalHeader(a, name, fi.size_filename, &extra);
    if (result != ZR_OK) return result;

    ZipEntryInfo record;
    ResetRecord(&record);
    record.index = a->current;
    wchar_t wide[MAX_PATH] = {0};
    if (!DecodeEntryName(name, fi.size_filename, (fi.flag & kFlagUtf8) != 0, wide)) return ZR_CORRUPT;
    std::wstring clean = ZipCleanEntryName(wide);
    wmemcpy(record.name, clean.c_str(), clean.size() + 1);

    record.attr = Attributes(fi.external_fa, fi.version);
    bool endsInSep = fi.size_filename > 0 && (name[fi.size_filename - 1] == '/' || name[fi.size_filename - 1] == '\\');
    if (record.attr & FILE_ATTRIBUTE_DIRECTORY) {
        // A folder with data, or without a folder's name, is a damaged record.
        if (!endsInSep || fi.uncompressed_size != 0) return ZR_CORRUPT;
    } else if (endsInSep && fi.uncompressed_size == 0) {
        // Some writers store folders without the folder bits; the name says what they are.
        record.attr |= FILE_ATTRIBUTE_DIRECTORY;
    }

    record.mtime = DosToFileTime(fi.dosDate);
    record.atime = record.mtime;
    record.ctime = record.mtime;
    ApplyExtendedTimestamp(extra, &record);
    record.comp_size = static_cast<long>(fi.compressed_size);
    record.unc_size = static_cast<long>(fi.uncompressed_size);

    *info = record;
    a->cached = record;
    a->cachedIndex = index;
    a->cachedFlags = static_cast<WORD>(fi.flag);
    return ZR_OK;
}

const FILETIME* OrNull(const FILETIME& t)
{
    return (t.dwLowDateTime || t.dwHighDateTime) ? &t : nullptr;
}

void RemovePartialFile(const std::wstring& path)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

ZipResult CopyData(UnzipArchive* a, HANDLE file)
{
    if (unzOpenCurrentFile(a->core) != UNZ_OK) return ZR_CORRUPT;
    if (a->copyBuffer.empty()) a->copyBuffer.resize(kCopyBufferSize);
    ZipResult result = ZR_OK;
    for (;;) {
        int n = unzReadCurrentFile(a->core, a->copyBuffer.data(), kCopyBufferSize);
        if (n < 0) {
            result = ZR_FLATE;
            break;
        }
        if (n > 0) {
            DWORD put = 0;
            if (!WriteFile(file, a->copyBuffer.data(), static_cast<DWORD>(n), &put, nullptr) ||
                put != static_cast<DWORD>(n)) {
                result = ZR_WRITE;
                break;
            }
        }
        if (unzeof(a->core)) break;
        if (n == 0) {
            result = ZR_FLATE;
            break;
        }
    }
    // The core compares the CRC-32 only here; a mismatch means the image is damaged.
    int closed = unzCloseCurrentFile(a->core);
    if (result == ZR_OK && closed != UNZ_OK) result = ZR_FLATE;
    return result;
}

// The core takes the last end record signature among the file's last 64 KiB and reads
// bytes missing at the end of the file as zeros, without an error: an archive cut inside
// its end record (or its comment) would open as if whole. The record the core finds,
// and the comment it announces, must lie wholly inside the file.
bool EndRecordIsWhole(ZipSource* source, ULONGLONG fileSize)
{
    const ULONGLONG kSearched = 0xFFFF;  // as far back as the core looks
    const size_t kRecord = 22;           // fixed part of the end record
    size_t span = static_cast<size_t>(fileSize < kSearched ? fileSize : kSearched);
    if (span < 4) return false;
    std::vector<unsigned char> tail(span);
    if (!ZipSourceReadAt(source, fileSize - span, tail.data(), static_cast<DWORD>(span))) return false;
    for (size_t i = span - 4 + 1; i-- > 0;) {
        if (memcmp(&tail[i], "PK\x05\x06", 4) != 0) continue;
        if (span - i < kRecord) return false;
        size_t comment = tail[i + 20] | (tail[i + 21] << 8);
        return span - i - kRecord >= comment;
    }
    return false;
}

// The core does not find an end record at offset 0, so it refuses an archive that is
// nothing but the end record of zero entries (what a writer leaves with no entries).
bool IsLoneEndRecord(ZipSource* source, ULONGLONG fileSize)
{
    unsigned char end[22];
    if (fileSize < sizeof(end) || !ZipSourceReadAt(source, 0, end, sizeof(end))) return false;
    unsigned comment = end[20] | (end[21] << 8);
    return memcmp(end, "PK\x05\x06", 4) == 0 && end[8] == 0 && end[9] == 0 && end[10] == 0 && end[11] == 0 &&
           fileSize == sizeof(end) + comment;
}

}  // namespace

UnzipArchive* ZipOpenArchive(const wchar_t* path, const char* /*password*/)
{
    if (!path) return nullptr;
    UnzipArchive* a = new UnzipArchive;
    ResetRecord(&a->cached);
    wchar_t cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    SetBase(a, (n > 0 && n < MAX_PATH) ? cwd : L".");

    a->source = ZipSourceOpen(path);
    if (!a->source) {
        delete a;
        return nullptr;
    }
    a->fileSize = ZipSourceSize(a->source);
    if (!EndRecordIsWhole(a->source, a->fileSize)) {
        ZipSourceClose(a->source);
        delete a;
        return nullptr;
    }
    bool empty = IsLoneEndRecord(a->source, a->fileSize);
    zlib_filefunc64_def funcs;
    ZipSourceFillFuncs(a->source, &funcs);
    a->core = unzOpen2_64(path, &funcs);  // on failure the core has released the source
    if (!a->core) {
        a->source = nullptr;
        if (empty) return a;  // a valid archive of no entries, with nothing to read
        delete a;
        return nullptr;
    }
    unz_global_info64 gi;
    if (unzGetGlobalInfo64(a->core, &gi) != UNZ_OK) gi.number_entry = 0;
    // A damaged end record may claim more entries than the file could hold; the bound
    // keeps every walk over them short.
    ULONGLONG bound = a->fileSize / kCentralRecordSize;
    ULONGLONG count = gi.number_entry < bound ? gi.number_entry : bound;
    a->count = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    a->current = -1;  // the first request starts the walk from the first entry
    return a;
}

ZipResult ZipSetBaseDir(UnzipArchive* archive, const wchar_t* dir)
{
    if (!archive || !dir) return ZR_ARGS;
    return SetBase(archive, dir) ? ZR_OK : ZR_ARGS;
}

ZipResult ZipGetEntry(UnzipArchive* archive, int index, ZipEntryInfo* info)
{
    if (!info) return ZR_ARGS;
    ResetRecord(info);
    if (!archive || index < -1 || index >= archive->count) return ZR_ARGS;
    if (index == -1) {
        info->index = archive->count;
        return ZR_OK;
    }
    if (index == archive->cachedIndex) {
        *info = archive->cached;
        return ZR_OK;
    }
    return Describe(archive, index, info);
}

ZipResult ZipExtractEntry(UnzipArchive* archive, int index, const wchar_t* name)
{
    if (!archive || !name || index < 0 || index >= archive->count) return ZR_ARGS;
    if (!MoveTo(archive, index)) return ZR_CORRUPT;
    ZipEntryInfo info;
    if (index == archive->cachedIndex) {
        info = archive->cached;
    } else {
        ZipResult described = Describe(archive, index, &info);
        if (described != ZR_OK) return described;
    }

    std::wstring target = ZipCleanEntryName(name);
    if (!archive->baseDir[0] || !ZipIsSafeEntryName(target)) return ZR_NOFILE;
    if (info.attr & FILE_ATTRIBUTE_DIRECTORY)
        return ZipEnsureDirectory(archive->baseDir, target.c_str()) ? ZR_OK : ZR_NOFILE;
    if (archive->cachedFlags & kFlagEncrypted) return ZR_PASSWORD;

    size_t split = target.find_last_of(L"\\/");
    std::wstring folder = split == std::wstring::npos ? std::wstring() : target.substr(0, split + 1);
    std::wstring fileName = split == std::wstring::npos ? target : target.substr(split + 1);
    std::wstring path = std::wstring(archive->baseDir) + folder + fileName;
    if (fileName.empty() || path.size() >= MAX_PATH) return ZR_NOFILE;

    DWORD fileAttr = info.attr & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE);
    // Entries come folder by folder, so the folder is nearly always there already: the
    // folders are made (and every level of them looked at) only when the file cannot be
    // created without them.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, fileAttr, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
        if (!ZipEnsureDirectory(archive->baseDir, folder.c_str())) return ZR_NOFILE;
        file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, fileAttr, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return ZR_NOFILE;
    ZipResult result = CopyData(archive, file);
    if (result == ZR_OK) SetFileTime(file, OrNull(info.ctime), OrNull(info.atime), OrNull(info.mtime));
    CloseHandle(file);
    if (result != ZR_OK) RemovePartialFile(path);
    return result;
}

ZipResult ZipCloseArchive(UnzipArchive* archive)
{
    if (!archive) return ZR_ARGS;
    if (archive->core) unzClose(archive->core);  // closes the source with it
    delete archive;
    return ZR_OK;
}

namespace {

bool IsFolder(const wchar_t* path)
{
    DWORD attr = GetFileAttributesW(path);
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool EnsureBelow(const std::wstring& base, const std::wstring& rel)
{
    if (rel.empty()) return true;
    size_t sep = rel.find_last_of(L"\\/");
    if (sep != std::wstring::npos && sep != 0 && !EnsureBelow(base, rel.substr(0, sep))) return false;
    std::wstring full = base + rel;
    if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) CreateDirectoryW(full.c_str(), nullptr);
    return IsFolder(full.c_str());
}

}  // namespace

bool ZipEnsureDirectory(const wchar_t* base, const wchar_t* rel)
{
    if (GetFileAttributesW(base) == INVALID_FILE_ATTRIBUTES) CreateDirectoryW(base, nullptr);
    if (!IsFolder(base)) return false;
    return EnsureBelow(base, rel ? rel : L"");
}
