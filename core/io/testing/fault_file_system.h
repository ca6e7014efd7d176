// FaultFileSystem: an in-memory FileSystem for the failure and crash tests.
//
// Files live in memory by path and are shared between opens of the same path,
// so a reopen sees what was written before. Exclusive opens conflict like the
// real ones (EWOULDBLOCK), in one FaultFileSystem.
//
// Only data can be lost, never a name: a file's name (made by an open or a
// create, moved by a rename, added by a link, dropped by a remove) holds at
// once, as if every directory were synced; a directory sync is counted and
// can fail, nothing more. A rename or a link takes the file along with its
// synced image and its unsynced changes, so a file renamed before it was
// synced comes back after a crash as that image (empty when never synced).
//
// On top of that it can
//   - fail chosen calls: fail_next(FaultOp::Sync, "-wal") makes the next sync
//     of a file whose path ends in "-wal" fail with EIO;
//   - make reads and writes short (at most N bytes per call), and make one
//     write report that it wrote nothing;
//   - crash: every file goes back to its image at its last successful sync
//     (a file never synced stays, empty), every lock is released as if the
//     process had died, and every File opened before becomes dead (each call
//     fails with EBADF);
//   - crash as a power loss may leave the disk: each 512-byte sector of each
//     write not yet synced is kept, lost or filled with random bytes, as a
//     CrashPlan decides, so a write can be torn at any set of its sectors;
//   - freeze after a chosen number of changes, or right after the next
//     matching call, as if the process had died right there: every later
//     call fails until the crash (or the kill);
//   - kill the process while the system stays up: every File dies and every
//     lock is released, but every change stays, synced or not, for a reopen
//     to see and a later crash to lose.
//
// Single-threaded, like the engine. File objects share the state with the
// FaultFileSystem, so either may be destroyed first.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/io/file.h"

namespace qv::testing {

enum class FaultOp {
  Open,
  OpenExclusive,
  Read,
  Write,
  Length,
  SetLength,
  Sync,
  SyncDirectory,
  OpenForReading,
  CreateNew,
  CreateOrTruncate,
  Rename,  // matched and counted by the new name, like Link
  Link,
  Remove,
  FileExists,  // a failed look answers false, as a failed stat does
};

inline constexpr size_t kSectorSize = 512;

// What becomes of one sector of a write that had not been synced when the
// power went: it reached the disk, it did not, or it holds random bytes.
enum class SectorFate { Kept, Lost, Garbage };

// One write that had not been synced when the crash came.
struct UnsyncedWrite {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
  int index = 0;  // order among all unsynced operations of this crash, from 0
};

// The fate of the sector starting at `sector_offset` (a multiple of
// kSectorSize, in file offsets) of `write`; only the bytes the write covers
// inside that sector are affected.
using SectorPolicy = std::function<SectorFate(const UnsyncedWrite& write, uint64_t sector_offset)>;

struct CrashPlan {
  SectorPolicy sectors;  // empty: every unsynced sector is lost
  // Whether an unsynced set_length reached the disk; empty: none did.
  std::function<bool(const std::string& path, int index)> keep_set_length;
  uint64_t seed = 0;  // of the random bytes in Garbage sectors
};

class FaultFileSystem final : public FileSystem {
 public:
  FaultFileSystem();
  ~FaultFileSystem() override;
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  [[nodiscard]] Result<std::unique_ptr<File>> open(const std::string& path) override;
  [[nodiscard]] Result<std::unique_ptr<File>> open_exclusive(const std::string& path) override;
  // Writes and set_length of a file opened for reading fail with EBADF.
  [[nodiscard]] Result<std::unique_ptr<File>> open_for_reading(const std::string& path) override;
  [[nodiscard]] Result<std::unique_ptr<File>> create_new(const std::string& path) override;
  // The truncation is an unsynced set_length(0): a crash before the next
  // sync brings the old content back, unless the plan keeps it.
  [[nodiscard]] Result<std::unique_ptr<File>> create_or_truncate(const std::string& path) override;
  [[nodiscard]] Result<void> rename(const std::string& from, const std::string& to) override;
  [[nodiscard]] Result<void> link(const std::string& from, const std::string& to) override;
  [[nodiscard]] Result<void> remove(const std::string& path) override;
  [[nodiscard]] bool file_exists(const std::string& path) override;

  // The next `count` calls of `op` on files whose path ends with
  // `path_suffix` ("" matches every file) fail with IoError::from_errno.
  void fail_next(FaultOp op, std::string path_suffix = "", int count = 1, int errno_value = EIO);
  // Lets `successes` matching calls of `op` pass, then fails the next one:
  // fail_after(FaultOp::Write, 1) with short writes tears a write half way.
  void fail_after(FaultOp op, int successes, std::string path_suffix = "", int errno_value = EIO);
  // Reads and writes on matching files move at most `max_bytes` per call
  // (0: no limit).
  void set_max_io_bytes(size_t max_bytes, std::string path_suffix = "");
  // The next write on a matching file writes nothing and reports 0 bytes.
  void write_zero_next(std::string path_suffix = "");

  // Drops every write that was not synced, releases every lock and kills
  // every File opened so far.
  void crash();
  // The same, but each file ends as its last synced image with the unsynced
  // operations the plan keeps replayed in order: a write whose sectors are
  // all lost leaves the length alone, otherwise the file grows to the
  // write's end (lost sectors beyond the old end read as zeros).
  void crash(const CrashPlan& plan);

  // Successful changing calls (write, set length, sync, directory sync,
  // create_or_truncate, rename, link, remove) so far; opens and create_new
  // are not counted.
  [[nodiscard]] uint64_t mutations() const;
  // After `count` more successful changing calls, every call of every file
  // and every open fails with EIO, as if the process had died there; the
  // next crash lifts it.
  void freeze_after(uint64_t count);
  // Lets the next successful changing call of `op` (Write, SetLength, Sync,
  // SyncDirectory, ...) on a matching file through, then freezes as above.
  void freeze_after_next(FaultOp op, std::string path_suffix = "");

  // The process dies and the machine stays up: lifts a freeze, releases
  // every lock and kills every File opened so far, and keeps every file as
  // it is, its unsynced changes still unsynced.
  void kill();

  [[nodiscard]] Result<void> sync_directory(const std::string& path) override;

  // The inspections below are for the test itself: never counted, never
  // failed, not stopped by a freeze.
  [[nodiscard]] bool exists(const std::string& path) const;
  // Every name a file has, in order.
  [[nodiscard]] std::vector<std::string> paths() const;
  // The current (not necessarily synced) content; empty when absent.
  [[nodiscard]] Bytes contents(const std::string& path) const;
  // Replaces the content and counts it as synced (as if it were on disk).
  void set_contents(const std::string& path, ByteView data);
  // Files currently open on `path`.
  [[nodiscard]] int open_handles(const std::string& path) const;
  // Successful and failed calls of `op` on files whose path ends with
  // `path_suffix`, since the FaultFileSystem was made.
  [[nodiscard]] int calls(FaultOp op, const std::string& path_suffix = "") const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
