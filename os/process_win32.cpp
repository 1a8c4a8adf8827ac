#include "os/process.hpp"

namespace os {

// Windows has no per-process limit on handles to raise; the C runtime's stdio limit doesn't
// apply, since files are opened through the system's handles.
void raiseOpenFileLimit() noexcept {}

// The system heap gives large blocks back when they are freed.
void returnLargeBlocksToSystem() noexcept {}

}  // namespace os
