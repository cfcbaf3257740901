// Test archives written with minizip's own zip writer, and the offsets of their
// headers for byte patches.
#pragma once

#include "afxstr.h"

#include <string>
#include <vector>

namespace zipfixture {

const unsigned long kDosDate = (46u << 25) | (6u << 21) | (15u << 16) | (10u << 11) | (30u << 5) | 8u;  // 2026-06-15 10:30:16

struct Entry {
    Entry(const std::string& n, const std::string& d = std::string()) : name(n), data(d) {}
    std::string name;
    std::string data;
    int method = 8;                      // deflated
    unsigned long versionMadeBy = 0;     // host 0 (DOS)
    unsigned long externalFa = 0x20;     // archive
    unsigned long dosDate = kDosDate;
    unsigned long flagBase = 0;
    std::string localExtra;
};

// A folder entry as Windows writers store it.
Entry Folder(const std::string& name);

// Writes the archive; false when minizip refuses any step.
bool WriteZip(const CString& path, const std::vector<Entry>& entries);

struct Layout {
    struct Record {
        size_t central;  // offset of the central directory record
        size_t local;    // offset of the local header
        size_t nameLen;
        size_t data;     // offset of the entry's data
    };
    std::vector<Record> records;
    size_t eocd = 0;
};

// The offsets of an archive without comment or prepended data.
Layout ReadLayout(const std::string& zip);

void Put16(std::string* bytes, size_t at, unsigned value);
void Put32(std::string* bytes, size_t at, unsigned long value);

// Pseudo-random bytes that deflate poorly, fixed by the seed.
std::string Noise(size_t size, unsigned seed);

}  // namespace zipfixture
