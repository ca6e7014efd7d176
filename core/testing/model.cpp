/*
 * Keeps an in-memory picture of the expected records and checks a live Database against it. Change
 * values describe operations, and DatabaseModel::apply replays them on the records map, keeping
 * each replaced payload in versions. outcomes_of lists the states an interrupted change may leave.
 * compare_with_model runs the record checks, then history, then search, and stops at the first
 * non-empty message. compare_with_any accepts the first outcome that matches.
 */
#include "core/testing/model.h"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "core/db/snapshot.h"
#include "core/db/tokenizer.h"
#include "core/util/utf8.h"

namespace qv::testing {
namespace {

// Quotes at most the first 60 bytes and adds the full length, so a 100-byte payload shows 60
// bytes, then "...", then "(100 bytes)".
std::string shown(ByteView bytes) {
  std::string text(as_text(bytes).substr(0, 60));
  if (bytes.size() > 60) text += "...";
  return "\"" + text + "\" (" + std::to_string(bytes.size()) + " bytes)";
}

// Joins ids with commas and no spaces, as in [3,7,9].
template <typename T>
std::string shown_ids(const std::vector<T>& ids) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < ids.size(); ++i) out << (i ? "," : "") << ids[i];
  out << "]";
  return out.str();
}

std::string compare_records(Database& db, const DatabaseModel& model) {
  const auto all = db.all_records();
  if (!all.ok()) return "all_records failed: " + all.error().message();
  // Maps each id to its record in `all`, whose storage outlives the map; every record the model
  // matches is erased, so whatever remains is unknown to the model.
  std::map<uint64_t, const Record*> seen;
  for (const Record& record : *all) {
    // Version snapshots are records of their own and are not model records, so they are left out
    // here.
    if (record.collection != kVersionsCollection) seen[record.id] = &record;
  }
  for (const auto& [id, expected] : model.records) {
    const auto found = seen.find(id);
    if (expected.deleted) {
      if (found != seen.end())
        return "record " + std::to_string(id) + " is deleted but all_records lists it";
      continue;
    }
    if (found == seen.end()) return "record " + std::to_string(id) + " is missing from all_records";
    const Record& record = *found->second;
    if (record.collection != expected.collection || record.payload != expected.payload) {
      return "record " + std::to_string(id) + " holds " + record.collection + "/" +
             shown(record.payload) + ", expected " + expected.collection + "/" +
             shown(expected.payload);
    }
    // all_records must never hand back a record whose own deleted flag is set.
    if (record.deleted) return "record " + std::to_string(id) + " is listed with its deleted mark";
    seen.erase(found);
  }
  if (!seen.empty())
    return "all_records lists record " + std::to_string(seen.begin()->first) +
           " unknown to the model";

  // Second pass, through get: a deleted record must fail with exactly RecordNotFound; any other
  // error, or a success, is a difference.
  for (const auto& [id, expected] : model.records) {
    const auto got = db.get(id);
    if (expected.deleted) {
      if (got.ok() || got.error().kind() != ErrorKind::RecordNotFound) {
        return "get(" + std::to_string(id) + ") of a deleted record: " +
               (got.ok() ? std::string("a record") : got.error().message());
      }
      continue;
    }
    if (!got.ok()) return "get(" + std::to_string(id) + ") failed: " + got.error().message();
    if (got->id != id || got->collection != expected.collection ||
        got->payload != expected.payload) {
      return "get(" + std::to_string(id) + ") differs from all_records";
    }
  }

  // Collections are gathered from deleted records too, so a collection whose records are all
  // deleted must list as empty.
  std::set<std::string> collections;
  for (const auto& [id, record] : model.records) collections.insert(record.collection);
  for (const std::string& collection : collections) {
    std::vector<uint64_t> expected;
    for (const auto& [id, record] : model.records) {
      // The map yields ids in ascending order, so list_ids must return them sorted ascending to
      // compare equal.
      if (!record.deleted && record.collection == collection) expected.push_back(id);
    }
    const auto listed = db.list_ids(collection);
    if (!listed.ok()) return "list_ids(" + collection + ") failed: " + listed.error().message();
    if (*listed != expected) {
      return "list_ids(" + collection + ") gives " + shown_ids(*listed) + ", expected " +
             shown_ids(expected);
    }
  }
  return "";
}

