// The CRC-64 that guards every image burned over USB: polynomial 0xAD93D23594C935A9,
// reflected, no final XOR; the caller gives the start value (0 for a whole image).
#pragma once

#include <stdint.h>
#include <stdio.h>

uint64_t crc64(uint64_t crc, const void* data, uint64_t len);
// The table entry T[i] (exposed for the check of the table itself).
uint64_t crc64_table_entry(unsigned i);

// 1 with *crc stored; 0 when the work buffer cannot be allocated.
int calc_crc64_of_data(const void* data, uint32_t len, uint64_t* crc);
// 1 with the CRC of the whole file stored (the file is left at its end); 0 on a read error or
// when the work buffer cannot be allocated, with nothing stored.
int calc_crc64_of_file(FILE* file, uint64_t* crc);
