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
// The parts: fixture (configuration, notes, fixture databases), floors,
// measure (the loop of one case), cases, sqlite_reference, memory (peak
// resident memory in child processes) and report.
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
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cases.h"
#include "bench/fixture.h"
#include "bench/floors.h"
#include "bench/memory.h"
#include "bench/report.h"

namespace qv::bench {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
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
