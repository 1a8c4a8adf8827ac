#pragma once

namespace os {

// Raises the soft limit on open files to the hard limit: every file of an upload stays open
// until its handler returns.
void raiseOpenFileLimit() noexcept;

// Has large blocks go back to the system as soon as they are freed, so the memory that one big
// upload held in memory doesn't stay with the process afterwards.
void returnLargeBlocksToSystem() noexcept;

}  // namespace os
