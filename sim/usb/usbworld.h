/* usbworld.h: the control side of the simulated USB world (usbworld.dll), for tests only.
 *
 * The world holds simulated burner devices (vendor 0x1234, product 0x5678): each one runs
 * the chip's ROM loader until a burner image has been downloaded through it (MEM_BEGIN,
 * MEM_DATA, MEM_END on 0x04, 10-byte statuses on 0x85), then the burner command protocol on
 * the same device id (commands on 0x06, responses and error texts on 0x85, flash data on
 * 0x04, data responses on 0x83) over an 8 MiB flash that starts erased (0xFF).
 *
 * The program under test reaches the devices only through the libusbK stand-in
 * (libusbK.dll / libusbK_x86.dll) and the "kvl_helper.dll" stand-in; both keep their state
 * here, so devices, flash, counters and traces survive the program freeing and loading the
 * USB library again. Tests link usbworld and drive the world with the calls below.
 *
 * Every call is thread-safe and cdecl. Device ids are narrow texts of at most 255
 * characters, compared exactly. Calls that return int answer KW_OK (0) or a KW_E_* code.
 * Nothing here is part of the product.
 */
#ifndef KORVEL_SIM_USBWORLD_H
#define KORVEL_SIM_USBWORLD_H

#include <stddef.h>
#include <stdint.h>

#ifdef KW_BUILDING_WORLD
#define KW_API __declspec(dllexport)
#else
#define KW_API __declspec(dllimport)
#endif
#define KW_CALL __cdecl

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ---------------------------------------------------------------------- */

#define KW_OK 0
#define KW_E_INVALID (-1)   /* null or malformed argument, id longer than 255 characters */
#define KW_E_NOT_FOUND (-2) /* no device with this id (never plugged, or forgotten) */
#define KW_E_EXISTS (-3)    /* kw_plug: a device with this id is plugged already */
#define KW_E_RANGE (-4)     /* flash access outside the 8 MiB */

#define KW_VID 0x1234
#define KW_PID 0x5678
#define KW_FLASH_SIZE (8u * 1024u * 1024u)
#define KW_MAX_ID_LEN 255

#define KW_DRIVER_LIBUSBK 0 /* DriverID of the library's own driver */
#define KW_DRIVER_WINUSB 2  /* DriverID of WinUSB */

/* Windows error codes the stand-in reports, beside the documented 997 (pending), 1223
 * (cancelled) and 259 (no such interface / no free overlapped object). */
#define KW_ERROR_REMOVED 31u     /* ERROR_GEN_FAILURE: the device left (also mid-transfer) */
#define KW_ERROR_NO_DEVICE 2u    /* ERROR_FILE_NOT_FOUND: UsbK_Init of a device not present */
#define KW_ERROR_SYNC_GUARD 121u /* ERROR_SEM_TIMEOUT: a transfer without an overlapped object
                                    hit the world's hang guard (kw_set_sync_guard_ms) */

/* Endpoints of the burner device (interface 0, bulk). */
#define KW_EP_DATA_IN 0x83  /* data-block responses */
#define KW_EP_DATA_OUT 0x04 /* ROM packets, then flash data blocks */
#define KW_EP_CMD_IN 0x85   /* ROM statuses, then command responses and error texts */
#define KW_EP_CMD_OUT 0x06  /* burner commands */

/* ROM-loader opcodes and the statuses this ROM answers in DATA0 (DATA1 repeats them). */
#define KW_ROM_MEM_BEGIN 0x05
#define KW_ROM_MEM_END 0x06
#define KW_ROM_MEM_DATA 0x07
#define KW_ROM_OK 0x00
#define KW_ROM_ERR_FORMAT 0x01   /* DIR not 0, SIZE not matching the transfer, unknown COM,
                                    CHECK not 0 on a command without payload */
#define KW_ROM_ERR_CHECKSUM 0x02 /* MEM_DATA payload checksum wrong */
#define KW_ROM_ERR_SEQUENCE 0x03 /* MEM_DATA sequence not the expected one */
#define KW_ROM_ERR_STATE 0x04    /* MEM_DATA before MEM_BEGIN, MEM_END before the last block */
#define KW_ROM_ERR_PARAM 0x05    /* MEM_BEGIN fields inconsistent, block length wrong */
#define KW_ROM_ERR_IMAGE 0xF1    /* fatal: MEM_END of an image other than kw_set_burner_image's */

