#include "bench/floors.h"

#include <argon2.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace qv::bench {

Floors& floors() {
  static Floors floors;
  return floors;
}

namespace {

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

}  // namespace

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

// ---- the floor of one case -----------------------------------------------------

FloorProbe::FloorProbe()
    : dir_(config().dir / "probe"),
      log_((fs::create_directories(dir_), dir_ / "log")),
      pages_(dir_ / "pages"),
      directory_{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)} {
  if (directory_.fd < 0) die("cannot open " + dir_.string());
  pages_.write_at(Bytes(size_t(kPages) * 8192, 0), 0);
  pages_.sync();
}

double FloorProbe::replay_one(const FlushEvent& event) {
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

FloorTime FloorProbe::replay(const std::vector<FlushEvent>& events, Derivations derive) {
  FloorTime floor;
  for (const FlushEvent& event : events) floor.flushes += replay_one(event);
  floor.derivations = derivations(derive);
  return floor;
}

double FloorProbe::derivations(Derivations derive) {
  double total = 0;
  for (int i = 0; i < derive.database; ++i) total += time_argon2_compute(4, 1);
  for (int i = 0; i < derive.export_key; ++i) total += time_argon2_compute(1, 1);
  return total;
}

FloorProbe& probe() {
  static FloorProbe probe;
  return probe;
}

}  // namespace qv::bench
