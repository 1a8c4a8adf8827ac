#pragma once
// The name under which an uploaded file is stored: the last path element of the client's
// file name.
#include <optional>
#include <string>
#include <string_view>

#include "os/build_rules.hpp"

namespace vantrel {

// The stored name, or nullopt when the client file name leaves nothing usable.
std::optional<std::string> storedName(std::string_view clientName, const os::BuildRules& rules);

}  // namespace vantrel