/* Burner command and response codes (bits 25..31 of the first word). */
#define KW_CMD_FLASH_WRITE 1
#define KW_CMD_SYNC 4
#define KW_CMD_GET_RESULT 5
#define KW_CMD_SET_CRC64 6
#define KW_RESP_SUCCESS 0
#define KW_RESP_ERROR 1
#define KW_RESP_READY 2
#define KW_RESP_ONGOING 3
#define KW_RESP_BUSY 4

/* ---- the world ---------------------------------------------------------------------- */

/* Unplugs and forgets every device and clears every setting (burner image, helper answer,
 * default link, options, faults, scripted call failures, traces, link statistics). The
 * counters of live library
 * objects are not reset: they count what the program under test still holds. Hot-plug
 * monitors keep running and get the removals. */
KW_API void KW_CALL kw_reset(void);

/* Waits until every queued hot-plug notification has been delivered and its callback has
 * returned. 1 when idle, 0 after timeout_ms. */
KW_API int KW_CALL kw_wait_idle(uint32_t timeout_ms);

/* The world's clock in microseconds (the clock of the link model and of the trace). */
KW_API uint64_t KW_CALL kw_now_us(void);

/* ---- devices ------------------------------------------------------------------------ */

typedef struct KW_DEVICE_DESC {
    const char* device_id; /* such as "USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&3"; NULL: the id
                              kw_port_device_id gives for port */
    int port;              /* used only to build the id when device_id is NULL */
    int bus_number;
    int device_address;    /* 0: the port number (or 1) */
    int driver_id;         /* KW_DRIVER_LIBUSBK or KW_DRIVER_WINUSB */
    uint32_t interface_mask; /* bit n set: interface n exists; 0 means interface 0 only;
                                KW_NO_INTERFACES for none */
} KW_DEVICE_DESC;
#define KW_NO_INTERFACES 0x80000000u

/* The id of the default device on port n: "USB\VID_1234&PID_5678\6&1A2B3C4D&0&<n>". Writes
 * it into buf (256 bytes are enough) and returns buf. */
KW_API const char* KW_CALL kw_port_device_id(int port, char* buf, size_t size);

/* Plugs a device in: it appears in lists and every running hot-plug monitor whose pattern
 * matches gets an arrival. It starts in the ROM loader. A device id plugged before keeps
 * its flash (and its faults); its RAM, protocol state and link statistics start afresh. The
 * vendor and product ids are read from the "VID_xxxx&PID_xxxx" part of the id. */
KW_API int KW_CALL kw_plug(const KW_DEVICE_DESC* desc);
/* kw_plug of the default device on port n (bus 1, DriverID 0, interface 0). */
KW_API int KW_CALL kw_plug_port(int port);

/* Unplugs a device: monitors get a removal, pending transfers on it fail with
 * KW_ERROR_REMOVED, its handles stay allocated (and counted) but every transfer fails. */
KW_API int KW_CALL kw_unplug(const char* device_id);
/* Drops an unplugged device's record and flash. */
KW_API int KW_CALL kw_forget(const char* device_id);

#define KW_STATE_ABSENT 0 /* unknown or unplugged */
#define KW_STATE_ROM 1    /* plugged, the ROM loader runs */
#define KW_STATE_BURNER 2 /* plugged, the downloaded burner runs */
KW_API int KW_CALL kw_device_state(const char* device_id);

/* Switches a plugged device to its burner at once, as if a download had just ended (for
 * tests of the device layer and the burner protocol that skip the ROM loader). */
KW_API int KW_CALL kw_start_burner(const char* device_id);

/* Puts bytes into an IN endpoint's queue as if the device had sent them, delay_ms from now
 * (KW_NEVER: never). With ends_transfer 0 they do not end the host's read: it stays
 * pending with them until more bytes fill it (a message in parts). They queue behind what
 * the device sent before. */
KW_API int KW_CALL kw_inject(const char* device_id, uint8_t ep, const void* data, uint32_t len,
                             uint32_t delay_ms, int ends_transfer);

/* ---- flash and the burner image ----------------------------------------------------- */

/* Reads, presets or erases (0xFF) a device's 8 MiB flash, plugged or not. */
KW_API int KW_CALL kw_flash_read(const char* device_id, uint32_t addr, void* buf, uint32_t len);
KW_API int KW_CALL kw_flash_write(const char* device_id, uint32_t addr, const void* buf,
                                  uint32_t len);
