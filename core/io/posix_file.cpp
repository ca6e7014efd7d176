// POSIX files: pread/pwrite, fstat, ftruncate, fsync, and flock for the
// exclusive lock files; open, rename, link, unlink and stat for the store's
// files. This is the one place where errno becomes an error.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "core/io/file.h"

namespace qv {
namespace {

CoreError os_error(int code) { return CoreError::io(IoError::from_errno(code)); }

// Runs a system call again for as long as a signal interrupts it; the
// answer is the call's own (negative with errno set on failure).
template <typename SystemCall>
auto retrying(SystemCall call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return os_error(EINVAL);
    const size_t count = std::min<size_t>(buffer.size(), SSIZE_MAX);
    const ssize_t got =
        retrying([&] { return ::pread(fd_, buffer.data(), count, static_cast<off_t>(offset)); });
    if (got < 0) return os_error(errno);
    return static_cast<size_t>(got);
  }

  Result<size_t> write_at(uint64_t offset, ByteView data) override {
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return os_error(EFBIG);
    const size_t count = std::min<size_t>(data.size(), SSIZE_MAX);
    const ssize_t wrote =
        retrying([&] { return ::pwrite(fd_, data.data(), count, static_cast<off_t>(offset)); });
    if (wrote < 0) return os_error(errno);
    return static_cast<size_t>(wrote);
  }

  Result<uint64_t> next_data(uint64_t offset) override {
    const off_t found = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    if (found >= 0) return static_cast<uint64_t>(found);
    if (errno == ENXIO) return length();  // nothing but a hole from offset on
    return offset;                        // no hole knowledge here: read on
  }

  Result<uint64_t> length() override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return os_error(errno);
    return static_cast<uint64_t>(info.st_size);
  }

  Result<void> set_length(uint64_t length) override {
    if (length > static_cast<uint64_t>(LLONG_MAX)) return os_error(EFBIG);
    if (retrying([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
      return os_error(errno);
    }
    return success();
  }

  Result<void> sync() override {
    if (::fsync(fd_) != 0) return os_error(errno);
    return success();
  }

  Result<void> close() override {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(std::exchange(fd_, -1)) != 0) return os_error(errno);
    return success();
  }

 private:
  int fd_;
};

// The page file, the log and their lock files hold the user's notes (sealed,
// but still nobody else's business): created for the owner alone. The file
// closes with the PosixFile, on every path that fails after the open too.
Result<std::unique_ptr<PosixFile>> open_file(const std::string& path,
                                             int flags = O_RDWR | O_CREAT) {
  const int fd = retrying([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0600); });
  if (fd < 0) return os_error(errno);
  return std::make_unique<PosixFile>(fd);
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<PosixFile> file, open_file(path));
    return std::unique_ptr<File>(std::move(file));
  }

  Result<std::unique_ptr<File>> open_exclusive(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<PosixFile> file, open_file(path));
    // flock locks belong to the open file description, so a second open of
    // the same path in this process conflicts too (fcntl record locks would
    // not exclude the same process). The lock ends when the descriptor closes.
    if (retrying([&] { return ::flock(file->fd(), LOCK_EX | LOCK_NB); }) != 0) {
      return os_error(errno);
    }
    return std::unique_ptr<File>(std::move(file));
  }

  Result<void> sync_directory(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(const std::unique_ptr<PosixFile> directory,
                        open_file(path, O_RDONLY | O_DIRECTORY));
    return directory->sync();
  }

  Result<std::unique_ptr<File>> open_for_reading(const std::string& path) override {
    // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for
    // a writer, and is refused below.
    QV_ASSIGN_OR_RETURN(std::unique_ptr<PosixFile> file, open_file(path, O_RDONLY | O_NONBLOCK));
    struct stat info {};
    if (::fstat(file->fd(), &info) != 0) return os_error(errno);
    if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(info.st_mode)) return os_error(EINVAL);
    return std::unique_ptr<File>(std::move(file));
  }

  Result<std::unique_ptr<File>> create_new(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<PosixFile> file,
                        open_file(path, O_RDWR | O_CREAT | O_EXCL));
    return std::unique_ptr<File>(std::move(file));
  }

  Result<std::unique_ptr<File>> create_or_truncate(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<PosixFile> file,
                        open_file(path, O_WRONLY | O_CREAT | O_TRUNC));
    // The mode given to open applies only to a file it creates: one left
    // readable by others is narrowed here, before the secret goes in.
    if (::fchmod(file->fd(), 0600) != 0) return os_error(errno);
    return std::unique_ptr<File>(std::move(file));
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return success();
  }

  Result<void> link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return success();
  }

  Result<void> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return success();
  }

  bool file_exists(const std::string& path) override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }
};

}  // namespace

FileSystem& FileSystem::posix() {
  static PosixFileSystem instance;
  return instance;
}

}  // namespace qv
