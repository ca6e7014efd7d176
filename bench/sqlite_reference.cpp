#include "bench/sqlite_reference.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/counting_file_system.h"
#include "bench/fixture.h"
#include "bench/measure.h"

namespace qv::bench {
namespace {

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
  }
  ~Sqlite() { sqlite3_close(db); }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      die(std::string("sqlite: ") + (error ? error : "?"));
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) die("sqlite prepare");
    return statement;
  }
  // Only for statements that return no rows: a SQLITE_ROW result counts as a failure here.
  static void step_done(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) die("sqlite step");
    sqlite3_reset(statement);
  }
};

std::string sqlite_fixture(int notes) {
  const fs::path dir = config().dir / "work" / "sqlite";
  // Clearing the directory drops an earlier database and its log files, so the table holds exactly
  // `notes` rows.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "notes.sqlite").string();
  Sqlite s(path);
  s.exec(
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, collection TEXT NOT NULL, created_at INTEGER, "
      "updated_at INTEGER, deleted INTEGER, payload BLOB);"
      "CREATE INDEX notes_collection ON notes(collection);"
      "CREATE TABLE versions(note_id INTEGER, version INTEGER, created_at INTEGER, "
      "collection TEXT, payload BLOB, PRIMARY KEY(note_id, version));");
  // All inserts share one transaction, so synchronous=FULL syncs once rather than once per row.
  s.exec("BEGIN");
  sqlite3_stmt* insert = s.prepare("INSERT INTO notes VALUES(?, 'notes', 0, 0, 0, ?)");
  for (int i = 1; i <= notes; ++i) {
    const std::string text = note_text(uint64_t(i));
    sqlite3_bind_int64(insert, 1, i);
    // SQLITE_TRANSIENT has SQLite copy the bytes, since `text` ends with each loop pass; the timed
    // cases use SQLITE_STATIC because their strings outlive measure.
    sqlite3_bind_blob(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
    Sqlite::step_done(insert);
  }
  sqlite3_finalize(insert);
  s.exec("COMMIT");
  // Moves the rows into the main file and empties the log, so every case starts on an empty log.
  s.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

}  // namespace

void bm_sqlite(benchmark::State& state, int notes, std::string_view what) {
  const std::string path = sqlite_fixture(notes);
  Sqlite s(path);
  CountingFileSystem none;  // SQLite's flushes are not counted
  const std::string text = note_text(4242);
  const std::string other = note_text(4243);
  const int64_t id = int64_t(plain_note(notes));
  if (what == "put") {
    sqlite3_stmt* insert = s.prepare(
        "INSERT INTO notes(collection, created_at, updated_at, deleted, payload) "
        "VALUES('notes', 0, 0, 0, ?)");
    // The id is left out, so the INTEGER PRIMARY KEY takes the next rowid; each call is its own
    // autocommit transaction with one sync.
    measure(state, none, {}, [&] {
      sqlite3_bind_blob(insert, 1, text.data(), int(text.size()), SQLITE_STATIC);
      Sqlite::step_done(insert);
    });
    sqlite3_finalize(insert);
  } else if (what == "get") {
    sqlite3_stmt* select = s.prepare("SELECT collection, payload FROM notes WHERE id = ?");
    measure(state, none, {}, [&] {
      sqlite3_bind_int64(select, 1, id);
      if (sqlite3_step(select) != SQLITE_ROW) die("sqlite get");
      benchmark::DoNotOptimize(sqlite3_column_bytes(select, 1));
      sqlite3_reset(select);
    });
    sqlite3_finalize(select);
  } else if (what == "list") {
    sqlite3_stmt* select = s.prepare("SELECT id FROM notes WHERE collection = 'notes' ORDER BY id");
    measure(state, none, {}, [&] {
      size_t rows = 0;
      while (sqlite3_step(select) == SQLITE_ROW) ++rows;
      sqlite3_reset(select);
      // Fewer rows than the fixture wrote means rows were lost; more are allowed.
      if (rows < size_t(notes)) die("sqlite list");
    });
    sqlite3_finalize(select);
  } else {  // update, keeping the old text in versions
    // Copies the current row into versions as one past its highest version, so the first update
    // stores version 1 and the next version 2; ?1 is bound once for both uses.
    sqlite3_stmt* keep = s.prepare(
        "INSERT INTO versions SELECT id, "
        "(SELECT COALESCE(MAX(version), 0) + 1 FROM versions WHERE note_id = ?1), "
        "updated_at, collection, payload FROM notes WHERE id = ?1");
    sqlite3_stmt* change = s.prepare("UPDATE notes SET payload = ?2, updated_at = 1 WHERE id = ?1");
    bool flip = false;
    measure(state, none, {}, [&] {
      flip = !flip;
      const std::string& payload = flip ? other : text;
      // IMMEDIATE takes the write lock at once, and both statements commit together under one
      // sync.
      s.exec("BEGIN IMMEDIATE");
      sqlite3_bind_int64(keep, 1, id);
      Sqlite::step_done(keep);
      sqlite3_bind_int64(change, 1, id);
      sqlite3_bind_blob(change, 2, payload.data(), int(payload.size()), SQLITE_STATIC);
      Sqlite::step_done(change);
      s.exec("COMMIT");
    });
    sqlite3_finalize(keep);
    sqlite3_finalize(change);
  }
}

}  // namespace qv::bench
