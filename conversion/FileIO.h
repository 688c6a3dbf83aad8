// Whole-file reads and all-or-nothing writes for the conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fileio {

// The whole content of a regular file; nothing for a folder, a device, a pipe or an
// unreadable file (reading those could block or never end).
std::optional<std::vector<std::uint8_t>> readWholeFile(const std::string& path);

// Writes bytes to path so that the path either keeps what it held or holds all the new
// bytes: a temporary file in the same folder, renamed over path once complete. An existing
// read-only file or folder at path makes it fail; a symbolic link at path is replaced, not
// written through. On failure no temporary file is left behind.
bool writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Test seam: every write(2) of writeWholeFile goes through this function.
using WriteFunction = long (*)(int fd, const void* data, unsigned long size);
void setWriteFunctionForTesting(WriteFunction function);  // nullptr restores write(2)

}  // namespace fileio
