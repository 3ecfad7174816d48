/*
 * Reads, opens and replaces files, reporting I/O failures through return values, and creates
 * directory trees. Both ways of reading go through OpenForReading, which rejects anything but a
 * regular file before a byte is read, while a Descriptor holds the handle so that each early
 * return closes it. Writing takes a separate path through a temporary file and a rename.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace qel {
namespace {

// Runs only for a non-null stream, because unique_ptr does not call its deleter on null.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Sole owner of a file descriptor, with a negative value meaning none. Copying is deleted because
// two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does nothing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// O_NONBLOCK keeps the open of a FIFO without writer from waiting; it is cleared again for a regular
// file, where it means nothing anyway.
FileStatus OpenForReading(const std::string& path, Descriptor& fd, std::uint64_t& size) {
  fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return FileStatus::kCannotOpen;
  struct stat st {};
  // Querying the open descriptor rather than the path ties the type and size to the very file
  // being read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return FileStatus::kReadError;
  if (!S_ISREG(st.st_mode)) return FileStatus::kNotRegular;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FileStatus::kReadError;
  size = static_cast<std::uint64_t>(st.st_size);
  return FileStatus::kOk;
}

// Up to `want` bytes from offset; fewer only at the end of the file. -1 on a read error.
long long ReadAt(int fd, std::uint8_t* out, std::size_t want, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < want) {
    // One pread may deliver less than asked, hence the loop. It takes an absolute offset and does
    // not move the descriptor's own position.
    const ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(offset + got));
    // A signal interrupted the call before any data arrived, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(got);
}

}  // namespace

const char* FileStatusText(FileStatus status) {
  switch (status) {
    case FileStatus::kOk:
      return "was read";
    case FileStatus::kCannotOpen:
      return "cannot be opened";
    case FileStatus::kNotRegular:
      return "is not a regular file";
    case FileStatus::kTooLarge:
      return "is larger than its limit";
    case FileStatus::kShort:
      return "is shorter than the range asked for";
    case FileStatus::kReadError:
      return "cannot be read";
  }
  // Reached only for a value outside the enumerators.
  return "cannot be read";
}

FileBytes ReadRegularFile(const std::string& path, std::size_t max_bytes, std::uint64_t offset,
                          std::uint64_t length) {
  FileBytes result;
  Descriptor fd(-1);
  result.status = OpenForReading(path, fd, result.file_size);
  if (result.status != FileStatus::kOk) return result;
  if (length != 0) {
    // The range check below subtracts instead of adding, so a huge offset plus length cannot wrap:
    // in a 100-byte file, offset 90 leaves 10 bytes and a length of 20 is kShort.
    if (length > max_bytes) {
      result.status = FileStatus::kTooLarge;
    } else if (offset > result.file_size || length > result.file_size - offset) {
      result.status = FileStatus::kShort;
    } else {
      result.bytes.resize(static_cast<std::size_t>(length));
      const long long got = ReadAt(fd.get(), result.bytes.data(), result.bytes.size(), offset);
      // The range fitted when the size was taken, but the file may have shrunk since, so a short
      // count is still possible.
      result.status = got < 0                                ? FileStatus::kReadError
                      : got < static_cast<long long>(length) ? FileStatus::kShort
                                                             : FileStatus::kOk;
    }
  } else if (result.file_size > max_bytes) {
    result.status = FileStatus::kTooLarge;
  } else {
    // A file may hold more than it claimed (it grows, or the file system reports no size): read on to
    // the end, one byte past the bound at most.
    result.bytes.resize(static_cast<std::size_t>(result.file_size));
    long long got = ReadAt(fd.get(), result.bytes.data(), result.bytes.size(), 0);
    std::size_t have = got < 0 ? 0 : static_cast<std::size_t>(got);
    std::uint8_t chunk[65536];
    // Entered only if the first read filled the buffer. With max_bytes 10 and a reported size of
    // 0, a 25-byte file is asked for 11 bytes; have becomes 11, the loop stops and the status
    // becomes kTooLarge.
    while (got >= 0 && have == result.bytes.size() && have <= max_bytes) {
      got = ReadAt(fd.get(), chunk, std::min(sizeof chunk, max_bytes + 1 - have), have);
      if (got <= 0) break;
      result.bytes.insert(result.bytes.end(), chunk, chunk + got);
      have = result.bytes.size();
    }
    if (got < 0) result.status = FileStatus::kReadError;
    // Cuts off the zero-filled tail when the file turned out shorter than reported.
    result.bytes.resize(have);
    if (result.status == FileStatus::kOk && have > max_bytes) result.status = FileStatus::kTooLarge;
  }
  if (result.status != FileStatus::kOk) {
    // A failed read hands back no partial data, though file_size keeps what was reported.
    result.bytes.clear();
    result.bytes.shrink_to_fit();
  }
  return result;
}

std::FILE* OpenRegularFile(const std::string& path, FileStatus* status) {
  Descriptor fd(-1);
  std::uint64_t size = 0;
  FileStatus opened = OpenForReading(path, fd, size);
  std::FILE* f = nullptr;
  if (opened == FileStatus::kOk) {
    // On success the stream owns the descriptor and closes it, so it must be released; on failure
    // fdopen leaves it open and the Descriptor closes it.
    f = ::fdopen(fd.get(), "rb");
    if (f != nullptr)
      fd.release();
    else
      opened = FileStatus::kReadError;
  }
  if (status != nullptr) *status = opened;
  return f;
}

std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path, std::size_t max_bytes) {
  FileBytes file = ReadRegularFile(path, max_bytes);
  if (file.status != FileStatus::kOk) return std::nullopt;
  return std::move(file.bytes);
}

bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Staying in the same directory keeps the rename within one file system, and the process id
  // keeps two processes from sharing a temporary.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    // The inner scope closes the stream before the rename below.
    File f(std::fopen(temporary.c_str(), "wb"));
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    if (!written || std::fflush(f.get()) != 0) {
      f.reset();
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 avoids an empty prefix for absolute paths: "/a/b" creates "/a", then "/a/b".
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string prefix = path.substr(0, i);
      // EEXIST also covers an existing non-directory, so the final stat decides whether path
      // really is a directory.
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qel
