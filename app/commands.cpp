#include "app/commands.h"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "core/util/utf8.h"

namespace qv::app {
namespace {

AppError engine_failure(const CoreError& error) { return app_error(error.message()); }

// The common shape of a database command: lock `db`, check that a database
// is open, run `body` on it while the lock is held. The guard is released
// when this returns, before anyone writes the answer out.
template <typename Body>
CommandAnswer with_open_database(AppState& state, Body&& body) {
  auto guard = state.db.lock();
  if (!guard) return app_error(std::string(kPoisonedLockText));
  std::unique_ptr<Database>& database = **guard;
  if (!database) return app_error(std::string(kNoDatabaseText));
  return body(*database);
}

// A change followed by its checkpoint. The change is committed once
// `change` succeeds; a failing checkpoint is still reported, since the log
// then holds what the page file does not. A checkpoint that runs out of
// memory is not a failure of the change, though: it stops before it empties
// the log, which keeps the committed change for the next checkpoint or open
// to copy, so the change's own answer stands (and no exception leaves the
// lock to poison it).
template <typename Change>
CommandAnswer change_then_checkpoint(Database& database, Change&& change) {
  auto answer = change();
  if (!answer.ok()) return answer;
  try {
    if (auto checkpointed = database.checkpoint(); !checkpointed.ok()) {
      return engine_failure(checkpointed.error());
    }
  } catch (const std::bad_alloc&) {
    std::fputs("warning: checkpoint ran out of memory; the change stays in the log\n", stderr);
  }
  return answer;
}

// Time stamps are signed; the JSON values keep non-negative numbers unsigned.
JsonValue time_stamp(int64_t millis) {
  return millis < 0 ? JsonValue::signed_integer(millis)
                    : JsonValue::unsigned_integer(static_cast<uint64_t>(millis));
}

JsonValue record_list(std::vector<Record> records) {
  JsonValue::Array views;
  views.reserve(records.size());
  for (Record& record : records) views.push_back(record_dto(std::move(record)));
  return JsonValue::array(std::move(views));
}

// The path as display text: the bytes of a path need not be UTF-8.
std::string display_text(const std::string& path) { return utf8_lossy(as_bytes(path)); }

}  // namespace

std::string CommandAnswer::to_json() const {
  if (ok()) return to_compact_json(value());
  std::string out;
  // Error texts can carry an operating-system path, which need not be UTF-8.
  const std::string& text = error();
  if (is_valid_utf8(as_bytes(text))) {
    append_json_string(out, text);
  } else {
    append_json_string(out, utf8_lossy(as_bytes(text)));
  }
  return out;
}

JsonValue record_dto(Record record) {
  JsonValue view = JsonValue::object();
  view.set("id", JsonValue::unsigned_integer(record.id));
  view.set("collection", JsonValue::string(std::move(record.collection)));
  view.set("created_at", time_stamp(record.created_at));
  view.set("updated_at", time_stamp(record.updated_at));
  view.set("deleted", JsonValue::boolean(record.deleted));
  view.set("payload", JsonValue::string(utf8_lossy(record.payload)));
  return view;
}

JsonValue history_entry(const VersionEntry& entry) {
  JsonValue view = JsonValue::object();
  view.set("version", JsonValue::unsigned_integer(entry.version));
  view.set("created_at", time_stamp(entry.created_at));
  view.set("original_collection", JsonValue::string(entry.original_collection));
  view.set("payload", JsonValue::string(utf8_lossy(entry.payload)));
  return view;
}

JsonValue db_info(std::string_view path, uint32_t schema_version, uint64_t pages) {
  JsonValue view = JsonValue::object();
  view.set("path", JsonValue::string(std::string(path)));
  view.set("schema_version", JsonValue::unsigned_integer(schema_version));
  view.set("pages", JsonValue::unsigned_integer(pages));
  return view;
}

std::string sanitize_db_name(std::string_view name) {
  std::string kept;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit || c == '-' || c == '_') kept.push_back(c);
  }
  return kept;
}

std::string db_file_name(std::string_view name) {
  std::string file = sanitize_db_name(name);
  if (file.empty()) file = "default";
  return file + ".qv";
}

CommandAnswer open_db(AppHandle& app, std::string_view name, std::string_view passphrase,
                      AppState& state) {
  {
    // Drop the open database first, so that reopening the same one finds its
    // lock files free. From here on none is open until the new one is stored.
    auto guard = state.db.lock();
    if (!guard) return app_error(std::string(kPoisonedLockText));
    (*guard)->reset();
  }

  auto dir_answer = app.data_dir();
  if (!dir_answer) return app_error("failed to get app data dir: " + dir_answer.error());
  const std::string& dir = *dir_answer;
  if (auto made = create_app_data_dir(dir); !made) {
    return app_error("failed to create data dir " + display_text(dir) + ": " + made.error());
  }
  const std::string path = data_file(dir, db_file_name(name));

  // Key derivation and the index rebuild are slow: no lock is held here.
  auto opened = Database::open(path, as_bytes(passphrase));
  if (!opened.ok()) return engine_failure(opened.error());
  std::unique_ptr<Database> database = std::move(opened).value();
  auto pages = database->page_count();
  if (!pages.ok()) return engine_failure(pages.error());  // releases the new database
  const std::string shown_path = display_text(path);
  const uint32_t schema_version = database->schema_version();

  {
    auto guard = state.db.lock();
    if (!guard) return app_error(std::string(kPoisonedLockText));
    // Another call may have stored a database while this one was unlocked:
    // release that one before storing ours.
    (*guard)->reset();
    **guard = std::move(database);
  }
  {
    auto guard = state.db_path.lock();
    if (!guard) return app_error(std::string(kPoisonedLockText));
    **guard = path;
  }
  return db_info(shown_path, schema_version, *pages);
}

