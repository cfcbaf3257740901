// The byte source through which the unzip core reads an archive file.
#include "zipsource.h"

#include <cstring>

namespace {

const size_t kBlockSize = 8192;

bool SeekFile(HANDLE file, ULONGLONG pos)
{
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(pos);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != FALSE;
}

// Reads at the source's position straight from the file.
DWORD ReadFileAt(ZipSource* source, void* buf, DWORD size)
{
    DWORD got = 0;
    if (!SeekFile(source->file, source->pos) || !ReadFile(source->file, buf, size, &got, nullptr)) {
        source->readError = true;
        return 0;
    }
    return got;
}

voidpf ZCALLBACK SourceOpen(voidpf opaque, const void* /*filename*/, int /*mode*/)
{
    // The core passes this return value to the other callbacks as their stream, which is why they
    // ignore opaque and cast stream back to ZipSource.
    return opaque;  // the file was opened before the core was asked to read it
}

uLong ZCALLBACK SourceRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size)
{
    return ZipSourceRead(static_cast<ZipSource*>(stream), buf, size);
}

uLong ZCALLBACK SourceWrite(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK SourceTell(voidpf /*opaque*/, voidpf stream)
{
    return ZipSourceTell(static_cast<ZipSource*>(stream));
}

long ZCALLBACK SourceSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin)
{
    return ZipSourceSeek(static_cast<ZipSource*>(stream), offset, origin);
}

int ZCALLBACK SourceClose(voidpf /*opaque*/, voidpf stream)
{
    ZipSourceClose(static_cast<ZipSource*>(stream));
    return 0;
}

int ZCALLBACK SourceError(voidpf /*opaque*/, voidpf stream)
{
    return static_cast<ZipSource*>(stream)->readError ? 1 : 0;
}

}  // namespace

ZipSource* ZipSourceOpen(const wchar_t* path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    ZipSource* source = new ZipSource;
    source->file = file;
    SetLastError(NO_ERROR);
    // Moving by zero bytes changes nothing but fails on a handle without a file position, such as
    // a pipe.
    DWORD pos = SetFilePointer(file, 0, nullptr, FILE_CURRENT);
    source->seekable = !(pos == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
    return source;
}

void ZipSourceClose(ZipSource* source)
{
    if (!source) return;
    if (source->file != INVALID_HANDLE_VALUE) CloseHandle(source->file);
    delete source;
}

uLong ZipSourceRead(ZipSource* source, void* buf, uLong size)
{
    if (!source->seekable) {
        DWORD got = 0;
        if (!ReadFile(source->file, buf, size, &got, nullptr)) source->readError = true;
        return got;
    }
    unsigned char* out = static_cast<unsigned char*>(buf);
    uLong total = 0;
    while (total < size) {
        uLong want = size - total;
        if (source->pos >= source->bufferStart && source->pos < source->bufferStart + source->bufferLength) {
            size_t at = static_cast<size_t>(source->pos - source->bufferStart);
            size_t n = source->bufferLength - at < want ? source->bufferLength - at : want;
            memcpy(out + total, &source->buffer[at], n);
            source->pos += n;
            total += static_cast<uLong>(n);
            continue;
        }
        if (want >= kBlockSize) {  // large reads (entry data) go straight to the caller
            DWORD got = ReadFileAt(source, out + total, want);
            source->pos += got;
            total += got;
            break;
        }
        source->buffer.resize(kBlockSize);
        source->bufferLength = 0;
        DWORD got = ReadFileAt(source, source->buffer.data(), static_cast<DWORD>(kBlockSize));
        if (got == 0) break;  // the end of the file, or a failed read
        source->bufferStart = source->pos;
        source->bufferLength = got;
    }
    return total;
}

long ZipSourceSeek(ZipSource* source, ZPOS64_T offset, int origin)
{
    if (!source->seekable) return 29;
    LONGLONG from;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: from = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: from = static_cast<LONGLONG>(source->pos); break;
    case ZLIB_FILEFUNC_SEEK_END: from = static_cast<LONGLONG>(ZipSourceSize(source)); break;
    default: return 19;
    }
    // A move past the end is not an error here: the read that follows comes up short. A
    // move before the start leaves the position, as the file's own would.
    LONGLONG to = from + static_cast<LONGLONG>(offset);
    if (to >= 0) source->pos = static_cast<ULONGLONG>(to);
    return 0;
}

ZPOS64_T ZipSourceTell(ZipSource* source)
{
    return source->seekable ? source->pos : 0;
}

bool ZipSourceReadAt(ZipSource* source, ULONGLONG pos, void* buf, DWORD size)
{
    if (!source->seekable) return false;
    ULONGLONG kept = source->pos;
    source->pos = pos;
    uLong got = ZipSourceRead(source, buf, size);
    source->pos = kept;
    return got == size;
}

void ZipSourceFillFuncs(ZipSource* source, zlib_filefunc64_def* funcs)
{
    funcs->zopen64_file = SourceOpen;
    funcs->zread_file = SourceRead;
    funcs->zwrite_file = SourceWrite;
    funcs->ztell64_file = SourceTell;
    funcs->zseek64_file = SourceSeek;
    funcs->zclose_file = SourceClose;
    funcs->zerror_file = SourceError;
    funcs->opaque = source;
}

// A result of 0 also makes ZipOpenArchive's bound on the entry count 0, so such an archive shows
// no entries.
ULONGLONG ZipSourceSize(const ZipSource* source)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(source->file, &size)) return 0;
    return static_cast<ULONGLONG>(size.QuadPart);
}
