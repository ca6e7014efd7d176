/*
 * Supplies the benchmarks' shared settings, a fatal exit, generated note text, and on-disk
 * fixtures. fresh_copy builds the fixture for a size at most once per run (ensure_fixture), then
 * copies it into a case's own work directory. The fixture is filled by importing fixture_document,
 * an export document whose notes come from note_text over a vocabulary built once from Random{7}.
 * import_document builds the document that the import case loads.
 */
#include "bench/fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/db/export.h"
#include "core/db/snapshot.h"
#include "core/io/file.h"
#include "core/testing/database_fixture.h"
#include "core/util/json.h"

namespace qv::bench {

Config& config() {
  // One Config for the process, created on first call and shared by every caller.
  static Config config;
  return config;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qv_bench: %s\n", what.c_str());
  // Exit status 2 ends the whole benchmark run, not just one case.
  std::exit(2);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- content -----------------------------------------------------------------

namespace {

const std::vector<std::string>& vocabulary() {
  // Built once, on first use: 600 words, each made of syllables from the 20 above.
  static const std::vector<std::string> words = [] {
    const char* syllables[] = {"ka", "lo", "mi", "re", "su", "ta", "ve", "no", "pi", "da",
                               "ge", "hu", "jo", "ba", "ne", "si", "tu", "wa", "ze", "fo"};
    std::vector<std::string> out;
    Random random{7};
    while (out.size() < 600) {
      std::string word;
      // next() % 3 gives 0 to 2, so a word has 2, 3 or 4 syllables.
      const int parts = 2 + int(random.next() % 3);
      for (int i = 0; i < parts; ++i) word += syllables[random.next() % 20];
      out.push_back(word);
    }
    return out;
  }();
  return words;
}

}  // namespace

std::string note_text(uint64_t seed) {
  // The seed is spread before use: seed 1 gives Random{7932}.
  Random random{seed * 7919 + 13};
  std::string text;
  if (random.chance(30)) text += "river ";
  if (random.chance(30)) text += "stone ";
  if (random.chance(30)) text += "cloud ";
  const auto& words = vocabulary();
  // Words are added until the text reaches 500 characters, so the last word usually takes it past
  // 500.
  while (text.size() < 500) {
    text += words[random.next() % words.size()];
    text += random.chance(12) ? ". " : " ";
  }
  return text;
}

Bytes to_payload(std::string_view text) { return Bytes(text.begin(), text.end()); }

namespace {

// The export document of a fixture of `notes` notes: ids 1..notes, then
// max(4, notes / 50) snapshots, two versions each of the first notes.
std::string fixture_document(int notes) {
  const int64_t now = now_millis();
  std::vector<Record> records;
  for (int i = 1; i <= notes; ++i) {
    records.push_back(Record{uint64_t(i), "notes", 1, now, now, false, to_payload(note_text(i))});
  }
  // For 100 notes that is 4 snapshots, ids 101 to 104; for 1000 notes, 20.
  const int snapshots = std::max(4, notes / 50);
  uint64_t id = uint64_t(notes) + 1;
  for (int s = 0; s < snapshots; ++s) {
    // Pairs of s share a note, one version each: s = 0 and 1 give note 1 versions 1 and 2, s = 2
    // and 3 give note 2.
    const uint64_t of = uint64_t(s) / 2 + 1;
    const uint32_t version = uint32_t(s % 2 + 1);
    const std::string old_text = note_text(1000000 + uint64_t(s));
    records.push_back(
        Record{id++, std::string(kVersionsCollection), 1, now, now, false,
               to_payload(snapshot_text(now, "notes", to_payload(old_text), of, version))});
  }
  // build_export takes seconds, hence now / 1000.
  return must(export_to_json(build_export(std::move(records), now / 1000)), "export document");
}

}  // namespace

std::string import_document(int count) {
  const int64_t now = now_millis();
  std::vector<Record> records;
  // Ids start at 1, as in the fixture, so on a fixture copy the import replaces existing notes;
  // the seeds from 500001 give them different text.
  for (int i = 1; i <= count; ++i) {
    records.push_back(
        Record{uint64_t(i), "notes", 1, now, now, false, to_payload(note_text(500000 + i))});
  }
  return must(export_to_json(build_export(std::move(records), now / 1000)), "import document");
}

// ---- files -------------------------------------------------------------------

std::string page_file(const fs::path& dir) {
  return (dir / (std::string(kDbName) + ".qv")).string();
}

namespace {

fs::path fixture_dir(int notes) { return config().dir / "fixtures" / std::to_string(notes); }

// Builds the fixture once per run: create (one derivation), one import, one
// checkpoint. Far quicker than one put per record, each with its checkpoint.
void ensure_fixture(int notes) {
  const fs::path dir = fixture_dir(notes);
  // The marker is written only after a full build, so a directory left by an interrupted build is
  // wiped and built again.
  if (fs::exists(dir / "ready")) return;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const Clock::time_point start = Clock::now();
  if (config().profile) qv::testing::create_cheap_database(FileSystem::posix(), page_file(dir));
  {
    // This open uses the overload without a FileSystem, so the build is never counted.
    auto db = must(Database::open(page_file(dir), as_bytes(kPassphrase)), "create fixture");
    must(db->import_json(fixture_document(notes)), "fill fixture");
    must(db->checkpoint(), "checkpoint fixture");
  }
  // Written after the scope above closes, so the marker appears only once the database is closed.
  std::ofstream(dir / "ready") << "ok\n";
  std::fprintf(stderr, "qv_bench: fixture of %d notes built in %.1f s\n", notes,
               seconds_since(start));
}

}  // namespace

std::string fresh_copy(int notes, const std::string& name) {
  ensure_fixture(notes);
  const fs::path dir = config().dir / "work" / name;
  // The old work directory is removed first because copy_file, with default options, fails on an
  // existing file.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(fixture_dir(notes))) {
    // Every fixture file but the marker is copied, the log included; the returned path is the
    // copy's page file.
    if (entry.path().filename() == "ready") continue;
    fs::copy_file(entry.path(), dir / entry.path().filename());
  }
  return page_file(dir);
}

}  // namespace qv::bench
