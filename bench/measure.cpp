#include "bench/measure.h"

namespace qv::bench {

using IterationCount = benchmark::IterationCount;

void measure(benchmark::State& state, CountingFileSystem& disk, Derivations derive,
             const std::function<void()>& op, const std::function<void()>& prepare,
             const DiskCounters* counted_elsewhere) {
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

}  // namespace qv::bench
