// qv_bench: how fast the engine and the commands are, how their cost grows
// with the database, and how close each operation comes to the least that its
// disk flushes and key derivations allow on this machine.
//
// Every case runs on a copy of a fixture database (notes of about 500 bytes in
// "notes", plus version snapshots in "_versions") under the real key
// derivation costs, opened through a CountingFileSystem, so each case reports
// per operation: its time, its flushes, the bytes it appended to the log, and
// its floor, the least time its flushes and key derivations take here.
// ratio = time / floor.
//
// The floor is measured beside each flush, not once: right after each real
// flush the same flush is made on bare files in the same directory (an append
// of the same bytes to a growing file plus fsync for a log flush, a truncate
// plus fsync for an emptying of the log, the same number of 8 KiB pages
// written plus fsync for a page-file flush, an fsync of a directory), timed,
// and its time taken out of the operation's; each Argon2id derivation is run
// again after the operation on memory already mapped (compute only). The disk
// is shared with other work whose load comes and goes; pairing every flush
// with its floor keeps the ratio honest while it does. Each case then runs as
// often again with fsync skipped, which gives its cost beside the flushes.
// The table of single floors at the top of the report is measured once.
//
// Environment:
//   QV_BENCH_DIR      where fixtures and working copies go (default
//                     ./bench-data); must be a real disk, not tmpfs
//   QV_BENCH_SIZES    record counts, comma-separated (default 100,1000,10000)
//   QV_BENCH_IMPORT   records in the import document (default 1000)
//   QV_BENCH_MIN_TIME seconds each case runs at least (default 0.5)
//   QV_BENCH_PROFILE  when 1, fixtures use the least key derivation costs and
//                     no floors are measured: for running cases under a
//                     profiler (valgrind --tool=callgrind), not for figures
//   QV_BENCH_RESULTS  when set, a Markdown report is written to this path,
//                     with peak resident memory of open, import and recovery
//                     measured in child processes
// Google Benchmark's own flags (--benchmark_filter=...) work as usual.
//
// `qv_bench --rss <mode> <path> [document]` is the child of the memory
// measurement: it opens the database at <path> (mode open or recover), or
// opens it and imports <document> (mode import), and exits.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/data_dir.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "bench/counting_file_system.h"
#include "core/db/database.h"
#include "core/db/export.h"
#include "core/io/file.h"
#include "core/util/json.h"
#include "core/db/snapshot.h"
#include "core/testing/database_fixture.h"

extern char** environ;

namespace qv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kDbName = "bench";  // the page file is bench.qv

// ---- configuration -----------------------------------------------------------

struct Config {
  fs::path dir;
  std::vector<int> sizes;
  int import_records = 1000;
  std::string results;
  double min_time = 0.5;
  bool profile = false;
};

Config& config() {
  static Config config;
  return config;
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qv_bench: %s\n", what.c_str());
  std::exit(2);
}

template <typename T>
T must(Result<T> result, const char* what) {
  if (!result.ok()) die(std::string(what) + ": " + result.error().message());
  return std::move(result).value();
}

void must(Result<void> result, const char* what) {
  if (!result.ok()) die(std::string(what) + ": " + result.error().message());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- content -----------------------------------------------------------------

// splitmix64: the same notes on every run.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  bool chance(int percent) { return next() % 100 < uint64_t(percent); }
};

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    const char* syllables[] = {"ka", "lo", "mi", "re", "su", "ta", "ve", "no", "pi", "da",
                               "ge", "hu", "jo", "ba", "ne", "si", "tu", "wa", "ze", "fo"};
    std::vector<std::string> out;
    Random random{7};
    while (out.size() < 600) {
      std::string word;
      const int parts = 2 + int(random.next() % 3);
      for (int i = 0; i < parts; ++i) word += syllables[random.next() % 20];
      out.push_back(word);
    }
    return out;
  }();
  return words;
}

// Three terms that each appear in about 30% of the notes; a search for one
// of them finds about 30%, a search for all three about 3%.
constexpr std::string_view kOneTermQuery = "river";
constexpr std::string_view kThreeTermQuery = "river stone cloud";

std::string note_text(uint64_t seed) {
  Random random{seed * 7919 + 13};
  std::string text;
  if (random.chance(30)) text += "river ";
  if (random.chance(30)) text += "stone ";
  if (random.chance(30)) text += "cloud ";
  const auto& words = vocabulary();
  while (text.size() < 500) {
    text += words[random.next() % words.size()];
    text += random.chance(12) ? ". " : " ";
  }
  return text;
}

Bytes to_payload(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The export document of a fixture of `notes` notes: ids 1..notes, then
// max(4, notes / 50) snapshots, two versions each of the first notes.
std::string fixture_document(int notes) {
  const int64_t now = now_millis();
  std::vector<Record> records;
  for (int i = 1; i <= notes; ++i) {
    records.push_back(Record{uint64_t(i), "notes", 1, now, now, false, to_payload(note_text(i))});
  }
  const int snapshots = std::max(4, notes / 50);
  uint64_t id = uint64_t(notes) + 1;
  for (int s = 0; s < snapshots; ++s) {
    const uint64_t of = uint64_t(s / 2 + 1);
    const uint32_t version = uint32_t(s % 2 + 1);
    const std::string old_text = note_text(1000000 + uint64_t(s));
    records.push_back(Record{id++, std::string(VERSIONS_COLLECTION), 1, now, now, false,
                             to_payload(snapshot_text(now, "notes", to_payload(old_text), of,
                                                      version))});
  }
  return must(export_to_json(build_export(std::move(records), now / 1000)), "export document");
}

// A document of `count` notes with ids 1..count.
std::string import_document(int count) {
  const int64_t now = now_millis();
  std::vector<Record> records;
  for (int i = 1; i <= count; ++i) {
    records.push_back(
        Record{uint64_t(i), "notes", 1, now, now, false, to_payload(note_text(500000 + i))});
  }
  return must(export_to_json(build_export(std::move(records), now / 1000)), "import document");
}

// ---- files -------------------------------------------------------------------

fs::path fixture_dir(int notes) { return config().dir / "fixtures" / std::to_string(notes); }
std::string page_file(const fs::path& dir) { return (dir / (std::string(kDbName) + ".qv")).string(); }

// Builds the fixture once per run: create (one derivation), one import, one
// checkpoint. Far quicker than one put per record, each with its checkpoint.
void ensure_fixture(int notes) {
  const fs::path dir = fixture_dir(notes);
  if (fs::exists(dir / "ready")) return;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const Clock::time_point start = Clock::now();
  if (config().profile) qv::testing::create_cheap_database(FileSystem::posix(), page_file(dir));
  {
    auto db = must(Database::open(page_file(dir), as_bytes(kPassphrase)), "create fixture");
    must(db->import_json(fixture_document(notes)), "fill fixture");
    must(db->checkpoint(), "checkpoint fixture");
  }
  std::ofstream(dir / "ready") << "ok\n";
  std::fprintf(stderr, "qv_bench: fixture of %d notes built in %.1f s\n", notes,
               seconds_since(start));
}

// A fresh working copy of the fixture's files under work/<name>; gives the
// page file's path. The copy lands in the page cache, as a database in use.
std::string fresh_copy(int notes, const std::string& name) {
  ensure_fixture(notes);
  const fs::path dir = config().dir / "work" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(fixture_dir(notes))) {
    if (entry.path().filename() == "ready") continue;
    fs::copy_file(entry.path(), dir / entry.path().filename());
  }
  return page_file(dir);
}

