#pragma once

namespace os {

// Raises the soft limit on open files to the hard limit: every file of an upload stays open
// until its handler returns.
void raiseOpenFileLimit() noexcept;

}  // namespace os
