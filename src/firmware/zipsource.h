// The byte source through which the unzip core reads an archive file.
#pragma once

#include <windows.h>

#include <minizip/ioapi.h>

struct ZipSource {
    bool seekable = false;
    HANDLE file = INVALID_HANDLE_VALUE;
    bool readError = false;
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
