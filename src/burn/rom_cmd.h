// The chip ROM loader's request and response packets, shared by both links: on USB a packet
// travels unframed, one per bulk transfer; on the serial line it travels inside a SLIP
// frame. All multi-byte fields are little-endian (the x86 host's own order).
#pragma once

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

// Request header: DIR 0, opcode, length of the data after the header, and the checksum of
// a data command's payload (zero-extended; 0 for every other command).
struct ROM_CMD_PACKET {
    uint8_t dir;
    uint8_t com;
    uint16_t size;
    uint32_t check;
    // data[size] follows
};

// The 16-byte sub-header in front of a data command's payload.
struct ROM_CMD_DATA_HEADER {
    uint32_t length;    // payload bytes
    uint32_t sequence;  // block number, from 0
    uint32_t reserved1;
    uint32_t reserved2;
    // payload[length] follows
};

// Response: DIR 1, the opcode it answers, SIZE, VALUE, then the status and error bytes.
struct ROM_CMD_STATUS {
    uint8_t dir;
    uint8_t com;
    uint16_t size;
    uint32_t value;
    uint8_t data0;  // status
    uint8_t data1;  // error
};

#pragma pack(pop)

static_assert(sizeof(ROM_CMD_PACKET) == 8, "ROM packet header is 8 bytes");
static_assert(sizeof(ROM_CMD_DATA_HEADER) == 16, "data sub-header is 16 bytes");
static_assert(sizeof(ROM_CMD_STATUS) == 10, "ROM status is 10 bytes");
static_assert(offsetof(ROM_CMD_STATUS, data0) == 8, "status byte at offset 8");

const uint8_t ROM_DIR_REQUEST = 0;
const uint8_t ROM_DIR_RESPONSE = 1;
const size_t ROM_CMD_HEADER_LEN = sizeof(ROM_CMD_PACKET);
const size_t ROM_CMD_DATA_OFFSET = sizeof(ROM_CMD_PACKET) + sizeof(ROM_CMD_DATA_HEADER);  // 24
const size_t ROM_CMD_STATUS_LEN = sizeof(ROM_CMD_STATUS);

// The ROM loader's checksum: 0xEF XORed with every payload byte in turn; a missing or empty
// payload gives 0, not 0xEF.
inline uint8_t rom_checksum(const void* payload, size_t len)
{
    if (payload == nullptr || len == 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(payload);
    uint8_t sum = 0xEF;
    for (size_t i = 0; i < len; ++i) sum ^= p[i];
    return sum;
}