KW_API int KW_CALL kw_flash_erase(const char* device_id);
/* 1 when every byte of the range is 0xFF, 0 when one is not, or a KW_E_* code. */
KW_API int KW_CALL kw_flash_is_erased(const char* device_id, uint32_t addr, uint32_t len);

/* The burner image every ROM loader expects (copied). MEM_END of any other image is
 * answered with the fatal status KW_ROM_ERR_IMAGE and the device stays in its ROM loader.
 * NULL (the default): any image is accepted. */
KW_API void KW_CALL kw_set_burner_image(const void* data, uint32_t len);
/* Copies the image last downloaded into the device's RAM (complete or not) into buf;
 * *len gets its length. */
KW_API int KW_CALL kw_rom_image(const char* device_id, void* buf, uint32_t size,
                                uint32_t* len);

/* ---- fault scripts ------------------------------------------------------------------ */

/* An exchange is one thing the device receives: a ROM packet (on 0x04 in the ROM loader),
 * a burner command (on 0x06) or a burner data block (on 0x04 during a FLASH_WRITE). A fault
 * applies to the exchanges its target selects: it lets `skip` of them pass, then changes
 * the next `count` (0 counts as 1; KW_FOREVER for all). Faults are checked in the order
 * they were added; the first one that applies wins. */
#define KW_T_ANY 0x000
#define KW_T_ROM(com) (0x100 | (com)) /* ROM packet with this COM */
#define KW_T_ROM_ANY 0x1FF
#define KW_T_CMD(code) (0x200 | (code)) /* burner command with this command code */
#define KW_T_CMD_ANY 0x2FF
#define KW_T_DATA 0x300                 /* burner data block */
#define KW_T_INIT 0x400                 /* UsbK_Init of the device (KW_FAULT_INIT_REFUSED) */
#define KW_T_EP(ep) (0x500 | (ep))      /* any write on this OUT endpoint, whatever it carries
                                           (for the transfer faults: NO_ANSWER, LATE, SPLIT,
                                           WRITE_STALL, SHORT_WRITE, REMOVE) */
#define KW_FOREVER 0xFFFFFFFFu
#define KW_NEVER 0xFFFFFFFFu /* a delay that never ends */

enum KW_FAULT_KIND {
    KW_FAULT_NO_ANSWER = 1,  /* lost: not processed, nothing answered */
    KW_FAULT_LATE = 2,       /* processed; the answer is ready arg ms later */
    KW_FAULT_SPLIT = 3,      /* processed; the first arg bytes of the answer come now, the
                                rest arg2 ms later (KW_NEVER: never). The first part does not
                                end the host's read: it stays pending with those bytes. */
    KW_FAULT_SHORT = 4,      /* not processed; answered with the first arg bytes of a
                                success answer (a short status for a ROM packet) */
    KW_FAULT_STATUS = 5,     /* ROM packet: not processed; the status has DATA0 = arg
                                (0x01..0xEF: send again; 0xF0..0xFF: fatal) */
    KW_FAULT_BUSY = 6,       /* burner command: not executed; answered RESP_CODE_BUSY */
    KW_FAULT_ONGOING = 7,    /* burner command: not executed; answered RESP_CODE_ONGOING */
    KW_FAULT_ERROR_TEXT = 8, /* burner command or data block: not executed; answered
                                RESP_CODE_ERROR with errdesc_len = arg (0..255) and arg bytes
                                of text on 0x85 ("simulated error 0123456789..." cut or
                                padded to arg) */
    KW_FAULT_CMDORG = 9,     /* burner command: executed; the response's cmdorg is arg */
    KW_FAULT_FLASH_ERROR = 10, /* data block: not written; answered RESP_CODE_ERROR with a
                                  text; the FLASH_WRITE ends and its GET_RESULT is an error */
    KW_FAULT_REMOVE = 11,    /* the device is unplugged as the exchange arrives; the host's
                                transfer fails with KW_ERROR_REMOVED */
    KW_FAULT_DROP_BLOCK = 12, /* data block: answered READY but silently not written */
    KW_FAULT_WRITE_STALL = 13, /* the host's write that carries the exchange never completes
                                  (its wait times out, 1223 with 0 bytes); nothing arrives */
    KW_FAULT_INIT_REFUSED = 14, /* target KW_T_INIT: UsbK_Init fails with error arg (0: 1) */
    KW_FAULT_SHORT_WRITE = 15,  /* the host's write completes having moved only arg bytes
                                   (fewer than asked); those bytes are what the device gets */
    KW_FAULT_STATUS_AGAIN = 16  /* ROM packet: processed and answered; the same status comes
                                   once more arg ms later, after the host has had its answer
                                   (it waits on 0x85 until read or flushed) */
};

