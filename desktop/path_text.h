// Path and number text helpers: cutting a path into directory, file and
// extension, and writing an integer in decimal.
//
// Pure: bytes in, a new text out; '/' is the only separator and a leading
// double quote marks a quoted path. Callers: the front end's render command
// and saved settings.
#pragma once

#include <cstdint>
#include <string>

std::string ExtensionOf(const std::string& path);  // without the dot; empty when none
std::string FileNameOf(const std::string& path);   // after the last '/'
std::string DirectoryOf(const std::string& path);  // up to and including the last '/'
std::string DecimalText(std::int32_t value);       // "-2147483648" ... "2147483647"