std::string compare_history(Database& db, const DatabaseModel& model,
                            const std::vector<uint64_t>& only) {
  for (const auto& [id, expected] : model.records) {
    // A non-empty `only` limits the check to those ids; ids in `only` that the model lacks are
    // never looked at.
    if (!only.empty() && std::find(only.begin(), only.end(), id) == only.end()) continue;
    const auto entries = db.history(id);
    if (!entries.ok())
      return "history(" + std::to_string(id) + ") failed: " + entries.error().message();
    // Deleted records are checked too. A record never changed has no versions, so its history must
    // be empty.
    if (entries->size() != expected.versions.size()) {
      return "history(" + std::to_string(id) + ") has " + std::to_string(entries->size()) +
             " versions, expected " + std::to_string(expected.versions.size());
    }
    for (size_t i = 0; i < entries->size(); ++i) {
      const VersionEntry& entry = (*entries)[i];
      if (entry.version != i + 1 || entry.payload != expected.versions[i] ||
          entry.record_id != id) {
        return "history(" + std::to_string(id) + ") version " + std::to_string(i + 1) + " holds " +
               std::to_string(entry.version) + "/" + shown(entry.payload) + ", expected " +
               shown(expected.versions[i]);
      }
    }
  }
  return "";
}

std::string compare_search(Database& db, const DatabaseModel& model, size_t max_terms) {
  std::map<std::string, std::vector<uint64_t>> holders;
  for (const auto& [id, record] : model.records) {
    // Payloads that are not valid UTF-8 contribute no terms, because the tokenizer only sees text.
    if (record.deleted || !is_valid_utf8(record.payload)) continue;
    for (const std::string& token : tokenize(as_text(record.payload))) holders[token].push_back(id);
  }
  size_t searched = 0;
  // Spread the sampled terms over the whole vocabulary.
  const size_t stride =
      max_terms == 0 || holders.size() <= max_terms ? 1 : holders.size() / max_terms;
  size_t position = 0;
  for (const auto& [term, expected] : holders) {
    // position counts every term and only every stride-th term is searched. With 1000 terms and
    // max_terms 100 the stride is 10, giving positions 0, 10, 20 and so on. With max_terms 0, or
    // with no more terms than max_terms, the stride is 1.
    if (position++ % stride != 0) continue;
    // The floor division can sample more terms than max_terms: 250 terms with a limit of 100 give
    // stride 2 and 125 candidates, so this cap stops the loop at 100 searches.
    if (max_terms != 0 && searched++ >= max_terms) break;
    const auto found = db.search(term);
    if (!found.ok()) return "search(" + term + ") failed: " + found.error().message();
    std::vector<uint64_t> ids;
    for (const Record& record : *found) {
      if (record.collection != kVersionsCollection) ids.push_back(record.id);
    }
    // Order matters: the hits must come back in ascending id order, as the map built them.
    if (ids != expected)
      return "search(" + term + ") finds " + shown_ids(ids) + ", expected " + shown_ids(expected);
  }
  return "";
}

}  // namespace

// Each factory fills only the fields its kind reads; the others keep their defaults.
Change Change::put(uint64_t id, std::string collection, Bytes payload) {
  Change change;
  change.kind = Kind::Put;
  change.id = id;
  change.collection = std::move(collection);
  change.payload = std::move(payload);
  return change;
}

Change Change::update(uint64_t id, Bytes payload) {
  Change change;
  change.kind = Kind::Update;
  change.id = id;
  change.payload = std::move(payload);
  return change;
}

Change Change::remove(uint64_t id) {
  Change change;
  change.kind = Kind::Delete;
  change.id = id;
  return change;
}

// `version` counts from 1, as in history().
Change Change::restore(uint64_t id, uint32_t version) {
  Change change;
  change.kind = Kind::Restore;
  change.id = id;
  change.version = version;
  return change;
}

Change Change::import(std::vector<std::pair<uint64_t, ModelRecord>> records) {
  Change change;
  change.kind = Kind::Import;
  change.imported = std::move(records);
  return change;
}

