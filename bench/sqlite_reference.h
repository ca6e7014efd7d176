// The SQLite reference: the same notes in a table of their own, with the
// journal in WAL mode and every commit synced (synchronous=FULL), so that the
// engine's put, get, list and update can be set beside SQLite's. SQLite's
// flushes are not counted.
#pragma once

#include <benchmark/benchmark.h>

#include <string_view>

namespace qv::bench {

// One SQLite case on a fresh database of `notes` notes; `what` is one of
// put, get, list and update (which keeps the old text in a versions table).
void bm_sqlite(benchmark::State& state, int notes, std::string_view what);

}  // namespace qv::bench