// ---- floors ------------------------------------------------------------------

struct Floors {
  double truncate = 0;       // seconds
  double append_48 = 0;
  double append_16k = 0;
  double page_1 = 0;
  double page_16 = 0;
  double fstat = 0;          // the system calls an uncached read makes besides
  double pread_8k = 0;       // its flush: file length, page read, 48-byte append
  double pwrite_48 = 0;
  double argon2_p4 = 0;      // compute only, memory already mapped
  double argon2_p1 = 0;
};

Floors& floors() {
  static Floors floors;
  return floors;
}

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

double mean_of(std::vector<double> samples) {
  // The slowest 2% are dropped: a stray stall of the shared disk says nothing
  // about the least an operation needs.
  std::sort(samples.begin(), samples.end());
  samples.resize(std::max<size_t>(1, samples.size() * 98 / 100));
  return std::accumulate(samples.begin(), samples.end(), 0.0) / double(samples.size());
}

double time_appends(const fs::path& path, size_t bytes, int count) {
  Fd file(path);
  const Bytes data(bytes, 0x5A);
  off_t end = 0;
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    file.write_at(data, end);
    file.sync();
    samples.push_back(seconds_since(start));
    end += off_t(bytes);
  }
  return mean_of(samples);
}

double time_page_writes(const fs::path& path, int pages_per_flush, int count) {
  constexpr int kPages = 256;
  Fd file(path);
  file.write_at(Bytes(size_t(kPages) * 8192, 0), 0);
  file.sync();
  const Bytes page(8192, 0xA5);
  Random random{99};
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    for (int p = 0; p < pages_per_flush; ++p) {
      file.write_at(page, off_t(random.next() % kPages) * 8192);
    }
    file.sync();
    samples.push_back(seconds_since(start));
  }
  return mean_of(samples);
}

double time_truncates(const fs::path& path, int count) {
  Fd file(path);
  const Bytes data(16496, 0x11);
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    file.write_at(data, 0);
    file.sync();
    const Clock::time_point start = Clock::now();
    if (::ftruncate(file.fd, 0) != 0) die("ftruncate");
    file.sync();
    samples.push_back(seconds_since(start));
  }
  return mean_of(samples);
}

// Argon2id as the engine runs it, but on memory that is mapped and touched
// before the clock starts: the compute-only time of one derivation.
double time_argon2_compute(uint32_t lanes, int count) {
  constexpr size_t kBytes = size_t{65536} * 1024;
  static uint8_t* memory = [] {
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED) die("mmap");
    std::memset(mapped, 1, kBytes);
    return static_cast<uint8_t*>(mapped);
  }();
  const auto allocate = [](uint8_t** out, size_t bytes) -> int {
    if (bytes > kBytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *out = memory;
    return ARGON2_OK;
  };
  const auto release = [](uint8_t*, size_t) {};
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    uint8_t out[32];
    uint8_t salt[32] = {1, 2, 3};
    std::string password(kPassphrase);
    argon2_context context{};
    context.out = out;
    context.outlen = 32;
    context.pwd = reinterpret_cast<uint8_t*>(password.data());
    context.pwdlen = uint32_t(password.size());
    context.salt = salt;
    context.saltlen = 32;
    context.t_cost = 3;
    context.m_cost = 65536;
    context.lanes = lanes;
    context.threads = 1;
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = allocate;
    context.free_cbk = release;
    context.flags = ARGON2_DEFAULT_FLAGS;
    const Clock::time_point start = Clock::now();
    if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) die("argon2");
    samples.push_back(seconds_since(start));
  }
  return *std::min_element(samples.begin(), samples.end());
}

// The mean time of `call`, run `count` times.
template <typename Call>
double time_calls(int count, Call call) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) call(i);
  return seconds_since(start) / count;
}

void measure_syscalls(const fs::path& dir, Floors& f) {
  Fd file(dir / "calls");
  file.write_at(Bytes(size_t{256} * 8192, 1), 0);
  Bytes page(8192);
  const Bytes record(48, 2);
  struct stat info {};
  f.fstat = time_calls(20000, [&](int) {
    if (::fstat(file.fd, &info) != 0) die("fstat");
  });
  f.pread_8k = time_calls(20000, [&](int i) {
    if (::pread(file.fd, page.data(), page.size(), off_t(i % 256) * 8192) != 8192) die("pread");
  });
  off_t end = off_t{256} * 8192;
  f.pwrite_48 = time_calls(20000, [&](int) {
    if (::pwrite(file.fd, record.data(), record.size(), end) != 48) die("pwrite");
    end += 48;
  });
}

void measure_floors(bool quick) {
  const fs::path dir = config().dir / "floors";
  fs::create_directories(dir);
  Floors& f = floors();
  const int n = quick ? 10 : 1;
  f.append_48 = time_appends(dir / "append", 48, 300 / n);
  f.append_16k = time_appends(dir / "append", 16496, 100 / n);
  f.page_1 = time_page_writes(dir / "pages", 1, 200 / n);
  f.page_16 = time_page_writes(dir / "pages", 16, 50 / n);
  f.truncate = time_truncates(dir / "truncate", 100 / n);
  measure_syscalls(dir, f);
  f.argon2_p4 = time_argon2_compute(4, quick ? 1 : 5);
  f.argon2_p1 = time_argon2_compute(1, quick ? 1 : 3);
  fs::remove_all(dir);
}

