/*
 * Reduces a client's file name to its last path element and refuses what can't serve as a plain
 * file name. Separators are cut first, then a drive prefix, and the refusals judge only what is
 * left. Without backslashSeparates, backslashes, colons and device names count as ordinary.
 */
#include "vantrel/stored_name.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vantrel {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// NUL, CON, PRN, AUX, COM1-9, LPT1-9, alone or followed by a dot and an extension.
bool reservedDeviceName(std::string_view name) {
  // Only the part before the first dot counts, so "nul.tar.gz" is refused like "NUL".
  std::string_view stem = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 4> plain{"NUL", "CON", "PRN", "AUX"};
  for (auto r : plain)
    if (iequals(stem, r)) return true;
  // Exactly four characters are needed: "COM1" matches, "COM10" doesn't.
  if (stem.size() == 4 && (iequals(stem.substr(0, 3), "COM") || iequals(stem.substr(0, 3), "LPT")))
    return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

}  // namespace

std::optional<std::string> storedName(std::string_view clientName, const os::BuildRules& rules) {
  std::string_view name = clientName;
  auto cut = name.find_last_of(rules.backslashSeparates ? std::string_view("/\\") : "/");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // Turns "C:a.txt" into "a.txt". This must precede the colon check, which would otherwise refuse
  // it; "a.txt:x" still is.
  if (rules.backslashSeparates && name.size() >= 2 && name[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(name[0])) && static_cast<unsigned char>(name[0]) < 0x80)
    name.remove_prefix(2);

  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (rules.backslashSeparates && (name.find(':') != std::string_view::npos || reservedDeviceName(name)))
    return std::nullopt;
  return std::string(name);
}

}  // namespace vantrel