typedef struct KW_FAULT {
    int kind;       /* KW_FAULT_KIND */
    int target;     /* KW_T_* */
    uint32_t skip;  /* matching exchanges let through first */
    uint32_t count; /* matching exchanges changed (0 counts as 1, KW_FOREVER) */
    uint32_t arg;
    uint32_t arg2;
} KW_FAULT;

KW_API int KW_CALL kw_fault_add(const char* device_id, const KW_FAULT* fault);
KW_API int KW_CALL kw_fault_clear(const char* device_id);
/* Exchanges still to be changed by the device's faults (KW_FOREVER counts as 1): 0 once a
 * script has been used up. */
KW_API uint32_t KW_CALL kw_fault_remaining(const char* device_id);

/* Library calls that fail: the next `count` calls (after `skip` let through; KW_FOREVER
 * for all) of the operation return FALSE with `error` as the thread's last error, before
 * they do anything. For the failure paths of a program's open and download. count 0 clears. */
enum KW_CALL_OP {
    KW_CALL_LSTK_INITEX = 1,
    KW_CALL_LSTK_FINDBYVIDPID,
    KW_CALL_USBK_INIT,
    KW_CALL_USBK_CLAIMINTERFACE,
    KW_CALL_USBK_READPIPE,
    KW_CALL_USBK_WRITEPIPE,
    KW_CALL_OVLK_INIT,
    KW_CALL_OVLK_ACQUIRE,
    KW_CALL_HOTK_INIT,
    KW_CALL_COUNT
};
KW_API int KW_CALL kw_fail_call(int op, uint32_t skip, uint32_t count, uint32_t error);

/* ---- link model and timing ---------------------------------------------------------- */

/* Every transfer takes latency_us plus its bytes at bytes_per_sec on the link; the device
 * answers only after its command has crossed, and one device's transfers follow each other
 * on its link. bytes_per_sec 0 with latency 0 is the instant link (the default). */
#define KW_FULL_SPEED_RATE 1000000u
#define KW_FULL_SPEED_LATENCY_US 1000u
#define KW_HIGH_SPEED_RATE 40000000u
#define KW_HIGH_SPEED_LATENCY_US 125u

/* device_id NULL: the default for devices plugged later. */
KW_API int KW_CALL kw_set_link(const char* device_id, uint32_t bytes_per_sec,
                               uint32_t latency_us);

typedef struct KW_LINK_STATS {
    uint64_t ideal_us;  /* the time the link itself needed for the transfers served: the sum
                           of latency and bytes / rate over every transfer that moved data */
    uint64_t bytes_out; /* host to device */
    uint64_t bytes_in;  /* device to host */
    uint32_t transfers; /* transfers that moved data */
    uint32_t reserved;
} KW_LINK_STATS;
/* device_id NULL: the sum over every device. */
KW_API int KW_CALL kw_link_stats(const char* device_id, KW_LINK_STATS* stats);
KW_API int KW_CALL kw_link_stats_reset(const char* device_id);

/* Transfers with an overlapped object normally report pending (FALSE, 997) and end in
 * OvlK_WaitOrCancel. With this option a transfer that can end at once (an instant link and
 * data at hand) returns TRUE at once instead. device_id NULL: the default for later plugs. */
KW_API int KW_CALL kw_set_complete_at_once(const char* device_id, int on);

/* A transfer without an overlapped object runs to its end; the world fails it with
 * KW_ERROR_SYNC_GUARD after this long without progress, so a test cannot hang (default
 * 5000 ms). */
KW_API void KW_CALL kw_set_sync_guard_ms(uint32_t ms);

/* ---- counters, statistics and trace ------------------------------------------------- */