// ---- measuring one case --------------------------------------------------------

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

using IterationCount = benchmark::IterationCount;

// Replays flushes on bare files and times them: the floor of an operation.
class FloorProbe {
 public:
  FloorProbe()
      : dir_(config().dir / "probe"),
        log_((fs::create_directories(dir_), dir_ / "log")),
        pages_(dir_ / "pages"),
        directory_{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)} {
    if (directory_.fd < 0) die("cannot open " + dir_.string());
    pages_.write_at(Bytes(size_t(kPages) * 8192, 0), 0);
    pages_.sync();
  }

  // The floor of one flush: the same flush on the probe's files.
  [[nodiscard]] double replay_one(const FlushEvent& event) {
    double total = 0;
    switch (event.kind) {
      case FlushKind::LogAppend: {
        if (buffer_.size() < event.bytes) buffer_.resize(event.bytes, 0x3C);
        const Clock::time_point start = Clock::now();
        if (event.bytes > 0) {
          if (::pwrite(log_.fd, buffer_.data(), event.bytes, log_end_) != ssize_t(event.bytes)) {
            die("probe pwrite");
          }
        }
        log_.sync();
        total += seconds_since(start);
        log_end_ += off_t(event.bytes);
        break;
      }
      case FlushKind::LogTruncate: {
        const Clock::time_point start = Clock::now();
        if (::ftruncate(log_.fd, 0) != 0) die("probe ftruncate");
        log_.sync();
        total += seconds_since(start);
        log_end_ = 0;
        break;
      }
      case FlushKind::Directory: {
        const Clock::time_point start = Clock::now();
        if (::fsync(directory_.fd) != 0) die("probe fsync of a directory");
        total += seconds_since(start);
        break;
      }
      case FlushKind::PageWrite: {
        const uint64_t pages = std::max<uint64_t>(1, (event.bytes + 8191) / 8192);
        const uint64_t new_pages = std::min(pages, (event.extended_bytes + 8191) / 8192);
        static const Bytes page(8192, 0x5A);
        // A checkpoint that wrote past the end of the page file (a new
        // record's page) also made the file longer: so does the replay.
        const Clock::time_point start = Clock::now();
        for (uint64_t p = 0; p < pages; ++p) {
          if (p < new_pages) {
            pages_.write_at(page, pages_end_);
            pages_end_ += 8192;
          } else {
            pages_.write_at(page, off_t(random_.next() % kPages) * 8192);
          }
        }
        pages_.sync();
        total += seconds_since(start);
        break;
      }
    }
    // Like the engine's log, the probe's is emptied past 4 MiB (untimed);
    // the page file is cut back to its fixed part past 64 MiB.
    if (log_end_ > off_t{4} << 20) {
      if (::ftruncate(log_.fd, 0) != 0) die("probe ftruncate");
      log_end_ = 0;
    }
    if (pages_end_ > off_t{64} << 20) {
      if (::ftruncate(pages_.fd, off_t{kPages} * 8192) != 0) die("probe ftruncate");
      pages_end_ = off_t{kPages} * 8192;
    }
    return total;
  }

  // The floor of a whole operation's flushes, replayed after it, and of its
  // derivations.
  [[nodiscard]] FloorTime replay(const std::vector<FlushEvent>& events, Derivations derive) {
    FloorTime floor;
    for (const FlushEvent& event : events) floor.flushes += replay_one(event);
    floor.derivations = derivations(derive);
    return floor;
  }

  [[nodiscard]] static double derivations(Derivations derive) {
    double total = 0;
    for (int i = 0; i < derive.database; ++i) total += time_argon2_compute(4, 1);
    for (int i = 0; i < derive.export_key; ++i) total += time_argon2_compute(1, 1);
    return total;
  }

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

FloorProbe& probe() {
  static FloorProbe probe;
  return probe;
}

// Runs `op` once per iteration with the clock around it alone; `prepare`
// runs before it, untimed and uncounted. Reports per operation: flushes,
// log bytes, floor (flushes and derivations) and time / floor.
void measure(benchmark::State& state, CountingFileSystem& disk, Derivations derive,
             const std::function<void()>& op,
             const std::function<void()>& prepare = nullptr,
             const DiskCounters* counted_elsewhere = nullptr) {
  DiskCounters total;
  double elapsed_total = 0;
  FloorTime floor_total;
  // With fsync skipped (the *_cpu cases) there is no disk floor to compare with.
  const bool with_floor = !disk.skip_sync && !config().profile;
  // Each flush of the operation is followed at once by its floor flush on
  // the probe's files, and the time of that is taken out of the
  // operation's: both meet the same load on a shared disk.
  const bool paired = with_floor && counted_elsewhere == nullptr;
  if (paired) disk.on_flush = [](const FlushEvent& event) { return probe().replay_one(event); };
  for (auto _ : state) {
    if (prepare) prepare();
    disk.counters = {};
    const Clock::time_point start = Clock::now();
    op();
    const double elapsed = seconds_since(start) - disk.counters.hook_seconds;
    state.SetIterationTime(elapsed);
    elapsed_total += elapsed;
    const DiskCounters& c = counted_elsewhere ? *counted_elsewhere : disk.counters;
    total.log_flushes += c.log_flushes;
    total.log_truncate_flushes += c.log_truncate_flushes;
    total.page_flushes += c.page_flushes;
    total.directory_flushes += c.directory_flushes;
    total.log_bytes += c.log_bytes;
    total.page_bytes += c.page_bytes;
    if (paired) {
      floor_total += FloorTime{disk.counters.hook_floor, FloorProbe::derivations(derive)};
    } else if (with_floor) {
      floor_total += probe().replay(c.events, derive);
    }
  }
  disk.on_flush = nullptr;
  const double iterations = double(state.iterations());
  const double floor = floor_total.total() / iterations;
  state.counters["flushes"] = double(total.flushes()) / iterations;
  state.counters["log_bytes"] = double(total.log_bytes) / iterations;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["ratio"] = floor > 0 ? (elapsed_total / iterations) / floor : 0;

  // The same operation as often again with fsync skipped: what it costs
  // beside its flushes, free of the disk's varying load. Charged the flush
  // floor instead of its flushes, it gives the ratio the operation has when
  // every flush takes exactly its floor.
  if (with_floor && floor > 0 && counted_elsewhere == nullptr) {
    disk.skip_sync = true;
    double cpu_total = 0;
    for (IterationCount i = 0; i < state.iterations(); ++i) {
      if (prepare) prepare();
      const Clock::time_point start = Clock::now();
      op();
      cpu_total += seconds_since(start);
    }
    disk.skip_sync = false;
    const double cpu = cpu_total / iterations;
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["ratio_cpu"] = (floor_total.flushes / iterations + cpu) / floor;
  }
}

