// The byte source through which the unzip core reads an archive file.
#pragma once

#include <windows.h>

#include <minizip/ioapi.h>

#include <vector>

// The core reads an archive in pieces of 2 and 4 bytes, field by field; each would be a
// system call of its own. A seekable source reads the file a block at a time instead
// and serves the pieces from its buffer, keeping its own position for the core.
struct ZipSource {
    bool seekable = false;
    HANDLE file = INVALID_HANDLE_VALUE;
    bool readError = false;

    ULONGLONG pos = 0;                  // the position the core sees (seekable sources)
    std::vector<unsigned char> buffer;  // the file from bufferStart on, bufferLength bytes of it
    ULONGLONG bufferStart = 0;
    size_t bufferLength = 0;
};

// Opens the file for reading (shared for reading); null when it does not open.
ZipSource* ZipSourceOpen(const wchar_t* path);
// Closes the file and frees the source; for a source the core was never given.
void ZipSourceClose(ZipSource* source);
// Fills the core's callback table; the core hands the source back as its stream and
// releases it through the close callback.
void ZipSourceFillFuncs(ZipSource* source, zlib_filefunc64_def* funcs);
// The file's size in bytes; 0 when it cannot be read.
ULONGLONG ZipSourceSize(const ZipSource* source);
// Reads size bytes at pos, leaving the core's position where it was; false when fewer
// are there (or the source is not seekable).
bool ZipSourceReadAt(ZipSource* source, ULONGLONG pos, void* buf, DWORD size);
// What the core's callbacks do, for tests: read returns the byte count, seek 0 (19 for
// an unknown origin, 29 for a source that is not seekable), tell the position.
uLong ZipSourceRead(ZipSource* source, void* buf, uLong size);
long ZipSourceSeek(ZipSource* source, ZPOS64_T offset, int origin);
ZPOS64_T ZipSourceTell(ZipSource* source);
