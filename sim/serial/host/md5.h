// MD5 (RFC 1321) for the device's FLASH_MD5 answers.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace serialsim {

void Md5(const uint8_t* data, size_t len, uint8_t digest[16]);

}  // namespace serialsim
