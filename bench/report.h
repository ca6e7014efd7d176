// The report: the console output of Google Benchmark, collected as it runs,
// and the Markdown file written from it (bench/RESULTS.md under bench/run):
// the machine and its load, the single floors, every case's figures, the
// growth of the full scans and the peak resident memory.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/memory.h"

namespace qv::bench {

struct Row {
  std::string name;
  double time_ms = 0;
  std::map<std::string, double> counters;
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  std::vector<Row> rows;
};

// The file system `dir` lies on: its type, device and mount point.
std::string file_system_of(const std::filesystem::path& dir);

// The load average when it was first asked for: call it at the start.
const std::string& load_at_start();

// Writes the report to config().results.
void write_report(const std::vector<Row>& rows, const std::vector<MemoryRow>& memory,
                  double run_seconds);

}  // namespace qv::bench
