// What every case of qv_bench starts from: the run's configuration, the notes
// (the same on every run), and the fixture databases built from them once per
// run, of which each case works on a fresh copy.
//
// A failure here, or anywhere in the bench, ends the run at once through
// die(): a figure measured on a half-built fixture would mislead.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/database.h"

namespace qv::bench {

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

Config& config();

[[noreturn]] void die(const std::string& what);

template <typename T>
T must(Result<T> result, const char* what) {
  if (!result.ok()) die(std::string(what) + ": " + result.error().message());
  return std::move(result).value();
}

inline void must(const Result<void>& result, const char* what) {
  if (!result.ok()) die(std::string(what) + ": " + result.error().message());
}

double seconds_since(Clock::time_point start);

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

// Three terms that each appear in about 30% of the notes; a search for one
// of them finds about 30%, a search for all three about 3%.
constexpr std::string_view kOneTermQuery = "river";
constexpr std::string_view kThreeTermQuery = "river stone cloud";

std::string note_text(uint64_t seed);

Bytes to_payload(std::string_view text);

// A document of `count` notes with ids 1..count.
std::string import_document(int count);

// ---- files -------------------------------------------------------------------

std::string page_file(const fs::path& dir);

// A fresh working copy of the fixture's files under work/<name>; gives the
// page file's path. The copy lands in the page cache, as a database in use.
std::string fresh_copy(int notes, const std::string& name);

// The ids a full scan of a fixture of `notes` notes reads: the notes and
// their snapshots.
inline uint64_t ids_of(int notes) { return uint64_t(notes) + uint64_t(std::max(4, notes / 50)); }

// A note that has snapshots in every fixture (versions 1 and 2).
constexpr uint64_t kNoteWithVersions = 1;
// A note without snapshots of its own.
inline uint64_t plain_note(int notes) { return uint64_t(notes) / 2 + 3; }

}  // namespace qv::bench
