// Pager: the open page file of one database and its lock file.
//
// The page file is a sequence of 8192-byte pages (core/storage/page.h); page n lies at
// byte n * 8192. Beside it, "<path>.lock" is held open exclusively for as long
// as the Pager lives: that lock, not the file's existence, keeps a second
// opener out, in this process or another. The lock file is created empty when
// absent, never written and never removed.
//
// The Pager keeps no cache and no file position: every read and write goes to
// the file. It never syncs on its own; only the checkpoint and the recovery
// (core/storage/transaction.h) write pages, and they call sync() after their writes.
// Destroying the Pager closes the page file, then releases the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/io/file.h"
#include "core/storage/page.h"
#include "core/util/result.h"

namespace qv {

// Page ids at or above this fail with "page offset overflow": their byte
// offset would not fit in 64 bits.
inline constexpr uint64_t kMaxPageId = uint64_t{1} << 51;

// "<page file path>.lock".
std::string page_lock_path(const std::string& page_file_path);

class Pager {
 public:
  // Opens or creates the page file and takes its lock. Every failure closes
  // what was opened.
  [[nodiscard]] static Result<Pager> open(FileSystem& fs, const std::string& path);

  // Io (InvalidData) "file {path} size {n} is not a multiple of page size
  // 8192" unless the length is a whole number of pages. Checked at open
  // after the recovery, not before: a power loss while a checkpoint grows
  // the file can leave half of its last page, which the log still holds and
  // the recovery writes whole again.
  [[nodiscard]] Result<void> check_length();

  Pager(Pager&&) noexcept = default;
  Pager& operator=(Pager&&) noexcept = default;
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;
  ~Pager() = default;

  // The decoded page at `page_id`; beyond the end of the file, Io
  // "failed to fill whole buffer".
  [[nodiscard]] Result<Page> read_page(uint64_t page_id);
  // The raw 8192 bytes at `page_id`, undecoded: how a reader tells a page
  // that was never written (all zeros) from a damaged one.
  [[nodiscard]] Result<Bytes> read_image(uint64_t page_id);
  // The first page at or after `page_id` that may have been written: pages
  // the file system reports as a hole are skipped. page_count() when none.
  [[nodiscard]] Result<uint64_t> next_written_page(uint64_t page_id);
  // Writes the page at its own page_id, extending the file when needed.
  [[nodiscard]] Result<void> write_page(const Page& page);
  [[nodiscard]] Result<uint64_t> file_length();
  // Whole pages in the file: its length / PAGE_SIZE.
  [[nodiscard]] Result<uint64_t> page_count();
  // Flushes the page file to disk.
  [[nodiscard]] Result<void> sync();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Pager(std::string path, std::unique_ptr<File> file, std::unique_ptr<File> lock_file);

  std::string path_;
  // Declared before file_ so that it is destroyed after it: the lock is
  // released only once the page file is closed.
  std::unique_ptr<File> lock_file_;
  std::unique_ptr<File> file_;
};

}  // namespace qv
