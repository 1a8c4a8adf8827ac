#pragma once
// Standard output and standard error, unbuffered: each call is one write request, under one
// lock per stream, so texts of concurrent requests never mix. A write into a closed pipe ends
// the process by SIGPIPE; other failures are ignored.
#include <string_view>

namespace os {

void out(std::string_view text);
void err(std::string_view text);
// text and one LF, in one write.
void println(std::string_view text);

// The standard logger: "YYYY/MM/DD HH:MM:SS " + text + LF on standard error, one write.
void logLine(std::string_view text);
// logLine, then exit status 1.
[[noreturn]] void logFatal(std::string_view text);

[[noreturn]] void exitProcess(int status);

}  // namespace os
