// Whole-file block reader over the C runtime's stdio.
#include "file_reader.h"

#include <io.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The file system's idea of the size, not a seek: a file still being written cannot lend
// the reader a size it does not hold.
bool FileSize(FILE* f, uint32_t* size)
{
    long long len = _filelengthi64(_fileno(f));
    if (len < 0 || len > 0xFFFFFFFFLL) return false;
    *size = static_cast<uint32_t>(len);
    return true;
}

}  // namespace

bool file_reader_open(FILE_READER* reader, const char* path)
{
    file_reader_close(reader);
    reader->path = path;
    reader->size = 0;
    if (path == nullptr) return false;
    reader->file = fopen(path, "rb");
    if (reader->file == nullptr) return false;
    uint32_t size = 0;
    if (!FileSize(reader->file, &size)) {
        file_reader_close(reader);
        return false;
    }
    // One byte more than the file, so an empty file still has a buffer to point at.
    reader->buffer = malloc(static_cast<size_t>(size) + 1);
    if (reader->buffer == nullptr) {
        file_reader_close(reader);
        return false;
    }
    reader->size = size;
    return true;
}

uint32_t file_reader_size(const FILE_READER* reader) { return reader->size; }

void* file_reader_read(FILE_READER* reader, uint32_t* count)
{
    if (reader->file == nullptr || reader->buffer == nullptr) {
        *count = 0;
        return nullptr;
    }
    long at = ftell(reader->file);  // images stay far below 2 GiB
    uint32_t remaining = 0;
    if (at >= 0 && static_cast<uint32_t>(at) < reader->size) remaining = reader->size - static_cast<uint32_t>(at);
    uint32_t want = *count < remaining ? *count : remaining;
    size_t got = want ? fread(reader->buffer, 1, want, reader->file) : 0;
    *count = static_cast<uint32_t>(got);
    // A short read before the end is an I/O fault, not the end of the image: the caller
    // must not send a shortened block (the RAM loader has no digest that would catch it).
    if (got < want) return nullptr;
    return reader->buffer;
}

void file_reader_close(FILE_READER* reader)
{
    if (reader->buffer) free(reader->buffer);
    if (reader->file) fclose(reader->file);
    reader->buffer = nullptr;
    reader->file = nullptr;
    reader->size = 0;
}
