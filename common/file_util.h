// File helpers shared by both engines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel {

// The whole file, or nothing when it cannot be opened or read, or is larger than max_bytes.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path, std::size_t max_bytes = 1u << 30);

// Writes the bytes beside path under a temporary name, then renames it over path, so that a reader sees
// the old file or the new one, never half of either. False when any step fails; the temporary is removed.
bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes);

// Creates the directory and its missing parents (mode 0755). True when it exists afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace qel
