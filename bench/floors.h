// The floors: the least time the disk flushes and key derivations of an
// operation take on this machine, measured on bare files in the bench's own
// directory.
//
// Two kinds. The table of single floors (floors(), filled once by
// measure_floors() before the cases run) is what the report shows at its top.
// The floor of each case is measured beside its flushes by the probe(): each
// flush the engine makes is made again on the probe's files and timed, and
// each Argon2id derivation is run again on memory already mapped (compute
// only). Nothing here is thread-safe; the cases run one at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "bench/counting_file_system.h"
#include "bench/fixture.h"

namespace qv::bench {

// ---- single floors -------------------------------------------------------------

struct Floors {
  double truncate = 0;  // seconds
  double append_48 = 0;
  double append_16k = 0;
  double page_1 = 0;
  double page_16 = 0;
  double fstat = 0;     // the system calls an uncached read makes besides
  double pread_8k = 0;  // its flush: file length, page read, 48-byte append
  double pwrite_48 = 0;
  double argon2_p4 = 0;  // compute only, memory already mapped
  double argon2_p1 = 0;
};

Floors& floors();

// Fills floors(); `quick` takes a tenth of the samples (and one derivation
// each), for the short smoke run.
void measure_floors(bool quick);

// A file created empty for reading and writing, closed on release.
struct Fd {
  int fd;
  explicit Fd(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {
    if (fd < 0) die("cannot create " + path.string());
  }
  ~Fd() { ::close(fd); }
  void write_at(const Bytes& data, off_t offset) const {
    if (::pwrite(fd, data.data(), data.size(), offset) != ssize_t(data.size())) die("pwrite");
  }
  void sync() const {
    if (::fsync(fd) != 0) die("fsync");
  }
};

// ---- the floor of one case -----------------------------------------------------

struct Derivations {
  int database = 0;    // Argon2id with 4 lanes
  int export_key = 0;  // Argon2id with 1 lane
};

struct FloorTime {
  double flushes = 0;
  double derivations = 0;
  [[nodiscard]] double total() const { return flushes + derivations; }
  FloorTime& operator+=(const FloorTime& other) {
    flushes += other.flushes;
    derivations += other.derivations;
    return *this;
  }
};

// Replays flushes on bare files and times them: the floor of an operation.
class FloorProbe {
 public:
  FloorProbe();

  // The floor of one flush: the same flush on the probe's files.
  [[nodiscard]] double replay_one(const FlushEvent& event);

  // The floor of a whole operation's flushes, replayed after it, and of its
  // derivations.
  [[nodiscard]] FloorTime replay(const std::vector<FlushEvent>& events, Derivations derive);

  [[nodiscard]] static double derivations(Derivations derive);

 private:
  static constexpr int kPages = 256;
  fs::path dir_;
  Fd log_;
  Fd pages_;
  struct Directory {
    int fd;
    ~Directory() { ::close(fd); }
  } directory_;
  off_t log_end_ = 0;
  off_t pages_end_ = off_t{kPages} * 8192;
  Bytes buffer_;
  Random random_{5};
};

// The one probe of the run, in <dir>/probe, made at its first use.
FloorProbe& probe();

}  // namespace qv::bench