/* Live objects of the libusbK stand-in, over the whole process (for leak tests). */
typedef struct KW_COUNTERS {
    int32_t lists;       /* LstK lists not freed */
    int32_t usb_handles; /* UsbK handles not freed */
    int32_t claims;      /* interfaces claimed and not released (freeing a handle releases) */
    int32_t pools;       /* OvlK pools not freed */
    int32_t ovl_objects; /* overlapped objects acquired and not released (freeing the pool
                            releases its objects) */
    int32_t monitors;    /* HotK monitors not freed */
    int32_t pending;     /* transfers in flight */
    int32_t misuse;      /* calls with a null, freed or foreign handle; transfers started on
                            an object that was not made ready (OvlK_ReUse) after its last
                            transfer; a wait on an object without a transfer */
} KW_COUNTERS;
KW_API void KW_CALL kw_get_counters(KW_COUNTERS* counters);

typedef struct KW_DEVICE_STATS {
    uint32_t init_calls;    /* UsbK_Init calls that found the device */
    uint32_t open_handles;  /* UsbK handles on it not freed */
    uint32_t rom_packets;   /* ROM packets received (resends included) */
    uint32_t commands[8];   /* burner commands received, by command code */
    uint32_t data_blocks;   /* burner data blocks received */
    uint32_t flushes[16];   /* UsbK_FlushPipe calls, by endpoint number (address & 0x0F) */
    uint32_t resets[16];    /* UsbK_ResetPipe calls, by endpoint number */
} KW_DEVICE_STATS;
KW_API int KW_CALL kw_device_stats(const char* device_id, KW_DEVICE_STATS* stats);

/* The per-device trace: one entry for each transfer when it ends, and for each flush and
 * reset. Entries are numbered from 0 since the device was plugged or the trace cleared; the
 * latest 16384 are kept. */
#define KW_OP_WRITE 1
#define KW_OP_READ 2
#define KW_OP_FLUSH 3
#define KW_OP_RESET 4
#define KW_XFER_DONE 0      /* completed (at once or after a wait) */
#define KW_XFER_CANCELLED 1 /* cancelled by OvlK_WaitOrCancel's time-out (1223) */
#define KW_XFER_FAILED 2    /* failed (error holds the code) */
#define KW_XFER_ABANDONED 3 /* its object was reused, released or freed while it ran */
typedef struct KW_TRACE {
    uint8_t ep;        /* endpoint address */
    uint8_t op;        /* KW_OP_* */
    uint8_t result;    /* KW_XFER_* (0 for flush and reset) */
    uint8_t sync;      /* 1: without an overlapped object */
    uint32_t requested; /* bytes asked for */
    uint32_t moved;     /* bytes moved */
    uint32_t error;     /* Windows error of a failed or cancelled transfer */
    uint64_t start_us;  /* world clock when it started and ended */
    uint64_t end_us;
    uint8_t head[32];   /* the first bytes moved */
} KW_TRACE;
KW_API uint32_t KW_CALL kw_trace_count(const char* device_id);
/* Copies up to max entries from entry number first; returns how many were copied. */
KW_API uint32_t KW_CALL kw_trace_read(const char* device_id, uint32_t first, KW_TRACE* out,
                                      uint32_t max);
KW_API int KW_CALL kw_trace_clear(const char* device_id);

/* ---- the "kvl_helper.dll" stand-in -------------------------------------------------- */

/* The version text GetDriverVersionA answers (copied); NULL (the default): it answers 0. */
KW_API void KW_CALL kw_set_helper_version(const char* text);
/* GetDriverVersionA calls so far; the driver name of the last one goes to last_driver. */
KW_API uint32_t KW_CALL kw_helper_calls(char* last_driver, size_t size);

/* ---- start-up from a description ---------------------------------------------------- */

/* At its first use the world reads the environment variable KORVEL_USBSIM (if set): the
 * name of a file of statements, one a line, or the statements themselves separated by
 * ';' ('#' starts a comment):
 *   burner <path>                         kw_set_burner_image with the file's bytes
 *   link instant|full|high|<rate> <us>    kw_set_link(NULL, ...)
 *   helper <version text>                 kw_set_helper_version
 *   plug <port> [id=<device id>] [bus=<n>] [driver=<0|2>] [interfaces=<mask>]
 *   control <folder>                      polls the folder for "usb-*.cmd" files of
 *                                         plug N / unplug N / dump <folder> <offset> <length>
 *                                         lines, renamed to "*.done" when carried out
 * kw_load_script does the same with a file a test names; it returns the number of the
 * first line it could not use (from 1), or 0. */
KW_API int KW_CALL kw_load_script(const char* path);

#ifdef __cplusplus
}
#endif

#endif