void DatabaseModel::apply(const Change& change) {
  switch (change.kind) {
    case Change::Kind::Put:
      // A put replaces any earlier model record of that id whole, with its versions cleared.
      records[change.id] = {change.collection, change.payload, false, {}};
      break;
    case Change::Kind::Update: {
      ModelRecord& record = records.at(change.id);
      // An update that leaves the payload unchanged adds no version; at() throws std::out_of_range
      // for an id the model lacks.
      if (record.payload != change.payload) record.versions.push_back(record.payload);
      record.payload = change.payload;
      break;
    }
    case Change::Kind::Delete:
      // Deleting sets only the mark; payload and versions stay, so history is still compared.
      records.at(change.id).deleted = true;
      break;
    case Change::Kind::Restore: {
      ModelRecord& record = records.at(change.id);
      // `restored` is a copy rather than a reference, because the push_back below can reallocate
      // versions. Version 2 reads versions[1]; version 0 wraps to a huge index and at() throws.
      const Bytes restored = record.versions.at(change.version - 1);
      if (record.payload != restored) record.versions.push_back(record.payload);
      record.payload = restored;
      break;
    }
    case Change::Kind::Import:
      for (const auto& [id, imported] : change.imported) {
        // operator[] creates an empty record for an id new to the model. The old versions are
        // moved out and put back after the whole-record assignment, so the versions field of an
        // imported record is discarded.
        ModelRecord& record = records[id];
        std::vector<Bytes> versions = std::move(record.versions);
        record = imported;
        record.versions = std::move(versions);
      }
      break;
  }
}

// Ids come out ascending, with deleted records skipped.
std::vector<uint64_t> DatabaseModel::live_ids() const {
  std::vector<uint64_t> ids;
  for (const auto& [id, record] : records) {
    if (!record.deleted) ids.push_back(id);
  }
  return ids;
}

// Outcomes come in the order before, then the middle state, then after. Updating record 5 from "a"
// to "b" with no earlier versions gives payload "a" with no versions, payload "a" with versions
// ["a"], then payload "b" with versions ["a"].
std::vector<DatabaseModel> outcomes_of(const DatabaseModel& before, const Change& change) {
  std::vector<DatabaseModel> outcomes{before};
  DatabaseModel after = before;
  after.apply(change);
  // Put, Delete and Import yield only the states before and after.
  if (change.kind == Change::Kind::Update || change.kind == Change::Kind::Restore) {
    const ModelRecord& old_record = before.records.at(change.id);
    const Bytes& new_payload = change.kind == Change::Kind::Update
                                   ? change.payload
                                   : old_record.versions.at(change.version - 1);
    // When the payload does not change, apply adds no version, so there is no middle state to
    // allow.
    if (new_payload != old_record.payload) {
      DatabaseModel snapshot_only = before;
      snapshot_only.records.at(change.id).versions.push_back(old_record.payload);
      outcomes.push_back(std::move(snapshot_only));
    }
  }
  outcomes.push_back(std::move(after));
  return outcomes;
}

// History is skipped when options.history is false; search always runs if the earlier checks found
// nothing.
std::string compare_with_model(Database& db, const DatabaseModel& model,
                               const CompareOptions& options) {
  std::string difference = compare_records(db, model);
  if (difference.empty() && options.history)
    difference = compare_history(db, model, options.history_ids);
  if (difference.empty()) difference = compare_search(db, model, options.max_terms);
  return difference;
}

// Each outcome is compared in full until one matches; the messages carry their outcome index, as
// in "outcome 0: ...; outcome 1: ...".
std::string compare_with_any(Database& db, const std::vector<DatabaseModel>& outcomes,
                             const CompareOptions& options) {
  std::string differences;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const std::string difference = compare_with_model(db, outcomes[i], options);
    if (difference.empty()) return "";
    differences += (i ? "; outcome " : "outcome ") + std::to_string(i) + ": " + difference;
  }
  return differences;
}

// Each word advances `state` by a fixed step and mixes it with shifts and multiplies. The same
// starting state therefore always gives the same text, and the caller's state carries on from
// where it stopped. Zero words give an empty string and leave state unchanged.
std::string random_words(uint64_t& state, int words) {
  static constexpr std::array<std::string_view, 24> kVocabulary = {
      "amber",  "basil",   "cedar",  "delta", "ember", "fjord",  "grove",  "harbor",
      "iris",   "juniper", "kelp",   "lumen", "maple", "nectar", "onyx",   "pebble",
      "quartz", "rowan",   "sorrel", "thyme", "umber", "violet", "willow", "zephyr",
  };
  std::string text;
  for (int i = 0; i < words; ++i) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (i) text += ' ';
    // The mixed value picks one of the 24 words by remainder; when it is divisible by 7, a number
    // below 1000 is joined straight onto the word, as in "maple412".
    text += kVocabulary[z % kVocabulary.size()];
    // A number now and then keeps payloads of the same words apart.
    if (z % 7 == 0) text += std::to_string(z % 1000);
  }
  return text;
}

}  // namespace qv::testing
