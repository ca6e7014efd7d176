/*
 * Wraps every file the engine opens in a CountingFile that passes each call to the inner file and
 * adds what it wrote to the owning CountingFileSystem's shared counters. Each file's role is fixed
 * at open time from its path. On sync() the file picks a flush kind from what happened since its
 * last sync, appends a FlushEvent, clears its tallies and hands the event to after_flush, which
 * runs the optional hook. sync_directory() is counted on the file system itself.
 */
#include "bench/counting_file_system.h"

#include <algorithm>
#include <chrono>

namespace qv::bench {
namespace {

enum class Role { Log, Lock, Pages };

// ".lock" is tested before "-wal", and any other path is the page file; for example "x.qv-wal" is
// Log.
Role role_of(const std::string& path) {
  const auto ends_with = [&](std::string_view tail) {
    return path.size() >= tail.size() &&
           path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends_with(".lock")) return Role::Lock;
  if (ends_with("-wal")) return Role::Log;
  return Role::Pages;
}

class CountingFile final : public File {
 public:
  CountingFile(CountingFileSystem& fs, Role role, std::unique_ptr<File> inner)
      : fs_(fs), role_(role), inner_(std::move(inner)) {
    // If the length can't be read, size_ starts at 0, so the first writes all count as extending
    // the file.
    auto length = inner_->length();
    size_ = length.ok() ? *length : 0;
  }

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_->read_at(offset, buffer);
  }

  Result<size_t> write_at(uint64_t offset, ByteView data) override {
    auto wrote = inner_->write_at(offset, data);
    if (wrote.ok()) {
      unsynced_bytes_ += *wrote;
      // Only bytes past the known end count as extension: with size_ 100, 50 bytes at offset 80
      // add 130 - 100 = 30; 10 bytes at offset 200 add 10, and the hole before them adds nothing.
      if (offset + *wrote > size_) {
        extended_bytes_ += offset + *wrote - std::max(offset, size_);
        size_ = offset + *wrote;
      }
      (role_ == Role::Log ? fs_.counters.log_bytes : fs_.counters.page_bytes) += *wrote;
    }
    return wrote;
  }

  Result<uint64_t> length() override { return inner_->length(); }

  Result<void> set_length(uint64_t length) override {
    auto done = inner_->set_length(length);
    if (done.ok()) {
      // size_ follows the cut, so later extension is measured from the new length.
      cut_since_sync_ = true;
      size_ = length;
    }
    return done;
  }

  Result<void> sync() override {
    auto done = fs_.skip_sync ? success() : inner_->sync();
    // A failed sync counts nothing and keeps the tallies for the next one.
    if (!done.ok()) return done;
    DiskCounters& counters = fs_.counters;
    FlushKind kind = FlushKind::LogAppend;
    // Only the page role counts as a page flush; a lock file's sync takes one of the log branches
    // below.
    if (role_ == Role::Pages) {
      ++counters.page_flushes;
      kind = FlushKind::PageWrite;
    } else if (cut_since_sync_ && unsynced_bytes_ == 0) {
      ++counters.log_truncate_flushes;
      kind = FlushKind::LogTruncate;
    } else {
      ++counters.log_flushes;
    }
    counters.events.push_back({kind, unsynced_bytes_, extended_bytes_});
    unsynced_bytes_ = 0;
    extended_bytes_ = 0;
    fs_.after_flush(counters.events.back());
    cut_since_sync_ = false;
    return done;
  }

 private:
  CountingFileSystem& fs_;
  Role role_;
  std::unique_ptr<File> inner_;
  uint64_t unsynced_bytes_ = 0;
  uint64_t size_ = 0;
  uint64_t extended_bytes_ = 0;
  bool cut_since_sync_ = false;
};

}  // namespace

std::unique_ptr<File> CountingFileSystem::wrap(const std::string& path,
                                               std::unique_ptr<File> file) {
  return std::make_unique<CountingFile>(*this, role_of(path), std::move(file));
}

Result<std::unique_ptr<File>> CountingFileSystem::open(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, inner_.open(path));
  return wrap(path, std::move(file));
}

Result<std::unique_ptr<File>> CountingFileSystem::open_exclusive(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, inner_.open_exclusive(path));
  return wrap(path, std::move(file));
}

}  // namespace qv::bench

namespace qv::bench {

Result<void> CountingFileSystem::sync_directory(const std::string& path) {
  if (!skip_sync) QV_TRY(inner_.sync_directory(path));
  ++counters.directory_flushes;
  counters.events.push_back({FlushKind::Directory, 0});
  after_flush(counters.events.back());
  return success();
}

void CountingFileSystem::after_flush(const FlushEvent& event) {
  // With skip_sync there was no real flush, so the hook is not run.
  if (!on_flush || skip_sync) return;
  const auto start = std::chrono::steady_clock::now();
  counters.hook_floor += on_flush(event);
  counters.hook_seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qv::bench
