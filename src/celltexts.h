// Cell texts that the USB and the serial burn page show alike.
#pragma once

// No SN of the loaded list is free any more.
inline constexpr wchar_t SN_USED_UP_TEXT[] = L"SN号已耗尽，请导入新的SN号！";
// Follows "烧录成功！SN=…" when the SN list could not mark the burned SN used: this run
// withholds it, but the file still offers it to a later run.
inline constexpr wchar_t SN_NOT_MARKED_TEXT[] = L"（SN未能记为已用，请查看日志！）";