// A working copy of the fixture, open through a counting file system.
struct OpenCopy {
  CountingFileSystem disk;
  std::string path;
  std::unique_ptr<Database> db;

  OpenCopy(int notes, const std::string& name) : path(fresh_copy(notes, name)) {
      db = must(Database::open(disk, path, as_bytes(kPassphrase)), "open copy");
  }
  // The state every change command leaves: record cache empty, log empty.
  void settle() { must(db->checkpoint(), "checkpoint"); }
};

// One open copy per size for the cases that read and leave the database as
// they found it: every open of a copy reads every record (one log flush
// each), so sharing it keeps the run short at 10,000 notes.
OpenCopy& shared_copy(int notes) {
  static std::unique_ptr<OpenCopy> copy;
  static int of = -1;
  if (of != notes) {
    copy.reset();
    copy = std::make_unique<OpenCopy>(notes, "shared");
    of = notes;
  }
  copy->settle();
  copy->disk.skip_sync = false;
  return *copy;
}

uint64_t ids_of(int notes) { return uint64_t(notes) + uint64_t(std::max(4, notes / 50)); }

// A note that has snapshots in every fixture (versions 1 and 2).
constexpr uint64_t kNoteWithVersions = 1;
// A note without snapshots of its own.
uint64_t plain_note(int notes) { return uint64_t(notes) / 2 + 3; }

// ---- engine cases ----------------------------------------------------------------

void bm_open(benchmark::State& state, int notes) {
  CountingFileSystem disk;
  const std::string path = fresh_copy(notes, "open");
  // One open first, so that every timed open finds the log as the previous
  // open left it (the begin and abort records of its reads).
  { auto db = must(Database::open(disk, path, as_bytes(kPassphrase)), "open"); }
  measure(state, disk, {1, 0}, [&] {
    auto db = must(Database::open(disk, path, as_bytes(kPassphrase)), "open");
    benchmark::DoNotOptimize(db.get());
  });
}

void bm_open_empty(benchmark::State& state) {
  CountingFileSystem disk;
  const fs::path dir = config().dir / "work" / "open_empty";
  fs::remove_all(dir);
  fs::create_directories(dir);
  { auto db = must(Database::open(disk, page_file(dir), as_bytes(kPassphrase)), "create"); }
  { auto db = must(Database::open(disk, page_file(dir), as_bytes(kPassphrase)), "open"); }
  measure(state, disk, {1, 0}, [&] {
    auto db = must(Database::open(disk, page_file(dir), as_bytes(kPassphrase)), "open");
    benchmark::DoNotOptimize(db.get());
  });
}

void bm_create(benchmark::State& state) {
  CountingFileSystem disk;
  const fs::path dir = config().dir / "work" / "create";
  measure(
      state, disk, {1, 0},
      [&] {
        auto db = must(Database::open(disk, page_file(dir), as_bytes(kPassphrase)), "create");
        benchmark::DoNotOptimize(db.get());
      },
      [&] {
        fs::remove_all(dir);
        fs::create_directories(dir);
      });
}

void bm_put(benchmark::State& state, int notes) {
  OpenCopy copy(notes, "put");
  copy.settle();
  const Bytes payload = to_payload(note_text(777));
  measure(state, copy.disk, {}, [&] {
    benchmark::DoNotOptimize(must(copy.db->put("notes", payload), "put"));
    copy.settle();
  });
}

void bm_get_cached(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  // Rewriting a note with its own payload puts it in the record cache and
  // leaves the database's content as it was.
  const uint64_t id = plain_note(notes);
  const Bytes payload = must(copy.db->get(id), "get").payload;
  must(copy.db->update(id, payload), "update");
  measure(state, copy.disk, {}, [&] { benchmark::DoNotOptimize(must(copy.db->get(id), "get")); });
  copy.settle();
}

void bm_get_uncached(benchmark::State& state, int notes, bool skip_sync) {
  OpenCopy& copy = shared_copy(notes);
  copy.disk.skip_sync = skip_sync;
  const uint64_t id = plain_note(notes);
  measure(state, copy.disk, {}, [&] { benchmark::DoNotOptimize(must(copy.db->get(id), "get")); });
}

void bm_list(benchmark::State& state, int notes, bool skip_sync) {
  OpenCopy& copy = shared_copy(notes);
  copy.disk.skip_sync = skip_sync;
  measure(state, copy.disk, {}, [&] {
    const auto ids = must(copy.db->list_ids("notes"), "list");
    if (ids.size() != size_t(notes)) die("list found a wrong number of notes");
  });
}

// The index rebuild that ends every open, alone and without fsync: what an
// open costs beside its derivation and its flushes.
void bm_rebuild_cpu(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  copy.disk.skip_sync = true;
  measure(state, copy.disk, {}, [&] { must(copy.db->rebuild_index(), "rebuild"); });
  copy.disk.skip_sync = false;
}

void bm_search(benchmark::State& state, int notes, std::string_view query) {
  OpenCopy& copy = shared_copy(notes);
  size_t found = 0;
  measure(state, copy.disk, {}, [&] { found = must(copy.db->search(query), "search").size(); });
  state.counters["found"] = double(found);
}

void bm_update(benchmark::State& state, int notes, bool changed) {
  OpenCopy copy(notes, "update");
  copy.settle();
  const uint64_t id = plain_note(notes);
  const Bytes a = to_payload(note_text(881));
  const Bytes b = to_payload(note_text(882));
  bool flip = false;
  if (!changed) must(copy.db->update(id, a), "update"), copy.settle();
  measure(state, copy.disk, {}, [&] {
    flip = !flip;
    must(copy.db->update(id, changed && flip ? b : a), "update");
    copy.settle();
  });
}

void bm_history(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  measure(state, copy.disk, {}, [&] {
    if (must(copy.db->history(kNoteWithVersions), "history").size() < 2) die("history too short");
  });
}

void bm_restore(benchmark::State& state, int notes) {
  OpenCopy copy(notes, "restore");
  copy.settle();
  uint32_t version = 2;
  measure(state, copy.disk, {}, [&] {
    version = version == 1 ? 2 : 1;  // always a change of payload
    must(copy.db->restore(kNoteWithVersions, version), "restore");
    copy.settle();
  });
}

