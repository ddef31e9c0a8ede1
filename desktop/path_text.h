// Path and number text helpers: cutting a path into directory, file and
// extension, and writing an integer in decimal.
//
// Pure: bytes in, a new text out, the argument left unchanged; no state.
// '/' is the only separator, a backslash is an ordinary byte, and a double
// quote as the very first byte marks a quoted path. Callers: the front end's
// render command and saved settings.
#pragma once

#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Cutting paths
// ---------------------------------------------------------------------------
// After the last dot of the last component, up to a quote; empty when none.
std::string ExtensionOf(const std::string& path);
// After the last '/', up to a quote; empty for an empty path or one ending in '/'.
std::string FileNameOf(const std::string& path);
// Up to and including the last '/'; empty when there is no '/'.
std::string DirectoryOf(const std::string& path);

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------
std::string DecimalText(std::int32_t value);  // "-2147483648" ... "2147483647"; never fails
