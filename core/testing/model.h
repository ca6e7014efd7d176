// A plain model of what a database should hold, for the crash and
// corruption tests: every record by id with its collection, payload, deleted
// mark and the payloads of its versions, and a comparison that reads a
// database through every read path (get, list_ids, all_records, history,
// search) and names the first difference.
//
// The model knows nothing of the engine's pages or log; a test keeps it in
// step with the changes whose calls returned success, and for a change that
// was interrupted it asks for the outcomes that change may leave
// (outcomes_of) and accepts a database that matches any one of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/util/bytes.h"

namespace qv::testing {

struct ModelRecord {
  std::string collection;
  Bytes payload;
  bool deleted = false;
  std::vector<Bytes> versions;  // the payload of version n at [n - 1]

  bool operator==(const ModelRecord&) const = default;
};

// One change to a database, as the model and the tests describe it.
struct Change {
  enum class Kind { Put, Update, Delete, Restore, Import };
  Kind kind = Kind::Put;
  uint64_t id = 0;         // Put: the id the put will take
  std::string collection;  // Put
  Bytes payload;           // Put, Update
  uint32_t version = 0;    // Restore
  // Import: the records of the document, each replacing the record of its
  // id whole (its versions stay: they are records of their own).
  std::vector<std::pair<uint64_t, ModelRecord>> imported;

  static Change put(uint64_t id, std::string collection, Bytes payload);
  static Change update(uint64_t id, Bytes payload);
  static Change remove(uint64_t id);
  static Change restore(uint64_t id, uint32_t version);
  static Change import(std::vector<std::pair<uint64_t, ModelRecord>> records);
};

class DatabaseModel {
 public:
  std::map<uint64_t, ModelRecord> records;

  // Applies a change whose call returned success.
  void apply(const Change& change);
  [[nodiscard]] std::vector<uint64_t> live_ids() const;
  bool operator==(const DatabaseModel&) const = default;
};

// What the database may hold after `change` was interrupted at any point:
// the model before it, the model after it, and for an update that changes
// the payload also the state between its two commits (the snapshot of the
// old payload written, the record not yet changed).
[[nodiscard]] std::vector<DatabaseModel> outcomes_of(const DatabaseModel& before,
                                                     const Change& change);

struct CompareOptions {
  bool history = true;  // compare history() of every record
  // When not empty, history() is compared for these ids only.
  std::vector<uint64_t> history_ids;
  size_t max_terms = 0;  // search at most this many terms (0: every term)
};

// "" when `db` reads back exactly as `model` says through get, list_ids,
// all_records, history and search; otherwise the first difference. Records
// of the "_versions" collection are checked through history only. Search is
// checked for every token of the live payloads: its hits outside
// "_versions" must be the live records holding that token.
[[nodiscard]] std::string compare_with_model(Database& db, const DatabaseModel& model,
                                             const CompareOptions& options = {});

// "" when `db` matches one of `outcomes` (the first difference from each
// otherwise, joined).
[[nodiscard]] std::string compare_with_any(Database& db, const std::vector<DatabaseModel>& outcomes,
                                           const CompareOptions& options = {});

// A random text of `words` lower-case words drawn from a fixed vocabulary of
// non-stop-words, so that searches find several records per word.
[[nodiscard]] std::string random_words(uint64_t& state, int words);

}  // namespace qv::testing
