/*
 * Builds the count line and the report lines of an upload. Both report variants take their start
 * from reportHead, so they differ only in how the client's name is appended.
 */
#include "vantrel/report.hpp"

namespace vantrel {
namespace {

std::string reportHead(std::string_view stamp, std::size_t position, std::int64_t size) {
  std::string line;
  line.reserve(64);
  line += stamp;
  line += " NO.: ";
  line += std::to_string(position);
  line += " Size: ";
  // Integer division drops the rest: 1023 bytes show as 0 KB, 2047 as 1 KB.
  line += std::to_string(size / 1024);
  line += " KB Name：";  // a full-width colon
  return line;
}

}  // namespace

std::string countLine(std::size_t count) {
  return "总文件数：" + std::to_string(count) + " 个文件";
}

std::string reportLine(std::string_view stamp, std::size_t position, std::int64_t size,
                       std::string_view clientName) {
  std::string line = reportHead(stamp, position, size);
  line += clientName;
  line += '\n';
  return line;
}

std::string consoleReportLine(std::string_view stamp, std::size_t position, std::int64_t size,
                              std::string_view clientName) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string line = reportHead(stamp, position, size);
  for (unsigned char c : clientName) {
    // c is unsigned, so UTF-8 bytes from 0x80 up pass unchanged. An escape byte 0x1B becomes \x1b.
    if (c < 0x20 || c == 0x7F) {
      line += "\\x";
      line += hex[c >> 4];
      line += hex[c & 15];
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\n';
  return line;
}

}  // namespace vantrel
