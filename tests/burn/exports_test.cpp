// The device layer's exports of this executable, which links the same .def file as the
// application: each one by its decorated name and by its ordinal.
#include "korvel_device.h"

#include <gtest/gtest.h>

namespace {

// Looks up the device layer's four functions in the running executable's own export table and
// compares the addresses found with those the linker gave this code. A second test calls three of
// them through pointers obtained by ordinal, as a separate program would, with arguments they must
// refuse. The decorated names encode 32-bit pointers, so they match a 32-bit build only.
struct Export {
    int ordinal;
    const char* name;
    FARPROC function;
};

const Export kExports[] = {
    {1, "?korvel_device_close@@YAXPAX@Z", reinterpret_cast<FARPROC>(&korvel_device_close)},
    {2, "?korvel_device_open@@YAPAXPBD@Z", reinterpret_cast<FARPROC>(&korvel_device_open)},
    {3, "?korvel_device_read@@YAIPAXPAEIIIPAK@Z", reinterpret_cast<FARPROC>(&korvel_device_read)},
    {4, "?korvel_device_write@@YAIPAXPAEIIIPAK@Z", reinterpret_cast<FARPROC>(&korvel_device_write)},
};

TEST(DeviceExports, ByDecoratedNameAndByOrdinal)
{
    HMODULE self = GetModuleHandleW(nullptr);
    for (const Export& e : kExports) {
        EXPECT_EQ(e.function, GetProcAddress(self, e.name)) << e.name;
        EXPECT_EQ(e.function, GetProcAddress(self, MAKEINTRESOURCEA(e.ordinal))) << e.ordinal;
    }
    // The plain name must not resolve: callers have the decorated name or the ordinal, nothing
    // else.
    EXPECT_EQ(nullptr, GetProcAddress(self, "korvel_device_open"));
}

TEST(DeviceExports, ReachedFromOutsideTheyCheckTheirArguments)
{
    // The signatures are written out by hand because a caller by ordinal gets no type checking;
    // they must follow the exported functions.
    typedef void*(__cdecl * OpenFn)(const char*);
    typedef unsigned int(__cdecl * ReadFn)(void*, unsigned char*, unsigned, unsigned, unsigned, unsigned long*);
    typedef void(__cdecl * CloseFn)(void*);
    HMODULE self = GetModuleHandleW(nullptr);
    OpenFn open = reinterpret_cast<OpenFn>(GetProcAddress(self, MAKEINTRESOURCEA(2)));
    ReadFn read = reinterpret_cast<ReadFn>(GetProcAddress(self, MAKEINTRESOURCEA(3)));
    CloseFn close = reinterpret_cast<CloseFn>(GetProcAddress(self, MAKEINTRESOURCEA(1)));
    ASSERT_TRUE(open && read && close);
    EXPECT_EQ(nullptr, open(nullptr));
    unsigned long err = 0;
    unsigned char buf[4];
    // Buffer, size and endpoint are acceptable here, so the null record alone causes the refusal.
    EXPECT_EQ(0u, read(nullptr, buf, 4, 0x85, 10, &err));
    EXPECT_EQ(static_cast<unsigned long>(ERROR_INVALID_PARAMETER), err);
    close(nullptr);
}

}  // namespace