void bm_delete(benchmark::State& state, int notes) {
  OpenCopy copy(notes, "delete");
  copy.settle();
  uint64_t id = 0;
  const Bytes payload = to_payload(note_text(779));
  measure(
      state, copy.disk, {},
      [&] {
        must(copy.db->delete_record(id), "delete");
        copy.settle();
      },
      [&] {  // a note of its own for each delete, committed and checkpointed
        id = must(copy.db->put("notes", payload), "put");
        copy.settle();
      });
}

void bm_export_json(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  measure(state, copy.disk, {}, [&] {
    benchmark::DoNotOptimize(must(copy.db->export_json(), "export_json").size());
  });
}

void bm_export_encrypted(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  measure(state, copy.disk, {0, 1}, [&] {
    benchmark::DoNotOptimize(
        must(copy.db->export_encrypted(as_bytes(kPassphrase)), "export_encrypted").size());
  });
}

void bm_import(benchmark::State& state, int notes) {
  OpenCopy copy(notes, "import");
  copy.settle();
  const std::string document = import_document(config().import_records);
  // Once untimed: from then on every import replaces the same ids.
  must(copy.db->import_json(document), "import");
  copy.settle();
  measure(state, copy.disk, {}, [&] {
    must(copy.db->import_json(document), "import");
    copy.settle();
  });
}

// ---- command cases (through dispatch_command) -------------------------------------

struct Commands {
  std::string path;
  app::FixedAppHandle handle;
  app::AppState state;
  app::CommandContext context{state, handle};
  CountingFileSystem disk;

  Commands(int notes, const std::string& name)
      : path(fresh_copy(notes, name)),
        handle(app::FixedAppHandle::directory(fs::path(path).parent_path().string())) {
    }
  // Puts a database opened through the counting file system into the state,
  // as open_db would.
  void open_counted() {
    auto db = must(Database::open(disk, path, as_bytes(kPassphrase)), "open");
    must(db->checkpoint(), "checkpoint");
    auto guard = state.db.lock();
    **guard = std::move(db);
  }
  void call(std::string_view name, const std::string& args) {
    auto parsed = parse_json(args);
    if (parsed.index() != 0) die("bad arguments");
    auto answer = app::dispatch_command(name, std::get<0>(parsed), context);
    if (!answer || !answer->ok()) die(std::string(name) + " failed: " + (answer ? answer->error() : "?"));
    benchmark::DoNotOptimize(answer->to_json().size());
  }
};

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void bm_cmd_list(benchmark::State& state, int notes) {
  // The shared copy's database, lent to the command layer's state.
  OpenCopy& copy = shared_copy(notes);
  app::FixedAppHandle handle = app::FixedAppHandle::directory(fs::path(copy.path).parent_path());
  app::AppState app_state;
  app::CommandContext context{app_state, handle};
  **app_state.db.lock() = std::move(copy.db);
  measure(state, copy.disk, {}, [&] {
    auto parsed = parse_json(R"({"collection":"notes"})");
    auto answer = app::dispatch_command("list", std::get<0>(parsed), context);
    if (!answer || !answer->ok()) die("list failed");
    benchmark::DoNotOptimize(answer->to_json().size());
  });
  copy.db = std::move(**app_state.db.lock());
}

void bm_cmd_update(benchmark::State& state, int notes) {
  Commands commands(notes, "cmd_update");
  commands.open_counted();
  const std::string id = std::to_string(plain_note(notes));
  const std::string a = R"({"id":)" + id + R"(,"payload":)" + json_text(note_text(991)) + "}";
  const std::string b = R"({"id":)" + id + R"(,"payload":)" + json_text(note_text(992)) + "}";
  bool flip = false;
  measure(state, commands.disk, {}, [&] {
    flip = !flip;
    commands.call("update", flip ? a : b);
  });
}

void bm_cmd_open_db(benchmark::State& state, int notes) {
  Commands commands(notes, "cmd_open_db");
  const std::string args =
      R"({"name":")" + std::string(kDbName) + R"(","passphrase":)" + json_text(kPassphrase) + "}";
  // open_db opens through the real file system, which counts nothing; the
  // engine open it runs does the same work as this counted one, on a log in
  // the same state, so its counters stand for it.
  { auto db = must(Database::open(commands.disk, commands.path, as_bytes(kPassphrase)), "open"); }
  commands.disk.counters = {};
  { auto db = must(Database::open(commands.disk, commands.path, as_bytes(kPassphrase)), "open"); }
  const DiskCounters per_open = commands.disk.counters;
  measure(state, commands.disk, {1, 0}, [&] { commands.call("open_db", args); }, nullptr,
          &per_open);
  commands.call("close_db", "{}");
}

// ---- SQLite reference ----------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
  }
  ~Sqlite() { sqlite3_close(db); }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      die(std::string("sqlite: ") + (error ? error : "?"));
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) die("sqlite prepare");
    return statement;
  }
  static void step_done(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) die("sqlite step");
    sqlite3_reset(statement);
  }
};

