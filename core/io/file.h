// The one file interface of the engine.
//
// Every byte the engine reads or writes on disk goes through a File opened
// from a FileSystem. The POSIX implementation (posix_file.cpp) is the only
// place where errno becomes an error; the test twin
// (core/io/testing/fault_file_system.h) keeps files in memory, can fail a chosen
// call and can drop every write that was not synced, which is how the failure
// and crash paths of the engine are tested.
//
// A File is used by one caller at a time. Positioned reads and writes keep no
// shared file position. Closing a File (destroying it) releases its lock.
//
// Beside the engine, the device-key store (app/device_keys.h) keeps its few
// small files through the same interface; the members below marked "for the
// store" are the ones only it needs. A file system made for the engine alone
// (a counting wrapper in a test or a benchmark) may leave them out: they then
// fail with ENOTSUP.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/util/bytes.h"
#include "core/util/result.h"

namespace qv {

class File {
 public:
  virtual ~File() = default;

  // Reads at most buffer.size() bytes at `offset`; 0 means the end of the
  // file came first.
  [[nodiscard]] virtual Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) = 0;
  // Writes at most data.size() bytes at `offset`, extending the file; the
  // count written may be short.
  [[nodiscard]] virtual Result<size_t> write_at(uint64_t offset, ByteView data) = 0;
  [[nodiscard]] virtual Result<uint64_t> length() = 0;
  [[nodiscard]] virtual Result<void> set_length(uint64_t length) = 0;
  // Flushes file data and file metadata to disk (fsync).
  [[nodiscard]] virtual Result<void> sync() = 0;
  // The first offset at or after `offset` where the file may hold data: a
  // file system that keeps no holes answers `offset` itself, one that does
  // may skip a hole (never written) in one call. Past the data, length().
  [[nodiscard]] virtual Result<uint64_t> next_data(uint64_t offset) { return offset; }
  // Closes the file now and answers the error that a write failing late
  // (after it returned) shows up as; destroying a File closes it without a
  // word. No other call may follow.
  [[nodiscard]] virtual Result<void> close() { return success(); }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` for reading and writing, creating it when absent and never
  // truncating it. Other openers may open it at the same time.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> open(const std::string& path) = 0;

  // Opens `path` like open() and takes an exclusive lock on it, held until
  // the returned File is destroyed. While it is held, every other
  // open_exclusive of the same path fails, in this process or another.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> open_exclusive(const std::string& path) = 0;

  // Flushes the directory `path` to disk, so that the files created in it
  // since are found there after a crash.
  [[nodiscard]] virtual Result<void> sync_directory(const std::string& path) = 0;

  // For the store. Every file they create is owner-only (0600).

  // Opens the existing regular file `path` for reading only. A directory
  // fails with EISDIR and anything else that is not a regular file (a FIFO,
  // whose open would wait for a writer, a device, a socket) with EINVAL,
  // without waiting on it or reading it.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> open_for_reading(const std::string& path);
  // Creates `path` for reading and writing; fails with EEXIST when the name
  // is taken, whatever it names.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> create_new(const std::string& path);
  // Opens `path` for writing from empty: made when absent, else truncated
  // and its mode narrowed to 0600 before anything is written.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> create_or_truncate(const std::string& path);
  // Gives the file `from` the name `to` in one step, replacing what `to`
  // named. Durable only once the directory is synced.
  [[nodiscard]] virtual Result<void> rename(const std::string& from, const std::string& to);
  // Gives the file `from` the second name `to`; fails with EEXIST when `to`
  // is taken, which makes it an exclusive claim on the name.
  [[nodiscard]] virtual Result<void> link(const std::string& from, const std::string& to);
  // Removes the name `path`; Files open on it keep working.
  [[nodiscard]] virtual Result<void> remove(const std::string& path);
  // Whether the metadata of `path` can be read (links followed): false when
  // nothing is there, and also when the look itself fails.
  [[nodiscard]] virtual bool file_exists(const std::string& path);

  // The real file system.
  static FileSystem& posix();
};

// The directory part of `path` ("." when it has none).
[[nodiscard]] std::string parent_directory(const std::string& path);

// Reads exactly buffer.size() bytes at `offset`, continuing after short
// reads; a read that returns nothing fails with "failed to fill whole buffer".
[[nodiscard]] Result<void> read_exact_at(File& file, uint64_t offset, std::span<uint8_t> buffer);

// Writes all of `data` at `offset`, continuing after short writes; a write
// that writes nothing fails with "failed to write whole buffer".
[[nodiscard]] Result<void> write_all_at(File& file, uint64_t offset, ByteView data);

}  // namespace qv
