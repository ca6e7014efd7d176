#include "bench/cases.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/data_dir.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "bench/counting_file_system.h"
#include "bench/fixture.h"
#include "bench/measure.h"
#include "bench/sqlite_reference.h"
#include "core/db/database.h"
#include "core/storage/wal.h"
#include "core/util/json.h"

namespace qv::bench {
namespace {

// ---- engine cases ----------------------------------------------------------------

void bm_open(benchmark::State& state, int notes) {
  CountingFileSystem disk;
  const std::string path = fresh_copy(notes, "open");
  // One open first, so that every timed open finds the log as the previous
  // open left it (the begin and abort records of its reads).
  { auto db = must(Database::open(disk, path, as_bytes(kPassphrase)), "open"); }
  measure(state, disk, {1, 0}, [&] {
    auto db = must(Database::open(disk, path, as_bytes(kPassphrase)), "open");
    benchmark::DoNotOptimize(db.get());
  });
}

void bm_open_empty(benchmark::State& state) {
  CountingFileSystem disk;
  const fs::path dir = config().dir / "work" / "open_empty";
  fs::remove_all(dir);
  fs::create_directories(dir);
  { auto db = must(Database::open(disk, page_file(dir), as_bytes(kPassphrase)), "create"); }
  { auto db = must(Database::open(disk, page_file(dir), as_bytes(kPassphrase)), "open"); }
  measure(state, disk, {1, 0}, [&] {
    auto db = must(Database::open(disk, page_file(dir), as_bytes(kPassphrase)), "open");
    benchmark::DoNotOptimize(db.get());
  });
}

// The open of a database whose log is damaged from its first byte on: a
// record header every 24 bytes, each refused before its CRC is checked (no
// such op, or a payload past the end of the log), so that the search behind
// the bad bytes meets a header at every turn. It finds nothing intact, takes
// the bytes for a torn last append and empties the log, so every open gets
// the log written afresh (untimed).
void bm_open_damaged_log(benchmark::State& state, size_t log_size) {
  CountingFileSystem disk;
  const fs::path dir = config().dir / "work" / "open_damaged_log";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = page_file(dir);
  { auto db = must(Database::open(disk, path, as_bytes(kPassphrase)), "create"); }
  Bytes log;
  log.reserve(log_size);
  for (size_t i = 0; log.size() + kWalHeaderSize <= log_size; ++i) {
    const size_t at = log.size();
    encode_wal_record(log, 1, WalOp::Begin, {});
    if (i % 2 == 0) {
      log[at + 12] = 0;  // no such op
    } else {
      store_le<uint32_t>(&log[at + 16], 0xffffffff);  // a payload past the end
    }
  }
  measure(
      state, disk, {1, 0},
      [&] {
        auto db = must(Database::open(disk, path, as_bytes(kPassphrase)), "open");
        benchmark::DoNotOptimize(db.get());
      },
      [&] {
        std::ofstream out(wal_path(path), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(log.data()), std::streamsize(log.size()));
        if (!out.flush()) die("writing the damaged log");
      });
}

void bm_create(benchmark::State& state) {
  CountingFileSystem disk;
  const fs::path dir = config().dir / "work" / "create";
  measure(
      state, disk, {1, 0},
      [&] {
        auto db = must(Database::open(disk, page_file(dir), as_bytes(kPassphrase)), "create");
        benchmark::DoNotOptimize(db.get());
      },
      [&] {
        fs::remove_all(dir);
        fs::create_directories(dir);
      });
}

void bm_put(benchmark::State& state, int notes) {
  OpenCopy copy(notes, "put");
  copy.settle();
  const Bytes payload = to_payload(note_text(777));
  measure(state, copy.disk, {}, [&] {
    benchmark::DoNotOptimize(must(copy.db->put("notes", payload), "put"));
    copy.settle();
  });
}

void bm_get_cached(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  // Rewriting a note with its own payload puts it in the record cache and
  // leaves the database's content as it was.
  const uint64_t id = plain_note(notes);
  const Bytes payload = must(copy.db->get(id), "get").payload;
  must(copy.db->update(id, payload), "update");
  measure(state, copy.disk, {}, [&] { benchmark::DoNotOptimize(must(copy.db->get(id), "get")); });
  copy.settle();
}

void bm_get_uncached(benchmark::State& state, int notes, bool skip_sync) {
  OpenCopy& copy = shared_copy(notes);
  copy.disk.skip_sync = skip_sync;
  const uint64_t id = plain_note(notes);
  measure(state, copy.disk, {}, [&] { benchmark::DoNotOptimize(must(copy.db->get(id), "get")); });
}

void bm_list(benchmark::State& state, int notes, bool skip_sync) {
  OpenCopy& copy = shared_copy(notes);
  copy.disk.skip_sync = skip_sync;
  measure(state, copy.disk, {}, [&] {
    const auto ids = must(copy.db->list_ids("notes"), "list");
    if (ids.size() != size_t(notes)) die("list found a wrong number of notes");
  });
}

// The index rebuild that ends every open, alone and without fsync: what an
// open costs beside its derivation and its flushes.
void bm_rebuild_cpu(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  copy.disk.skip_sync = true;
  measure(state, copy.disk, {}, [&] { must(copy.db->rebuild_index(), "rebuild"); });
  copy.disk.skip_sync = false;
}

void bm_search(benchmark::State& state, int notes, std::string_view query) {
  OpenCopy& copy = shared_copy(notes);
  size_t found = 0;
  measure(state, copy.disk, {}, [&] { found = must(copy.db->search(query), "search").size(); });
  state.counters["found"] = double(found);
}

void bm_update(benchmark::State& state, int notes, bool changed) {
  OpenCopy copy(notes, "update");
  copy.settle();
  const uint64_t id = plain_note(notes);
  const Bytes a = to_payload(note_text(881));
  const Bytes b = to_payload(note_text(882));
  bool flip = false;
  if (!changed) must(copy.db->update(id, a), "update"), copy.settle();
  measure(state, copy.disk, {}, [&] {
    flip = !flip;
    must(copy.db->update(id, changed && flip ? b : a), "update");
    copy.settle();
  });
}

void bm_history(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  measure(state, copy.disk, {}, [&] {
    if (must(copy.db->history(kNoteWithVersions), "history").size() < 2) die("history too short");
  });
}

void bm_restore(benchmark::State& state, int notes) {
  OpenCopy copy(notes, "restore");
  copy.settle();
  uint32_t version = 2;
  measure(state, copy.disk, {}, [&] {
    version = version == 1 ? 2 : 1;  // always a change of payload
    must(copy.db->restore(kNoteWithVersions, version), "restore");
    copy.settle();
  });
}

void bm_delete(benchmark::State& state, int notes) {
  OpenCopy copy(notes, "delete");
  copy.settle();
  uint64_t id = 0;
  const Bytes payload = to_payload(note_text(779));
  measure(
      state, copy.disk, {},
      [&] {
        must(copy.db->delete_record(id), "delete");
        copy.settle();
      },
      [&] {  // a note of its own for each delete, committed and checkpointed
        id = must(copy.db->put("notes", payload), "put");
        copy.settle();
      });
}

void bm_export_json(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  measure(state, copy.disk, {},
          [&] { benchmark::DoNotOptimize(must(copy.db->export_json(), "export_json").size()); });
}

void bm_export_encrypted(benchmark::State& state, int notes) {
  OpenCopy& copy = shared_copy(notes);
  measure(state, copy.disk, {0, 1}, [&] {
    benchmark::DoNotOptimize(
        must(copy.db->export_encrypted(as_bytes(kPassphrase)), "export_encrypted").size());
  });
}

void bm_import(benchmark::State& state, int notes) {
  OpenCopy copy(notes, "import");
  copy.settle();
  const std::string document = import_document(config().import_records);
  // Once untimed: from then on every import replaces the same ids.
  must(copy.db->import_json(document), "import");
  copy.settle();
  measure(state, copy.disk, {}, [&] {
    must(copy.db->import_json(document), "import");
    copy.settle();
  });
}

// ---- command cases (through dispatch_command) -------------------------------------

// One command through the dispatcher, as the page calls it; a refused or
// failed command ends the run.
void call_command(app::CommandContext& context, std::string_view name, const std::string& args) {
  auto parsed = parse_json(args);
  if (parsed.index() != 0) die("bad arguments");
  auto answer = app::dispatch_command(name, std::get<0>(parsed), context);
  if (!answer || !answer->ok())
    die(std::string(name) + " failed: " + (answer ? answer->error() : "?"));
  benchmark::DoNotOptimize(answer->to_json().size());
}

struct Commands {
  std::string path;
  app::FixedAppHandle handle;
  app::AppState state;
  app::CommandContext context{state, handle};
  CountingFileSystem disk;

