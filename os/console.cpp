// The console texts that are the same in every build; the writes themselves are per system.
#include "os/console.hpp"

#include <string>

#include "os/local_time.hpp"

namespace os {

void println(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  out(line);
}

void logLine(std::string_view text) {
  std::string line = logStamp();
  line.reserve(line.size() + 1 + text.size() + 1);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  err(line);
}

void logFatal(std::string_view text) {
  logLine(text);
  exitProcess(1);
}

}  // namespace os
