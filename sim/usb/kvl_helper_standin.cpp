// Stands in for the maker's "kvl_helper.dll": GetDriverVersionA answers the version text a
// test set in the world (or nothing).
#include "world_api.h"

extern "C" __declspec(dllexport) int __cdecl GetDriverVersionA(const char* driver, unsigned size,
                                                               char* buffer)
{
    return kwi_GetDriverVersionA(driver, size, buffer);
}
