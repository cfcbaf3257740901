// Fake serial port devices for tests under Wine, which lists no COM port interfaces by
// itself. Seeded with SetupAPI's own calls (a Ports-class device with a COM port interface,
// friendly name, description and PortName) and made visible to DIGCF_PRESENT by the
// interface's Linked value; every seeded device is removed again by the destructor.
#pragma once

#include "afxstr.h"

#include <vector>

namespace testutil {

struct SeedPort {
    CString instanceId;    // such as ROOT\PORTS\KVT1234_0001; its key order is the listing order
    CString friendlyName;  // empty: no friendly name property
    CString description;   // empty: no device description property
    CString portName;      // PortName in the device key, such as COM5 (empty: none)
};

class PortSeeder {
public:
    PortSeeder() = default;
    ~PortSeeder();
    PortSeeder(const PortSeeder&) = delete;
    PortSeeder& operator=(const PortSeeder&) = delete;

    // False (with lastError() set) when the device could not be created and linked.
    bool Add(const SeedPort& port);
    void RemoveAll();
    const CString& lastError() const { return m_error; }
    // A tag unique to this process, for instance ids and names that no other test uses.
    static CString ProcessTag();

private:
    std::vector<CString> m_ids;
    CString m_error;
};

}  // namespace testutil
