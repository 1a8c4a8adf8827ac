#pragma once
// Internal to the Windows side of the OS seam: the system's adapter list as address entries.
#include <winsock2.h>
#include <iphlpapi.h>

#include <vector>

#include "os/interfaces.hpp"

namespace os::detail {

// Adapter by adapter in the system's order: its unicast addresses with a mask, then its
// anycast addresses without one; addresses of other families are left out.
std::vector<AddressEntry> adapterEntries(const IP_ADAPTER_ADDRESSES* adapters);

}  // namespace os::detail