CommandAnswer close_db(AppState& state) {
  auto db_guard = state.db.lock();
  if (!db_guard) return app_error(std::string(kPoisonedLockText));
  (*db_guard)->reset();
  auto path_guard = state.db_path.lock();
  // The database is closed all the same when the path's lock is poisoned.
  if (!path_guard) return app_error(std::string(kPoisonedLockText));
  (*path_guard)->reset();
  return JsonValue::null();
}

CommandAnswer page_count(AppState& state) {
  return with_open_database(state, [](Database& database) -> CommandAnswer {
    auto pages = database.page_count();
    if (!pages.ok()) return engine_failure(pages.error());
    return JsonValue::unsigned_integer(*pages);
  });
}

CommandAnswer put(std::string_view collection, std::string_view payload, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    return change_then_checkpoint(database, [&]() -> CommandAnswer {
      auto id = database.put(collection, as_bytes(payload));
      if (!id.ok()) return engine_failure(id.error());
      return JsonValue::unsigned_integer(*id);
    });
  });
}

CommandAnswer get(uint64_t id, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    auto record = database.get(id);
    if (!record.ok()) return engine_failure(record.error());
    return record_dto(std::move(record).value());
  });
}

CommandAnswer index_term_count(AppState& state) {
  return with_open_database(state, [](Database& database) -> CommandAnswer {
    return JsonValue::unsigned_integer(database.index_term_count());
  });
}

CommandAnswer list(std::string_view collection, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    auto ids = database.list_ids(collection);
    if (!ids.ok()) return engine_failure(ids.error());
    JsonValue::Array views;
    views.reserve(ids->size());
    for (const uint64_t id : *ids) {
      auto record = database.get(id);
      if (!record.ok()) {
        // One unreadable record must not hide the others: report it and go on.
        const std::string line = "warning: skipping record " + std::to_string(id) + ": " +
                                 record.error().message() + "\n";
        std::fputs(line.c_str(), stderr);
        continue;
      }
      views.push_back(record_dto(std::move(record).value()));
    }
    return JsonValue::array(std::move(views));
  });
}

CommandAnswer search(std::string_view query, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    auto records = database.search(query);
    if (!records.ok()) return engine_failure(records.error());
    return record_list(std::move(records).value());
  });
}

CommandAnswer delete_record(uint64_t id, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    return change_then_checkpoint(database, [&]() -> CommandAnswer {
      auto deleted = database.delete_record(id);
      if (!deleted.ok()) return engine_failure(deleted.error());
      return JsonValue::null();
    });
  });
}

CommandAnswer history(uint64_t id, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    auto entries = database.history(id);
    if (!entries.ok()) return engine_failure(entries.error());
    JsonValue::Array views;
    views.reserve(entries->size());
    for (const VersionEntry& entry : *entries) views.push_back(history_entry(entry));
    return JsonValue::array(std::move(views));
  });
}

CommandAnswer restore(uint64_t id, uint32_t version, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    return change_then_checkpoint(database, [&]() -> CommandAnswer {
      auto restored = database.restore(id, version);
      if (!restored.ok()) return engine_failure(restored.error());
      return JsonValue::null();
    });
  });
}

CommandAnswer update(uint64_t id, std::string_view payload, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    return change_then_checkpoint(database, [&]() -> CommandAnswer {
      auto updated = database.update(id, as_bytes(payload));
      if (!updated.ok()) return engine_failure(updated.error());
      if (*updated != UpdateOutcome::PreviousTooLongToKeep) return JsonValue::null();
      // Saved, but History lacks the text it replaced: the page says so.
      JsonValue answer = JsonValue::object();
      answer.set("previous_version_kept", JsonValue::boolean(false));
      return answer;
    });
  });
}

CommandAnswer export_json(AppState& state) {
  return with_open_database(state, [](Database& database) -> CommandAnswer {
    auto document = database.export_json();
    if (!document.ok()) return engine_failure(document.error());
    return JsonValue::string(std::move(document).value());
  });
}

CommandAnswer export_encrypted(std::string_view passphrase, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    auto text = database.export_encrypted(as_bytes(passphrase));
    if (!text.ok()) return engine_failure(text.error());
    return JsonValue::string(std::move(text).value());
  });
}

CommandAnswer import_json(std::string_view json, AppState& state) {
  return with_open_database(state, [&](Database& database) -> CommandAnswer {
    return change_then_checkpoint(database, [&]() -> CommandAnswer {
      auto imported = database.import_json(json);
      if (!imported.ok()) return engine_failure(imported.error());
      return JsonValue::unsigned_integer(*imported);
    });
  });
}

}  // namespace qv::app
