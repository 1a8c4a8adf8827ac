#pragma once
// The platform behaviours in which the POSIX and the Windows build differ, as one value,
// so the pure rules that depend on them can be tested for both builds on any machine.

namespace os {

struct BuildRules {
  // Stored name: "\" separates path elements too, a leading drive designator is dropped,
  // and a name that still holds ":" or is a reserved device name is unusable.
  bool backslashSeparates;
  // Quoted parameter value: a backslash is always dropped and the next character taken
  // literally (else only before a byte that is not a token character).
  bool quotedBackslashAlwaysEscapes;
  // Quoted parameter value: bytes that are not valid UTF-8 become U+FFFD.
  bool quotedValueReplacesInvalidUtf8;
  // An invalid extended "filename*" empties the client file name (else it is ignored).
  bool invalidExtendedNameClears;
  // Plain values have a limit of their own, reached at 10485760 bytes (else they share the
  // memory budget plus 10485760 bytes with the file parts held in memory, failing when exceeded).
  bool plainValuesOwnLimit;
  // Quoted-printable: "=" not followed by two hex digits or a line break, and a soft line
  // break as the part's last byte, fail the form (else a literal "=" and accepted).
  bool quotedPrintableStrict;
  // The empty answer carries "Content-Type: text/plain; charset=utf-8".
  bool emptyAnswerHasContentType;
  // The listening socket reuses a local address.
  bool reuseAddress;
};

inline constexpr BuildRules posixRules{
    .backslashSeparates = false,
    .quotedBackslashAlwaysEscapes = false,
    .quotedValueReplacesInvalidUtf8 = false,
    .invalidExtendedNameClears = false,
    .plainValuesOwnLimit = false,
    .quotedPrintableStrict = false,
    .emptyAnswerHasContentType = false,
    .reuseAddress = true,
};

inline constexpr BuildRules windowsRules{
    .backslashSeparates = true,
    .quotedBackslashAlwaysEscapes = true,
    .quotedValueReplacesInvalidUtf8 = true,
    .invalidExtendedNameClears = true,
    .plainValuesOwnLimit = true,
    .quotedPrintableStrict = true,
    .emptyAnswerHasContentType = true,
    .reuseAddress = false,
};

#ifdef _WIN32
inline constexpr const BuildRules& nativeRules = windowsRules;
#else
inline constexpr const BuildRules& nativeRules = posixRules;
#endif

}  // namespace os
