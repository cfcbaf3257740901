// The request and answer format between serialsim_client and the serialsim program, over
// one loopback TCP connection. Both sides are ours and built from this header alone.
//
// Request: u32 length of the rest, u8 op, u32 device id, op arguments.
// Answer:  u32 length of the rest, i32 status (0 success), result bytes; on failure the
//          result is the error text.
// Integers are little-endian; byte strings are a u32 length and the bytes.
#pragma once

#include <stdint.h>

namespace serialsim {
namespace proto {

enum Op : uint8_t {
    OP_PING = 1,
    OP_CREATE = 2,         // string name ("" = auto), u32 first number -> u32 id, string name
    OP_REMOVE = 3,
    OP_COM_NAME = 4,       // -> string
    OP_SET_RAM_IMAGE = 5,  // bytes
    OP_SET_HANDSHAKE = 6,  // u32 baud
    OP_RESET = 7,
    OP_START_RAM = 8,
    OP_ADD_FAULT = 9,      // u32 kind, u32 command, u32 skip, i32 count, u32 p1, u32 p2
    OP_CLEAR_FAULTS = 10,
    OP_READ_FLASH = 11,    // u32 offset, u32 length -> bytes
    OP_WRITE_FLASH = 12,   // u32 offset, bytes
    OP_ERASE_FLASH = 13,
    OP_READ_RAM = 14,      // -> bytes
    OP_COUNTERS = 15,      // -> u32 n, n x u64 in CounterIndex order
    OP_RESET_COUNTERS = 16,
    OP_TRANSFERS = 17,     // -> u32 n, n x (kTransferFields x u64)
    OP_UNPLUG = 18,
    OP_REPLUG = 19,
    OP_RAW_MODE = 20,      // u32 echo, u32 baud
    OP_RAW_SEND = 21,      // bytes
    OP_RAW_RECEIVED = 22,  // u32 clear -> bytes
};

// Order of the counters on the wire; new ones are appended.
enum CounterIndex {
    C_STATE, C_SPEED, C_TTY_SPEED, C_RX_BYTES, C_RX_WRONG_SPEED, C_TX_BYTES, C_RX_FRAMES,
    C_RX_BAD_FRAMES, C_REQUESTS, C_ANSWERS, C_REFUSALS, C_FAULTS, C_SYNCS, C_MEM_BEGINS,
    C_MEM_DATAS, C_MEM_ENDS, C_CHANGE_BAUDS, C_FLASH_BEGINS, C_FLASH_DATAS, C_FLASH_MD5S,
    C_FLASH_ENDS, C_CHECKSUM_ERRORS, C_SEQUENCE_ERRORS, C_MARKER_ERRORS, C_RESENT_BLOCKS,
    C_DUPLICATE_BLOCKS, C_RAM_IMAGE_OK, C_RAM_BYTES, C_FLASH_BYTES, C_LAST_END_FLAG,
    C_LAST_NEW_BAUD, C_CLOCK_US, C_RX_FIRST_US, C_RX_LAST_US, C_TX_LAST_US,
    C_HANDSHAKE_SPEED, C_MAPPED,
    C_COUNT
};

// Order of a transfer's fields on the wire.
enum TransferIndex {
    T_KIND, T_OFFSET, T_SIZE, T_RECEIVED, T_BLOCKS, T_RESENDS, T_MD5_ASKED, T_ENDED,
    T_BEGIN_US, T_END_US,
    T_COUNT
};

}  // namespace proto
}  // namespace serialsim
