// Peak resident memory of open, import and recovery, each measured in a
// fresh process: qv_bench starts itself as `qv_bench --rss <mode> <path>
// [document]`, which opens the database at <path> (mode open or recover), or
// opens it and imports <document> (mode import), prints its time and its
// high-water mark, and exits.
#pragma once

#include <string>
#include <vector>

namespace qv::bench {

// The child's side: the whole of a `--rss` run; gives its exit status.
int rss_child(int argc, char** argv);

struct ChildRun {
  double seconds = 0;
  double peak_mib = 0;
};

struct MemoryRow {
  std::string what;
  ChildRun run;
};

// Runs every measurement, each on a fresh copy of a fixture; for the report.
std::vector<MemoryRow> measure_memory();

}  // namespace qv::bench
