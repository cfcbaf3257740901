// Reading layer over the unzip core: numbered entries with cleaned names, Windows
// attributes and UTC times, and their extraction below a base folder.
#pragma once

#include <windows.h>

// Result of every operation except opening. Failures met while working lie between 0x100
// and 0x1000, faulty calls from 0x10000, failures inside the layer or the core from
// 0x1000000.
typedef DWORD ZipResult;
const ZipResult ZR_OK = 0;
const ZipResult ZR_NOFILE = 0x200;     // the target cannot be created (or its name is refused)
const ZipResult ZR_WRITE = 0x400;      // writing the target failed
const ZipResult ZR_CORRUPT = 0x700;    // damaged entry list, header mismatch, unknown method
const ZipResult ZR_READ = 0x800;       // the local extra field cannot be read
const ZipResult ZR_PASSWORD = 0x1000;  // encrypted entry
const ZipResult ZR_ARGS = 0x10000;     // null handle or index out of range
const ZipResult ZR_FLATE = 0x5000000;  // data cannot be decompressed, ends early or fails its CRC-32

struct ZipEntryInfo {
    int index;                // for the request with index -1: the number of entries
    wchar_t name[MAX_PATH];   // cleaned relative path, separators as stored
    DWORD attr;               // FILE_ATTRIBUTE_* bits
    FILETIME atime, ctime, mtime;  // UTC
    long comp_size, unc_size;
};

struct UnzipArchive;

// Null when the file does not open, is not a single-disk ZIP archive, or ends before its
// end record and the comment that record announces do. The password is not used:
// encrypted entries are always refused.
UnzipArchive* ZipOpenArchive(const wchar_t* path, const char* password);
ZipResult ZipSetBaseDir(UnzipArchive* archive, const wchar_t* dir);
ZipResult ZipGetEntry(UnzipArchive* archive, int index, ZipEntryInfo* info);
// The target name is cleaned like an entry name and refused (ZR_NOFILE) when it would not
// name a plain place below the base folder; so is a folder entry, or a file's folder, that
// cannot be created. A failed file extraction leaves no file.
ZipResult ZipExtractEntry(UnzipArchive* archive, int index, const wchar_t* name);
ZipResult ZipCloseArchive(UnzipArchive* archive);

// Creates base (its last level only) and then each missing level of rel below it. True
// when base followed by rel is a folder afterwards; false at the first level that is
// not, which stops the creation there.
bool ZipEnsureDirectory(const wchar_t* base, const wchar_t* rel);
