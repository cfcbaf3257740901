// The byte source through which the unzip core reads an archive file.
#include "zipsource.h"

namespace {

voidpf ZCALLBACK SourceOpen(voidpf opaque, const void* /*filename*/, int /*mode*/)
{
    return opaque;  // the file was opened before the core was asked to read it
}

uLong ZCALLBACK SourceRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size)
{
    ZipSource* source = static_cast<ZipSource*>(stream);
    DWORD got = 0;
    if (!ReadFile(source->file, buf, size, &got, nullptr)) source->readError = true;
    return got;
}

uLong ZCALLBACK SourceWrite(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK SourceTell(voidpf /*opaque*/, voidpf stream)
{
    ZipSource* source = static_cast<ZipSource*>(stream);
    if (!source->seekable) return 0;
    LONG high = 0;
    DWORD low = SetFilePointer(source->file, 0, &high, FILE_CURRENT);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return 0;
    return (static_cast<ZPOS64_T>(static_cast<DWORD>(high)) << 32) | low;
}

long ZCALLBACK SourceSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin)
{
    ZipSource* source = static_cast<ZipSource*>(stream);
    if (!source->seekable) return 29;
    DWORD method;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: method = FILE_BEGIN; break;
    case ZLIB_FILEFUNC_SEEK_CUR: method = FILE_CURRENT; break;
    case ZLIB_FILEFUNC_SEEK_END: method = FILE_END; break;
    default: return 19;
    }
    // A move past the end is not an error here: the read that follows comes up short.
    LONG high = static_cast<LONG>(offset >> 32);
    SetFilePointer(source->file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, method);
    return 0;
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
    DWORD pos = SetFilePointer(file, 0, nullptr, FILE_CURRENT);
    source->seekable = !(pos == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
    return source;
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

ULONGLONG ZipSourceSize(const ZipSource* source)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(source->file, &size)) return 0;
    return static_cast<ULONGLONG>(size.QuadPart);
}

void ZipSourceClose(ZipSource* source)
{
    if (!source) return;
    if (source->file != INVALID_HANDLE_VALUE) CloseHandle(source->file);
    delete source;
}
