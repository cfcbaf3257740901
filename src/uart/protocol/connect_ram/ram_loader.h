// Download of the RAM loader into the chip's RAM through its ROM loader, at 115200 baud.
#pragma once

#include "header_configure.h"

extern const char* const RAM_LOADER_PATH;  // "ramloader/flash_proxy.img"

// 0 when the whole image went and MEM_END was accepted; -1 otherwise (file not readable,
// a silent answer, a step that gave up at its 7th refusal, an abort). Progress after each
// acknowledged block; never the error callback.
int ram_loader_download(UART_SESSION* session);
// The same with another image path (the serve passes the product's fixed one).
int ram_loader_download_path(UART_SESSION* session, const char* path);
