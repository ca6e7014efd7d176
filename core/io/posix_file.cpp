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

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return os_error(EINVAL);
    const size_t count = std::min<size_t>(buffer.size(), SSIZE_MAX);
    for (;;) {
      const ssize_t got = ::pread(fd_, buffer.data(), count, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return os_error(errno);
    }
  }

  Result<size_t> write_at(uint64_t offset, ByteView data) override {
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return os_error(EFBIG);
    const size_t count = std::min<size_t>(data.size(), SSIZE_MAX);
    for (;;) {
      const ssize_t wrote = ::pwrite(fd_, data.data(), count, static_cast<off_t>(offset));
      if (wrote >= 0) return static_cast<size_t>(wrote);
      if (errno != EINTR) return os_error(errno);
    }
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
    for (;;) {
      if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return success();
      if (errno != EINTR) return os_error(errno);
    }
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
// but still nobody else's business): created for the owner alone.
Result<int> open_fd(const std::string& path, int flags = O_RDWR | O_CREAT) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EINTR) return os_error(errno);
  }
}

std::unique_ptr<File> file_of(int fd) { return std::make_unique<PosixFile>(fd); }

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(const int fd, open_fd(path));
    return file_of(fd);
  }

  Result<std::unique_ptr<File>> open_exclusive(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(const int fd, open_fd(path));
    // flock locks belong to the open file description, so a second open of
    // the same path in this process conflicts too (fcntl record locks would
    // not exclude the same process). The lock ends when the descriptor closes.
    int result;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const int code = errno;
      ::close(fd);
      return os_error(code);
    }
    return file_of(fd);
  }

  Result<void> sync_directory(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    const int result = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (result != 0) return os_error(code);
    return success();
  }

  Result<std::unique_ptr<File>> open_for_reading(const std::string& path) override {
    // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for
    // a writer, and is refused below.
    QV_ASSIGN_OR_RETURN(const int fd, open_fd(path, O_RDONLY | O_NONBLOCK));
    struct stat info {};
    int code = 0;
    if (::fstat(fd, &info) != 0) {
      code = errno;
    } else if (S_ISDIR(info.st_mode)) {
      code = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
      code = EINVAL;
    }
    if (code == 0) return file_of(fd);
    ::close(fd);
    return os_error(code);
  }

  Result<std::unique_ptr<File>> create_new(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(const int fd, open_fd(path, O_RDWR | O_CREAT | O_EXCL));
    return file_of(fd);
  }

  Result<std::unique_ptr<File>> create_or_truncate(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(const int fd, open_fd(path, O_WRONLY | O_CREAT | O_TRUNC));
    // The mode given to open applies only to a file it creates: one left
    // readable by others is narrowed here, before the secret goes in.
    if (::fchmod(fd, 0600) != 0) {
      const int code = errno;
      ::close(fd);
      return os_error(code);
    }
    return file_of(fd);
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
