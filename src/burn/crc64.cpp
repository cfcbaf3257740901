// CRC-64 by a 256-entry table of the reflected polynomial.
#include "crc64.h"

#include <cstdlib>
#include <cstring>

namespace {

// Computes a CRC-64 one byte at a time from a lookup table and builds two whole-image helpers on
// that loop. Both helpers start at 0 and pass the running value through crc64 in pieces of at most
// kPiece bytes, so a buffer and a file holding the same bytes give the same result. The table is
// filled once and then only read, so threads share it without a lock.
const uint64_t kReflectedPoly = 0x95AC9329AC4BC9B5ULL;  // bit reversal of 0xAD93D23594C935A9
const size_t kPiece = 4096;

struct Table {
    uint64_t t[256];
    Table()
    {
        for (unsigned i = 0; i < 256; ++i) {
            uint64_t v = i;
            // Eight shifts per entry, low bit first: 0x80 comes down to 1 in seven steps, and the
            // eighth yields kReflectedPoly itself.
            for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ kReflectedPoly : v >> 1;
            t[i] = v;
        }
    }
};

// Built during static initialisation, before any worker thread exists.
const Table kTable;

}  // namespace

uint64_t crc64_table_entry(unsigned i) { return kTable.t[i & 0xFF]; }

uint64_t crc64(uint64_t crc, const void* data, uint64_t len)
{
    const uint64_t* t = kTable.t;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (uint64_t i = 0; i < len; ++i) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

int calc_crc64_of_data(const void* data, uint32_t len, uint64_t* crc)
{
    unsigned char* piece = static_cast<unsigned char*>(malloc(kPiece));
    if (!piece) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t value = 0;
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < kPiece ? len - done : static_cast<uint32_t>(kPiece);
        memcpy(piece, p + done, n);
        value = crc64(value, piece, n);
        done += n;
    }
    free(piece);
    if (crc) *crc = value;
    return 1;
}

int calc_crc64_of_file(FILE* file, uint64_t* crc)
{
    if (!file) return 0;
    unsigned char* piece = static_cast<unsigned char*>(malloc(kPiece));
    if (!piece) return 0;
    fseek(file, 0, SEEK_END);
    fseek(file, 0, SEEK_SET);
    uint64_t value = 0;
    int ok = 1;
    for (;;) {
        size_t n = fread(piece, 1, kPiece, file);
        if (n == kPiece) {
            value = crc64(value, piece, n);
            continue;
        }
        if (!feof(file) || ferror(file)) {
            ok = 0;  // a short piece that is not the end: a read error
            break;
        }
        // A file of 8192 bytes gives two full pieces and then n == 0 at the end, which is success
        // and adds nothing.
        if (n > 0) value = crc64(value, piece, n);
        break;
    }
    free(piece);
    if (ok && crc) *crc = value;
    return ok;
}
