// File helpers shared by both engines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel {

// Largest configuration that any of the INI readers reads (product, front engine, wake-up engine): a few
// hundred keys of at most a few hundred characters each need far less.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
// Largest resource file (package, model, grammar): the largest model block the wake-up engine accepts.
inline constexpr std::size_t kMaxResourceBytes = std::size_t{1} << 30;

enum class FileStatus {
  kOk,
  kCannotOpen,  // missing, or no right to read it
  kNotRegular,  // a folder, FIFO, device or socket
  kTooLarge,    // more bytes than the caller's bound
  kShort,       // the range asked for goes past the end of the file
  kReadError,
};
// "cannot be opened", "is not a regular file", ... for log lines.
const char* FileStatusText(FileStatus status);

struct FileBytes {
  FileStatus status = FileStatus::kCannotOpen;
  std::uint64_t file_size = 0;  // as the file system reports it, once the file opened
  std::vector<std::uint8_t> bytes;
};

// Reads `length` bytes from `offset` of a regular file, or (length 0) everything from the start. The
// open never waits (a FIFO without writer or a device returns at once), and what is not a regular file,
// or a range of more than max_bytes, is refused before anything is allocated; a whole-file read also
// stops once it passes max_bytes, whatever size the file claimed.
FileBytes ReadRegularFile(const std::string& path, std::size_t max_bytes, std::uint64_t offset = 0,
                          std::uint64_t length = 0);

// A regular file opened for reading ("rb") without waiting on a FIFO or device; null otherwise, with the
// reason in status when given. The caller closes it.
std::FILE* OpenRegularFile(const std::string& path, FileStatus* status = nullptr);

// The whole regular file, or nothing when it cannot be opened or read, is no regular file, or is larger
// than max_bytes.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path,
                                                  std::size_t max_bytes = kMaxResourceBytes);

// Writes the bytes beside path under a temporary name, then renames it over path, so that a reader sees
// the old file or the new one, never half of either. False when any step fails; the temporary is removed.
bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes);

// Creates the directory and its missing parents (mode 0755). True when it exists afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace qel