  Commands(int notes, const std::string& name)
      : path(fresh_copy(notes, name)),
        handle(app::FixedAppHandle::directory(fs::path(path).parent_path().string())) {}
  // Puts a database opened through the counting file system into the state,
  // as open_db would.
  void open_counted() {
    auto db = must(Database::open(disk, path, as_bytes(kPassphrase)), "open");
    must(db->checkpoint(), "checkpoint");
    auto guard = state.db.lock();
    **guard = std::move(db);
  }
  void call(std::string_view name, const std::string& args) { call_command(context, name, args); }
};

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void bm_cmd_list(benchmark::State& state, int notes) {
  // The shared copy's database, lent to the command layer's state.
  OpenCopy& copy = shared_copy(notes);
  app::FixedAppHandle handle = app::FixedAppHandle::directory(fs::path(copy.path).parent_path());
  app::AppState app_state;
  app::CommandContext context{app_state, handle};
  **app_state.db.lock() = std::move(copy.db);
  measure(state, copy.disk, {},
          [&] { call_command(context, "list", R"({"collection":"notes"})"); });
  copy.db = std::move(**app_state.db.lock());
}

void bm_cmd_update(benchmark::State& state, int notes) {
  Commands commands(notes, "cmd_update");
  commands.open_counted();
  const std::string id = std::to_string(plain_note(notes));
  const std::string a = R"({"id":)" + id + R"(,"payload":)" + json_text(note_text(991)) + "}";
  const std::string b = R"({"id":)" + id + R"(,"payload":)" + json_text(note_text(992)) + "}";
  bool flip = false;
  measure(state, commands.disk, {}, [&] {
    flip = !flip;
    commands.call("update", flip ? a : b);
  });
}

void bm_cmd_open_db(benchmark::State& state, int notes) {
  Commands commands(notes, "cmd_open_db");
  const std::string args =
      R"({"name":")" + std::string(kDbName) + R"(","passphrase":)" + json_text(kPassphrase) + "}";
  // open_db opens through the real file system, which counts nothing; the
  // engine open it runs does the same work as this counted one, on a log in
  // the same state, so its counters stand for it.
  { auto db = must(Database::open(commands.disk, commands.path, as_bytes(kPassphrase)), "open"); }
  commands.disk.counters = {};
  { auto db = must(Database::open(commands.disk, commands.path, as_bytes(kPassphrase)), "open"); }
  const DiskCounters per_open = commands.disk.counters;
  measure(
      state, commands.disk, {1, 0}, [&] { commands.call("open_db", args); }, nullptr, &per_open);
  commands.call("close_db", "{}");
}

}  // namespace

// ---- registration ------------------------------------------------------------------

void register_cases() {
  const auto add = [](const std::string& name, auto fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(config().min_time);
  };
  add("create", [](benchmark::State& s) { bm_create(s); });
  add("open_empty", [](benchmark::State& s) { bm_open_empty(s); });
  for (const size_t mib : {8, 16}) {
    add("open_damaged_log_" + std::to_string(mib) + "MiB",
        [mib](benchmark::State& s) { bm_open_damaged_log(s, mib << 20); });
  }
  for (const int n : config().sizes) {
    const std::string at = "/" + std::to_string(n);
    add("open" + at, [n](benchmark::State& s) { bm_open(s, n); });
    // These share one open copy (shared_copy) and leave it as they found it.
    add("get_cached" + at, [n](benchmark::State& s) {
      bm_get_cached(s, n);
    })->Unit(benchmark::kMicrosecond);
    add("get_uncached" + at, [n](benchmark::State& s) { bm_get_uncached(s, n, false); });
    add("get_uncached_cpu" + at, [n](benchmark::State& s) {
      bm_get_uncached(s, n, true);
    })->Unit(benchmark::kMicrosecond);
    add("list" + at, [n](benchmark::State& s) { bm_list(s, n, false); });
    add("list_cpu" + at, [n](benchmark::State& s) { bm_list(s, n, true); });
    add("rebuild_index_cpu" + at, [n](benchmark::State& s) { bm_rebuild_cpu(s, n); });
    add("cmd_list" + at, [n](benchmark::State& s) { bm_cmd_list(s, n); });
    add("search_1_term" + at, [n](benchmark::State& s) { bm_search(s, n, kOneTermQuery); });
    add("search_3_terms" + at, [n](benchmark::State& s) { bm_search(s, n, kThreeTermQuery); });
    add("history" + at, [n](benchmark::State& s) { bm_history(s, n); });
    add("export_json" + at, [n](benchmark::State& s) { bm_export_json(s, n); });
    add("export_encrypted" + at, [n](benchmark::State& s) { bm_export_encrypted(s, n); });
    // These change the database, each on a copy of its own.
    add("put" + at, [n](benchmark::State& s) { bm_put(s, n); });
    add("update_same" + at, [n](benchmark::State& s) { bm_update(s, n, false); });
    add("update_changed" + at, [n](benchmark::State& s) { bm_update(s, n, true); });
    add("restore" + at, [n](benchmark::State& s) { bm_restore(s, n); });
    add("delete" + at, [n](benchmark::State& s) { bm_delete(s, n); });
    add("import_json" + at, [n](benchmark::State& s) { bm_import(s, n); });
    add("cmd_update" + at, [n](benchmark::State& s) { bm_cmd_update(s, n); });
    add("cmd_open_db" + at, [n](benchmark::State& s) { bm_cmd_open_db(s, n); });
    for (const char* what : {"put", "get", "list", "update"}) {
      add(std::string("sqlite_") + what + at, [n, what](benchmark::State& s) {
        bm_sqlite(s, n, what);
      })->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace qv::bench
