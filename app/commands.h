// The bodies of the database commands: the lifecycle (open_db, close_db,
// page_count), records and search (put, get, list, delete, search,
// index_term_count) and versions and export (update, history, restore,
// export_json, export_encrypted, import_json).
//
// Each body gets its arguments already read (the dispatcher does that, and
// locks nothing before). A database command then:
//   1. locks `db`; a poisoned lock answers kPoisonedLockText;
//   2. answers "no database is open" when none is;
//   3. calls the engine; after a successful change (put, delete, update,
//      restore, import_json) it checkpoints, and answers the checkpoint's
//      error text when that fails, although the change is committed;
//   4. builds the answer value, or the error text, while `db` is still held;
//   5. releases `db` by returning. The caller writes the answer as JSON only
//      then, so a long answer never holds up other commands.
// No command but close_db holds `db_path`; the lock order is `db`, `db_path`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/data_dir.h"
#include "app/outcome.h"
#include "app/state.h"
#include "core/db/record.h"
#include "core/db/snapshot.h"
#include "core/util/json.h"

namespace qv::app {

inline constexpr std::string_view kNoDatabaseText = "no database is open";

// A command's one answer: a JSON value on success, or the error text the page
// sees (written as a JSON string).
class CommandAnswer : public Outcome<JsonValue> {
 public:
  using Outcome::Outcome;
  // The compact JSON of the value, or of the error text as a JSON string.
  [[nodiscard]] std::string to_json() const;
};

// The JSON views, fields in this order:
// RecordDto {id, collection, created_at, updated_at, deleted, payload}.
[[nodiscard]] JsonValue record_dto(Record record);
// HistoryEntry {version, created_at, original_collection, payload}.
[[nodiscard]] JsonValue history_entry(const VersionEntry& entry);
// DbInfo {path, schema_version, pages}.
[[nodiscard]] JsonValue db_info(std::string_view path, uint32_t schema_version, uint64_t pages);

// Keeps the ASCII letters, digits, "-" and "_" of `name`, in order; drops
// everything else (blanks, dots, separators, non-ASCII). Not trimmed,
// shortened or case-folded.
[[nodiscard]] std::string sanitize_db_name(std::string_view name);
// "{sanitized or 'default'}.qv".
[[nodiscard]] std::string db_file_name(std::string_view name);

// Lifecycle.
[[nodiscard]] CommandAnswer open_db(AppHandle& app, std::string_view name,
                                    std::string_view passphrase, AppState& state);
[[nodiscard]] CommandAnswer close_db(AppState& state);
[[nodiscard]] CommandAnswer page_count(AppState& state);

// Records and search.
[[nodiscard]] CommandAnswer put(std::string_view collection, std::string_view payload,
                                AppState& state);
[[nodiscard]] CommandAnswer get(uint64_t id, AppState& state);
[[nodiscard]] CommandAnswer index_term_count(AppState& state);
[[nodiscard]] CommandAnswer list(std::string_view collection, AppState& state);
[[nodiscard]] CommandAnswer search(std::string_view query, AppState& state);
[[nodiscard]] CommandAnswer delete_record(uint64_t id, AppState& state);

// Versions and export.
[[nodiscard]] CommandAnswer history(uint64_t id, AppState& state);
[[nodiscard]] CommandAnswer restore(uint64_t id, uint32_t version, AppState& state);
// Answers null, or {"previous_version_kept":false} when the payload it
// replaced was too long to keep as a version.
[[nodiscard]] CommandAnswer update(uint64_t id, std::string_view payload, AppState& state);
[[nodiscard]] CommandAnswer export_json(AppState& state);
[[nodiscard]] CommandAnswer export_encrypted(std::string_view passphrase, AppState& state);
[[nodiscard]] CommandAnswer import_json(std::string_view json, AppState& state);

}  // namespace qv::app
