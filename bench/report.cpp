#include "bench/report.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/fixture.h"
#include "bench/floors.h"

namespace qv::bench {
namespace {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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

}  // namespace

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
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

std::string file_system_of(const fs::path& dir) {
  const std::string where = fs::canonical(dir).string();
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, rest, best_type = "?", best_device;
  size_t best = 0;
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
    const bool under =
        where == point || point == "/" ||
        (where.rfind(point, 0) == 0 && where.size() > point.size() && where[point.size()] == '/');
    if (under && point.size() >= best) {
      best = point.size();
      best_type = type;
      best_device = device + " at " + point;
    }
  }
  return best_type + " (" + best_device + ")";
}

const std::string& load_at_start() {
  static const std::string load = load_average();
  return load;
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
      << "| case | notes | time | flushes | log bytes | floor | ratio | without fsync | ratio at "
         "floor |\n"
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
        << small << " | per id at " << large << " | without fsync, per id at " << small << " | at "
        << large << " |\n"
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

}  // namespace qv::bench