std::string sqlite_fixture(int notes) {
  const fs::path dir = config().dir / "work" / "sqlite";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "notes.sqlite").string();
  Sqlite s(path);
  s.exec(
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, collection TEXT NOT NULL, created_at INTEGER, "
      "updated_at INTEGER, deleted INTEGER, payload BLOB);"
      "CREATE INDEX notes_collection ON notes(collection);"
      "CREATE TABLE versions(note_id INTEGER, version INTEGER, created_at INTEGER, "
      "collection TEXT, payload BLOB, PRIMARY KEY(note_id, version));");
  s.exec("BEGIN");
  sqlite3_stmt* insert = s.prepare("INSERT INTO notes VALUES(?, 'notes', 0, 0, 0, ?)");
  for (int i = 1; i <= notes; ++i) {
    const std::string text = note_text(uint64_t(i));
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_blob(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
    Sqlite::step_done(insert);
  }
  sqlite3_finalize(insert);
  s.exec("COMMIT");
  s.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

void bm_sqlite(benchmark::State& state, int notes, std::string_view what) {
  const std::string path = sqlite_fixture(notes);
  Sqlite s(path);
  CountingFileSystem none;  // SQLite's flushes are not counted
  const std::string text = note_text(4242);
  const std::string other = note_text(4243);
  const int64_t id = int64_t(plain_note(notes));
  if (what == "put") {
    sqlite3_stmt* insert = s.prepare(
        "INSERT INTO notes(collection, created_at, updated_at, deleted, payload) "
        "VALUES('notes', 0, 0, 0, ?)");
    measure(state, none, {}, [&] {
      sqlite3_bind_blob(insert, 1, text.data(), int(text.size()), SQLITE_STATIC);
      Sqlite::step_done(insert);
    });
    sqlite3_finalize(insert);
  } else if (what == "get") {
    sqlite3_stmt* select = s.prepare("SELECT collection, payload FROM notes WHERE id = ?");
    measure(state, none, {}, [&] {
      sqlite3_bind_int64(select, 1, id);
      if (sqlite3_step(select) != SQLITE_ROW) die("sqlite get");
      benchmark::DoNotOptimize(sqlite3_column_bytes(select, 1));
      sqlite3_reset(select);
    });
    sqlite3_finalize(select);
  } else if (what == "list") {
    sqlite3_stmt* select = s.prepare("SELECT id FROM notes WHERE collection = 'notes' ORDER BY id");
    measure(state, none, {}, [&] {
      size_t rows = 0;
      while (sqlite3_step(select) == SQLITE_ROW) ++rows;
      sqlite3_reset(select);
      if (rows < size_t(notes)) die("sqlite list");
    });
    sqlite3_finalize(select);
  } else {  // update, keeping the old text in versions
    sqlite3_stmt* keep = s.prepare(
        "INSERT INTO versions SELECT id, "
        "(SELECT COALESCE(MAX(version), 0) + 1 FROM versions WHERE note_id = ?1), "
        "updated_at, collection, payload FROM notes WHERE id = ?1");
    sqlite3_stmt* change = s.prepare("UPDATE notes SET payload = ?2, updated_at = 1 WHERE id = ?1");
    bool flip = false;
    measure(state, none, {}, [&] {
      flip = !flip;
      const std::string& payload = flip ? other : text;
      s.exec("BEGIN IMMEDIATE");
      sqlite3_bind_int64(keep, 1, id);
      Sqlite::step_done(keep);
      sqlite3_bind_int64(change, 1, id);
      sqlite3_bind_blob(change, 2, payload.data(), int(payload.size()), SQLITE_STATIC);
      Sqlite::step_done(change);
      s.exec("COMMIT");
    });
    sqlite3_finalize(keep);
    sqlite3_finalize(change);
  }
}

// ---- registration ------------------------------------------------------------------

void register_cases() {
  const auto add = [](const std::string& name, auto fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(config().min_time);
  };
  add("create", [](benchmark::State& s) { bm_create(s); });
  add("open_empty", [](benchmark::State& s) { bm_open_empty(s); });
  for (const int n : config().sizes) {
    const std::string at = "/" + std::to_string(n);
    add("open" + at, [n](benchmark::State& s) { bm_open(s, n); });
    // These share one open copy (shared_copy) and leave it as they found it.
    add("get_cached" + at, [n](benchmark::State& s) { bm_get_cached(s, n); })
        ->Unit(benchmark::kMicrosecond);
    add("get_uncached" + at, [n](benchmark::State& s) { bm_get_uncached(s, n, false); });
    add("get_uncached_cpu" + at, [n](benchmark::State& s) { bm_get_uncached(s, n, true); })
        ->Unit(benchmark::kMicrosecond);
    add("list" + at, [n](benchmark::State& s) { bm_list(s, n, false); });
    add("list_cpu" + at, [n](benchmark::State& s) { bm_list(s, n, true); });
    add("rebuild_index_cpu" + at, [n](benchmark::State& s) { bm_rebuild_cpu(s, n); });
    add("cmd_list" + at, [n](benchmark::State& s) { bm_cmd_list(s, n); });
    add("search_1_term" + at, [n](benchmark::State& s) { bm_search(s, n, kOneTermQuery); });
    add("search_3_terms" + at, [n](benchmark::State& s) { bm_search(s, n, kThreeTermQuery); });
    add("history" + at, [n](benchmark::State& s) { bm_history(s, n); });
    add("export_json" + at, [n](benchmark::State& s) { bm_export_json(s, n); });
    add("export_encrypted" + at, [n](benchmark::State& s) { bm_export_encrypted(s, n); });
    // These change the database, each on a copy of its own.
    add("put" + at, [n](benchmark::State& s) { bm_put(s, n); });
    add("update_same" + at, [n](benchmark::State& s) { bm_update(s, n, false); });
    add("update_changed" + at, [n](benchmark::State& s) { bm_update(s, n, true); });
    add("restore" + at, [n](benchmark::State& s) { bm_restore(s, n); });
    add("delete" + at, [n](benchmark::State& s) { bm_delete(s, n); });
    add("import_json" + at, [n](benchmark::State& s) { bm_import(s, n); });
    add("cmd_update" + at, [n](benchmark::State& s) { bm_cmd_update(s, n); });
    add("cmd_open_db" + at, [n](benchmark::State& s) { bm_cmd_open_db(s, n); });
    for (const char* what : {"put", "get", "list", "update"}) {
      add(std::string("sqlite_") + what + at,
          [n, what](benchmark::State& s) { bm_sqlite(s, n, what); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// ---- peak resident memory (child processes) ----------------------------------------

int rss_child(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[2];
  const std::string path = argv[3];
  const Clock::time_point start = Clock::now();
  auto db = must(Database::open(path, as_bytes(kPassphrase)), "open");
  if (mode == "import") {
    if (argc < 5) return 2;
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    must(db->import_json(text.str()), "import");
    must(db->checkpoint(), "checkpoint");
  }
  const double seconds = seconds_since(start);
  // The high-water mark of this process image alone: the parent's rusage of
  // a spawned child also counts the memory it had before exec.
  std::ifstream status("/proc/self/status");
  long peak_kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stol(line.substr(6));
  }
  std::printf("%.6f %ld\n", seconds, peak_kib);
  return 0;
}

struct ChildRun {
  double seconds = 0;
  double peak_mib = 0;
};

ChildRun run_child(const std::vector<std::string>& args) {
  const fs::path out = config().dir / "work" / "child.out";
  std::vector<char*> argv;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    die("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("memory measurement child failed");
  }
  ChildRun run;
  long peak_kib = 0;
  std::ifstream(out) >> run.seconds >> peak_kib;
  run.peak_mib = double(peak_kib) / 1024.0;
  return run;
}

struct MemoryRow {
  std::string what;
  ChildRun run;
};

std::vector<MemoryRow> measure_memory() {
  std::vector<MemoryRow> rows;
  for (const int n : config().sizes) {
    const std::string path = fresh_copy(n, "rss");
    rows.push_back({"open, " + std::to_string(n) + " notes", run_child({"--rss", "open", path})});
  }
  const int n = config().sizes.size() > 1 ? config().sizes[1] : config().sizes[0];
  const fs::path document = config().dir / "work" / "import.json";
  std::ofstream(document, std::ios::binary) << import_document(config().import_records);
  {
    const std::string path = fresh_copy(n, "rss");
    rows.push_back({"open + import_json of " + std::to_string(config().import_records) +
                        " records + checkpoint, " + std::to_string(n) + " notes",
                    run_child({"--rss", "import", path, document.string()})});
  }
  {
    // A large log, as a crash leaves it: an import into an empty database,
    // committed and never checkpointed. (An import into a database with other
    // records is checkpointed at once: the index rebuild after it reads them
    // through transactions, and the first one finds the log over 4 MiB.)
    const int records = config().sizes.back();
    const fs::path dir = config().dir / "work" / "rss-recover";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = page_file(dir);
    {
      auto db = must(Database::open(path, as_bytes(kPassphrase)), "create");
      must(db->import_json(import_document(records)), "import");
    }
    const auto log_mib = double(fs::file_size(path + "-wal")) / (1024 * 1024);
    char label[160];
    std::snprintf(label, sizeof label, "open with recovery of a %.0f MiB log (%d records)",
                  log_mib, records);
    rows.push_back({label, run_child({"--rss", "recover", path})});
  }
  return rows;
}

// ---- the report ------------------------------------------------------------------

struct Row {
  std::string name;
  double time_ms = 0;
  std::map<std::string, double> counters;
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Row row;
      row.name = run.benchmark_name();
      if (const auto slash = row.name.find("/min_time"); slash != std::string::npos) {
        row.name.erase(slash);
      }
      row.time_ms = run.real_accumulated_time / double(run.iterations) * 1e3;
      for (const auto& [key, counter] : run.counters) row.counters[key] = counter.value;
      rows.push_back(row);
    }
  }
  std::vector<Row> rows;
};

std::string file_system_of(const fs::path& dir) {
  const std::string where = fs::canonical(dir).string();
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, rest, best_type = "?", best_device;
  size_t best = 0;
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
    const bool under = where == point || point == "/" ||
                       (where.rfind(point, 0) == 0 && where.size() > point.size() &&
                        where[point.size()] == '/');
    if (under && point.size() >= best) {
      best = point.size();
      best_type = type;
      best_device = device + " at " + point;
    }
  }
  return best_type + " (" + best_device + ")";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

const std::string& load_at_start() {
  static const std::string load = load_average();
  return load;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string time_text(double ms) {
  if (ms < 0.1) return fixed(ms * 1000, 1) + " µs";
  if (ms < 10) return fixed(ms, 2) + " ms";
  return fixed(ms, 0) + " ms";
}

void write_report(const std::vector<Row>& rows, const std::vector<MemoryRow>& memory,
                  double run_seconds) {
  std::ofstream out(config().results);
  struct utsname machine {};
  ::uname(&machine);
  const Floors& f = floors();
  out << "# Benchmark results\n\n"
      << "Written by `bench/run` (Release build of `bench/qv_bench`, Google Benchmark). "
      << "Do not edit by hand: run `bench/run` again.\n\n"
      << "- Machine: " << std::thread::hardware_concurrency() << " cores, " << machine.sysname
      << " " << machine.release << " " << machine.machine << "\n"
      << "- Database files: `" << config().dir.string() << "` on " << file_system_of(config().dir)
      << "\n"
      << "- Fixtures: N notes of about 500 bytes in \"notes\" plus max(4, N/50) version "
      << "snapshots in \"_versions\"; a full scan reads N + max(4, N/50) ids. Real key "
      << "derivation costs (Argon2id 64 MiB, 3 passes, 4 lanes).\n"
      << "- Whole run: " << fixed(run_seconds / 60, 1) << " min; load average at the start "
      << load_at_start() << ", at the end " << load_average() << " (other work shares the "
      << "machine and its disk)\n\n"
      << "## Floors measured in this run, on the same file system\n\n"
      << "| what | time |\n|---|---|\n"
      << "| append 48 bytes + fsync | " << fixed(f.append_48 * 1e6, 0) << " µs |\n"
      << "| append 16,496 bytes (a two-page commit) + fsync | " << fixed(f.append_16k * 1e6, 0)
      << " µs |\n"
      << "| write one 8 KiB page in place + fsync | " << fixed(f.page_1 * 1e6, 0) << " µs |\n"
      << "| write 16 pages in place + fsync | " << fixed(f.page_16 * 1e6, 0) << " µs |\n"
      << "| truncate to 0 + fsync | " << fixed(f.truncate * 1e6, 0) << " µs |\n"
      << "| fstat (the log's length; twice per uncached read) | " << fixed(f.fstat * 1e6, 2)
      << " µs |\n"
      << "| pread of 8 KiB from the page cache (the page of an uncached read) | "
      << fixed(f.pread_8k * 1e6, 2) << " µs |\n"
      << "| pwrite of 48 bytes at the end of a file, no fsync (its begin and abort records) | "
      << fixed(f.pwrite_48 * 1e6, 2) << " µs |\n"
      << "| Argon2id m 64 MiB, t 3, p 4, compute only (memory already mapped) | "
      << fixed(f.argon2_p4 * 1e3, 1) << " ms |\n"
      << "| Argon2id m 64 MiB, t 3, p 1, compute only | " << fixed(f.argon2_p1 * 1e3, 1)
      << " ms |\n\n"
      << "**floor** is measured beside each flush: right after each real flush the same flush is "
      << "made on bare files in the same directory (a log flush as an append of the same bytes "
      << "plus fsync, an emptying of the log as a truncate plus fsync, a page-file flush as the "
      << "same number of 8 KiB pages written plus fsync, a directory sync as one), timed and "
      << "taken out of the operation's time; each Argon2id derivation is run again compute-only "
      << "after the operation. The disk is shared with other work, and pairing every flush "
      << "with its floor keeps the ratio fair while the load varies. "
      << "**ratio** = time ÷ floor. **without fsync** is the same operation run as often again "
      << "with every fsync skipped (counted, not made): its CPU, system calls and page-cache "
      << "work. **ratio at floor** = (flush floor + without fsync) ÷ floor: the ratio the "
      << "operation has when each of its flushes takes exactly its floor, which does not move "
      << "with the disk's load the way **ratio** does. A loaded disk makes every floor longer "
      << "and so both ratios smaller; the load is shown above. Operations without flushes or "
      << "derivations have no floor (—). `*_cpu` rows run the same operation with fsync "
      << "skipped (counted, not done): its CPU and page-cache cost alone. Change operations "
      << "(put, update, restore, delete, import) include the checkpoint the command layer runs "
      << "after them; `cmd_*` rows go through `dispatch_command` and include the JSON answer.\n\n"
      << "## Operations\n\n"
      << "| case | notes | time | flushes | log bytes | floor | ratio | without fsync | ratio at floor |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Row& row : rows) {
    const auto slash = row.name.rfind('/');
    const std::string name = slash == std::string::npos ? row.name : row.name.substr(0, slash);
    const std::string size = slash == std::string::npos ? "—" : row.name.substr(slash + 1);
    const auto counter = [&](const char* key) {
      const auto found = row.counters.find(key);
      return found == row.counters.end() ? 0.0 : found->second;
    };
    const bool sqlite = name.rfind("sqlite_", 0) == 0;
    const double floor = counter("floor_ms");
    out << "| " << name << " | " << size << " | " << time_text(row.time_ms) << " | "
        << (sqlite ? "—" : fixed(counter("flushes"), counter("flushes") < 10 ? 1 : 0)) << " | "
        << (sqlite ? "—" : fixed(counter("log_bytes"), 0)) << " | "
        << (floor > 0 ? time_text(floor) : "—") << " | "
        << (floor > 0 ? fixed(counter("ratio"), 2) : "—") << " | "
        << (counter("cpu_ms") > 0 ? time_text(counter("cpu_ms")) : "—") << " | "
        << (counter("ratio_cpu") > 0 ? fixed(counter("ratio_cpu"), 2) : "—") << " |\n";
  }

  // Growth of the full scans from the smallest to the largest size.
  const auto row_of = [&](const std::string& name) -> const Row* {
    for (const Row& row : rows) {
      if (row.name == name) return &row;
    }
    return nullptr;
  };
  if (config().sizes.size() >= 2) {
    const int small = config().sizes.front();
    const int large = config().sizes.back();
    const double ids_small = double(ids_of(small));
    const double ids_large = double(ids_of(large));
    out << "\n## Growth from " << small << " to " << large << " notes\n\n"
        << "The ids a full scan reads grow " << fixed(ids_large / ids_small, 1)
        << "×. Per id read, with and without its flush:\n\n"
        << "| case | time at " << small << " | time at " << large << " | growth | per id at "
        << small << " | per id at " << large << " | without fsync, per id at " << small
        << " | at " << large << " |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const char* name : {"list", "update_changed", "open", "history", "export_json"}) {
      const Row* a = row_of(std::string(name) + "/" + std::to_string(small));
      const Row* b = row_of(std::string(name) + "/" + std::to_string(large));
      if (a == nullptr || b == nullptr) continue;
      const auto cpu = [](const Row* row) {
        const auto found = row->counters.find("cpu_ms");
        return found == row->counters.end() ? 0.0 : found->second;
      };
      out << "| " << name << " | " << time_text(a->time_ms) << " | " << time_text(b->time_ms)
          << " | " << fixed(b->time_ms / a->time_ms, 1) << "× | "
          << fixed(a->time_ms * 1e3 / ids_small, 0) << " µs | "
          << fixed(b->time_ms * 1e3 / ids_large, 0) << " µs | "
          << fixed(cpu(a) * 1e3 / ids_small, 1) << " µs | " << fixed(cpu(b) * 1e3 / ids_large, 1)
          << " µs |\n";
    }
    out << "\nopen includes one Argon2id derivation (a constant), so its cost per id falls "
        << "with size; the others are a fixed part plus a part per id.\n";
  }

  if (!memory.empty()) {
    out << "\n## Peak resident memory (a fresh process each)\n\n"
        << "| what | time | peak RSS |\n|---|---:|---:|\n";
    for (const MemoryRow& row : memory) {
      out << "| " << row.what << " | " << time_text(row.run.seconds * 1e3) << " | "
          << fixed(row.run.peak_mib, 0) << " MiB |\n";
    }
    out << "\nPeak resident memory is the child's own high-water mark (VmHWM) after the "
        << "operation. Every open holds the 64 MiB of its Argon2id derivation for a moment; "
        << "the recovery replays the log page by page from the file, so its peak does not "
        << "follow the log's size.\n";
  }
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  using namespace qv::bench;
  if (argc >= 2 && std::string(argv[1]) == "--rss") return rss_child(argc, argv);

  Config& c = config();
  c.dir = fs::absolute(env_or("QV_BENCH_DIR", "bench-data"));
  std::stringstream sizes(env_or("QV_BENCH_SIZES", "100,1000,10000"));
  for (std::string item; std::getline(sizes, item, ',');) c.sizes.push_back(std::stoi(item));
  c.import_records = std::stoi(env_or("QV_BENCH_IMPORT", "1000"));
  c.results = env_or("QV_BENCH_RESULTS", "");
  c.min_time = std::stod(env_or("QV_BENCH_MIN_TIME", "0.5"));
  fs::create_directories(c.dir);
  fs::remove_all(c.dir / "fixtures");  // fixtures follow the code of this run
  fs::remove_all(c.dir / "work");
  fs::create_directories(c.dir / "work");
  if (file_system_of(c.dir).rfind("tmpfs", 0) == 0) {
    std::fprintf(stderr, "qv_bench: %s is on tmpfs; flushes would cost nothing there\n",
                 c.dir.c_str());
  }

  const Clock::time_point start = Clock::now();
  (void)load_at_start();
  benchmark::Initialize(&argc, argv);
  c.profile = env_or("QV_BENCH_PROFILE", "0") == "1";
  if (!c.profile) {
    measure_floors(/*quick=*/c.results.empty() && std::getenv("QV_BENCH_SIZES") != nullptr);
  }
  register_cases();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<MemoryRow> memory;
  if (!c.results.empty()) {
    memory = measure_memory();
    write_report(reporter.rows, memory, seconds_since(start));
    std::fprintf(stderr, "qv_bench: wrote %s\n", c.results.c_str());
  }
  fs::remove_all(c.dir / "work");
  benchmark::Shutdown();
  return 0;
}
