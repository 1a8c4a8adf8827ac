#pragma once
// Every built-in number of the program and the layers under it.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace limits {

inline constexpr unsigned short port = 9999;

// Share of an upload's file parts held in memory; larger parts go to temporary files.
inline constexpr std::int64_t uploadMemoryBudget = 33554432;
// Plain form values beyond the budget (POSIX: shared with file parts held in memory).
inline constexpr std::int64_t plainValueAllowance = 10485760;

// Request line plus header fields; larger gets 431.
inline constexpr std::size_t headerBlockLimit = 1 << 20;
// A body that the handler left unread is drained up to this much to keep the connection.
inline constexpr std::size_t unreadBodyDrainLimit = 256 * 1024;
// A connection closed while request bytes may still arrive waits this long after its last
// answer, so the reset that unread data causes doesn't destroy the answer.
inline constexpr std::chrono::milliseconds closeLingerDelay{500};
// Socket reads and file copies move at least this much per call.
inline constexpr std::size_t ioBufferSize = 512 * 1024;

// Accept back-off after a temporary failure.
inline constexpr std::chrono::milliseconds acceptRetryFirst{5};
inline constexpr std::chrono::milliseconds acceptRetryMax{1000};

// Bytes of a body that content detection looks at.
inline constexpr std::size_t sniffLength = 512;

}  // namespace limits
