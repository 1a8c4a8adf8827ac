#pragma once
// The texts of an upload: the count line and the report lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// "总文件数：N 个文件", with no line break.
std::string countLine(std::size_t count);

// "<stamp> NO.: <position> Size: <size/1024> KB Name：<name>" and LF, the name byte for byte.
std::string reportLine(std::string_view stamp, std::size_t position, std::int64_t size,
                       std::string_view clientName);

// The same line for the console, where bytes 00-1F and 7F of the name are shown as \xHH so a
// client can neither forge console lines nor send terminal escapes.
std::string consoleReportLine(std::string_view stamp, std::size_t position, std::int64_t size,
                              std::string_view clientName);

}  // namespace vantrel
