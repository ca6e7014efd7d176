// CountingFileSystem: a FileSystem over the real one that counts what the
// engine asks of the disk, for the benchmarks.
//
// Every file opened through it is wrapped; calls go straight to the wrapped
// POSIX file. A file is the log when its path ends in "-wal", a lock file when
// it ends in ".lock", and the page file otherwise. Each sync() is counted as a
// flush of one of three kinds, by what happened to that file since its last
// sync: a log flush after appends, a log flush after the length was cut (the
// checkpoint empties the log), or a page-file flush; sync_directory() is a
// fourth kind. Each is also kept as a
// FlushEvent with the bytes written before it, so that the benchmark can
// replay the same flushes on a bare file and so measure the least time they
// take on this disk, either afterwards or, through on_flush, right after each
// real flush, so that both see the same load on a shared disk.
//
// With `skip_sync` set, sync() is counted but not passed on: how the CPU part
// of an operation is measured without the disk. Nothing here is thread-safe;
// the engine is used by one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/io/file.h"

namespace qv::bench {

enum class FlushKind { LogAppend, LogTruncate, PageWrite, Directory };

// One sync() and what was written to that file since the one before.
struct FlushEvent {
  FlushKind kind;
  uint64_t bytes;
  uint64_t extended_bytes = 0;  // of those, how many went past the file's end
};

struct DiskCounters {
  uint64_t log_flushes = 0;
  uint64_t log_truncate_flushes = 0;
  uint64_t page_flushes = 0;
  uint64_t directory_flushes = 0;
  uint64_t log_bytes = 0;   // bytes written to the log
  uint64_t page_bytes = 0;  // bytes written to the page file
  std::vector<FlushEvent> events;
  double hook_seconds = 0;  // time spent in on_flush
  double hook_floor = 0;    // what on_flush returned

  [[nodiscard]] uint64_t flushes() const {
    return log_flushes + log_truncate_flushes + page_flushes + directory_flushes;
  }
};

class CountingFileSystem final : public FileSystem {
 public:
  explicit CountingFileSystem(FileSystem& inner = FileSystem::posix()) : inner_(inner) {}

  [[nodiscard]] Result<std::unique_ptr<File>> open(const std::string& path) override;
  [[nodiscard]] Result<std::unique_ptr<File>> open_exclusive(const std::string& path) override;
  // Passed on; counted as a flush of its own kind.
  [[nodiscard]] Result<void> sync_directory(const std::string& path) override;

  DiskCounters counters;
  bool skip_sync = false;
  // Called right after each flush with its event; gives the floor it
  // measured. The time spent in it is kept apart (hook_seconds), so that the
  // caller can take it out of the operation's time.
  std::function<double(const FlushEvent&)> on_flush;

  // Runs on_flush for a flush just made (the files call it).
  void after_flush(const FlushEvent& event);

 private:
  [[nodiscard]] std::unique_ptr<File> wrap(const std::string& path, std::unique_ptr<File> file);
  FileSystem& inner_;
};

}  // namespace qv::bench
