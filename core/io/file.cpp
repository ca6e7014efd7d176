/*
 * Gives the store-only FileSystem members default bodies that fail with ENOTSUP, and adds the
 * helpers declared beside the interface: parent_directory, and full-length positioned reads and
 * writes built on File's possibly short calls.
 */
#include "core/io/file.h"

#include <cerrno>

namespace qv {
namespace {

CoreError not_supported() { return CoreError::io(IoError::from_errno(ENOTSUP)); }

}  // namespace

Result<std::unique_ptr<File>> FileSystem::open_for_reading(const std::string&) {
  return not_supported();
}
Result<std::unique_ptr<File>> FileSystem::create_new(const std::string&) { return not_supported(); }
Result<std::unique_ptr<File>> FileSystem::create_or_truncate(const std::string&) {
  return not_supported();
}
Result<void> FileSystem::rename(const std::string&, const std::string&) { return not_supported(); }
Result<void> FileSystem::link(const std::string&, const std::string&) { return not_supported(); }
Result<void> FileSystem::remove(const std::string&) { return not_supported(); }
// Answers false rather than an error, so a file system that does not override it reports every
// path as absent.
bool FileSystem::file_exists(const std::string&) { return false; }

// "a/b/c" gives "a/b", "/x" gives "/" and "notes.qv" gives "."; a trailing slash is simply cut, so
// "a/" gives "a".
std::string parent_directory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Each pass advances offset and shrinks buffer by the bytes got; an empty buffer succeeds without
// calling read_at.
Result<void> read_exact_at(File& file, uint64_t offset, std::span<uint8_t> buffer) {
  while (!buffer.empty()) {
    QV_ASSIGN_OR_RETURN(const size_t got, file.read_at(offset, buffer));
    if (got == 0) {
      return CoreError::io(
          IoError::engine(IoCategory::UnexpectedEof, "failed to fill whole buffer"));
    }
    offset += got;
    buffer = buffer.subspan(got);
  }
  return success();
}

// The same loop as read_exact_at, with a write of zero bytes as the failure.
Result<void> write_all_at(File& file, uint64_t offset, ByteView data) {
  while (!data.empty()) {
    QV_ASSIGN_OR_RETURN(const size_t wrote, file.write_at(offset, data));
    if (wrote == 0) {
      return CoreError::io(IoError::engine(IoCategory::WriteZero, "failed to write whole buffer"));
    }
    offset += wrote;
    data = data.subspan(wrote);
  }
  return success();
}

}  // namespace qv
