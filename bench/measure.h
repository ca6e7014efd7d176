// Measuring one case: the loop every case runs its operation in, and the
// copies of the fixtures the cases open.
//
// measure() reports per operation, as Google Benchmark counters: flushes,
// log bytes, floor (flushes and derivations), time / floor, and, run as often
// again with fsync skipped, the operation's cost beside its flushes.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include "bench/counting_file_system.h"
#include "bench/fixture.h"
#include "bench/floors.h"
#include "core/db/database.h"

namespace qv::bench {

// Runs `op` once per iteration with the clock around it alone; `prepare`
// runs before it, untimed and uncounted. Reports per operation: flushes,
// log bytes, floor (flushes and derivations) and time / floor.
void measure(benchmark::State& state, CountingFileSystem& disk, Derivations derive,
             const std::function<void()>& op, const std::function<void()>& prepare = nullptr,
             const DiskCounters* counted_elsewhere = nullptr);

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
OpenCopy& shared_copy(int notes);

}  // namespace qv::bench
