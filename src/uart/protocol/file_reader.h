// The reader through which the serial loaders read the RAM loader and the image files.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct FILE_READER {
    const char* path;  // not copied: the caller keeps it alive while the reader is open
    FILE* file;        // "rb", null when closed
    uint32_t size;     // from the file system at open
    void* buffer;      // block buffer (null when closed); every read fills it from its start
};

// True when the file opened, its size is known and the buffer exists; an empty file opens
// (0 bytes, no blocks). On failure the reader is left closed.
bool file_reader_open(FILE_READER* reader, const char* path);
uint32_t file_reader_size(const FILE_READER* reader);
// Reads min(*count, what remains of the file) into the buffer and sets *count to the bytes
// read. Returns the buffer, or null when a read came up short before the end of the file
// (then *count holds what was read and the reader stays open for closing).
void* file_reader_read(FILE_READER* reader, uint32_t* count);
void file_reader_close(FILE_READER* reader);
