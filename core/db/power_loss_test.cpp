// Power loss at every file operation of every kind of change.
//
// Each change (create, put, update with a new payload, delete, restore,
// import of 100 records), followed by the checkpoint the command layer runs
// after it, is first run once to count its K changing file operations
// (writes, length changes, syncs). Then, for every crash point i in 0..K, the
// same change runs again on the same starting database with the file system
// frozen after i operations, as if the process had died there, and the power
// goes under one of five damage models:
//   - drop-all: every unsynced operation is lost;
//   - keep-or-drop: each unsynced write and length change reaches the disk
//     whole or not at all, at random;
//   - torn: each 512-byte sector of each unsynced write is kept or lost;
//   - garbage-512 / garbage-4k: each 512-byte sector, or each 4 KiB block, of
//     each unsynced write is kept, lost, or holds random bytes.
// The power goes a second time while the next open replays the log, after a
// few of its operations. Then the database must open and read back as the
// model says:
// the change wholly there when its call returned success, else wholly there
// or wholly absent (an update may also stop between its two commits, with
// the snapshot written and the record unchanged). It must then take a new
// change and keep it across a further crash.
//
// A second suite fails one log or page-file write or sync (once, or twice in
// a row) during each change, then cuts a further change by a power loss;
// where the failure hits a log fsync (the abort of a failed import, the
// emptying at the checkpoint), also with the database closed and reopened
// before that further change, the power cutting the reopen too. Its changes
// include an import that fails half way, after logging a page.
//
// A third fails a put's or a delete's commit at its write and then the
// abort's fsync, and cuts the power before any later append at each sector
// of the abort's batch: the change answered as failed must never come back.
//
// The random models run with four seeds. Crash points are all taken where
// K is small; the import samples them (its first and last five operations
// and six more spread by the seed, so that the seeds together cover about a
// third of them). Creating a database derives its key at full cost, which
// makes each open slow: every crash point of create is tried with drop-all
// and one other model in turn. QV_POWER_LOSS_SEEDS sets the number of seeds;
// QV_POWER_LOSS_FULL=1 takes every crash point of the import and every model
// and seed for create.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/wal.h"
#include "core/testing/database_fixture.h"
#include "core/testing/export_document.h"
#include "core/testing/model.h"

namespace qv {
namespace {

using testing::Change;
using testing::CrashPlan;
using testing::DatabaseModel;
using testing::ModelRecord;
using testing::SectorFate;
using testing::UnsyncedWrite;

constexpr const char* kPath = "/db/power.qv";

uint64_t environment_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

uint64_t mix(uint64_t a, uint64_t b = 0, uint64_t c = 0) {
  uint64_t z = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull ^
               (c + 0x8CB92BA72F3D8DD7ull) * 0x94D049BB133111EBull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

enum class Damage { DropAll, KeepOrDrop, Torn, Garbage512, Garbage4K };
constexpr Damage kDamages[] = {Damage::DropAll, Damage::KeepOrDrop, Damage::Torn,
                               Damage::Garbage512, Damage::Garbage4K};

const char* damage_name(Damage damage) {
  switch (damage) {
    case Damage::DropAll:
      return "drop-all";
    case Damage::KeepOrDrop:
      return "keep-or-drop";
    case Damage::Torn:
      return "torn";
    case Damage::Garbage512:
      return "garbage-512";
    case Damage::Garbage4K:
      return "garbage-4k";
  }
  return "";
}

CrashPlan plan_for(Damage damage, uint64_t seed) {
  CrashPlan plan;
  plan.seed = seed;
  if (damage == Damage::DropAll) return plan;
  plan.keep_set_length = [seed](const std::string&, int index) {
    return mix(seed, static_cast<uint64_t>(index), 1) % 2 == 0;
  };
  switch (damage) {
    case Damage::KeepOrDrop:
      plan.sectors = [seed](const UnsyncedWrite& write, uint64_t) {
        return mix(seed, static_cast<uint64_t>(write.index)) % 2 ? SectorFate::Kept
                                                                 : SectorFate::Lost;
      };
      break;
    case Damage::Torn:
      plan.sectors = [seed](const UnsyncedWrite& write, uint64_t sector) {
        return mix(seed, static_cast<uint64_t>(write.index), sector) % 2 ? SectorFate::Kept
                                                                         : SectorFate::Lost;
      };
      break;
    case Damage::Garbage512:
    case Damage::Garbage4K: {
      const uint64_t block = damage == Damage::Garbage512 ? 512 : 4096;
      plan.sectors = [seed, block](const UnsyncedWrite& write, uint64_t sector) {
        switch (mix(seed, static_cast<uint64_t>(write.index), sector / block) % 3) {
          case 0:
            return SectorFate::Kept;
          case 1:
            return SectorFate::Lost;
          default:
            return SectorFate::Garbage;
        }
      };
      break;
    }
    case Damage::DropAll:
      break;
  }
  return plan;
}

// One kind of change: what it does to the model and how it is run.
struct Operation {
  std::string name;
  Change change;
  std::function<bool(Database&)> run;  // true when the change's call succeeded
  bool fails = false;                  // its call fails even when nothing else does
};

struct Figures {
  uint64_t k = 0;
  int runs = 0;
  int succeeded = 0;  // runs whose change returned success
  std::map<std::string, int> outcomes;
};

// The starting database: plain records, a record with a version, a deleted
// record, all checkpointed. No change touches record 6.
class PowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FaultFileSystem fs;
    auto db = testing::open_cheap_database(fs, kPath);
    ASSERT_TRUE(db);
    put(*db, "notes", "amber basil cedar");
    put(*db, "notes", "delta ember fjord");
    put(*db, "todo", "grove harbor iris");
    ASSERT_TRUE(db->update(1, as_bytes("amber juniper kelp")).ok());  // snapshot: id 4
    base.apply(Change::update(1, to_bytes("amber juniper kelp")));
    put(*db, "notes", "lumen maple");  // id 5
    ASSERT_TRUE(db->delete_record(5).ok());
    base.apply(Change::remove(5));
    put(*db, "todo", "violet willow");  // id 6
    ASSERT_TRUE(db->checkpoint().ok());
    next_id = db->meta_record().next_id;
    ASSERT_EQ(next_id, 7u);
    db.reset();
    pages = fs.contents(kPath);
    log = fs.contents(wal_path(kPath));
  }

  void put(Database& db, const std::string& collection, const std::string& payload) {
    const auto id = db.put(collection, as_bytes(payload));
    ASSERT_TRUE(id.ok()) << id.error().message();
    base.apply(Change::put(*id, collection, to_bytes(payload)));
  }

  std::vector<Operation> operations() const {
    std::vector<Operation> ops;
    ops.push_back(
        {"put", Change::put(next_id, "notes", to_bytes("nectar onyx pebble")),
         [](Database& db) { return db.put("notes", as_bytes("nectar onyx pebble")).ok(); }});
    ops.push_back({"update", Change::update(2, to_bytes("delta quartz rowan")),
                   [](Database& db) { return db.update(2, as_bytes("delta quartz rowan")).ok(); }});
    ops.push_back(
        {"delete", Change::remove(3), [](Database& db) { return db.delete_record(3).ok(); }});
    ops.push_back(
        {"restore", Change::restore(1, 1), [](Database& db) { return db.restore(1, 1).ok(); }});
    // 99 new records and one that replaces record 2.
    std::vector<std::pair<uint64_t, ModelRecord>> imported;
    std::string records;
    uint64_t words = 7;
    for (uint64_t i = 0; i < 100; ++i) {
      const uint64_t id = i == 50 ? 2 : next_id + (i < 50 ? i : i - 1);
      const std::string text = testing::random_words(words, 6);
      imported.push_back({id, ModelRecord{"imported", to_bytes(text), false, {}}});
      records += (i ? "," : "") + testing::export_record_json(id, text, "imported");
    }
    const std::string document = testing::export_document(records);
    ops.push_back({"import", Change::import(std::move(imported)),
                   [document](Database& db) { return db.import_json(document).ok(); }});
    // Its second record is too large: the import fails after it has logged
    // the first record's page, and its transaction is aborted.
    const std::string failing = testing::export_document(
        testing::export_record_json(7, "quince", "imported") + "," +
        testing::export_record_json(8, std::string(8000, 'q'), "imported"));
    ops.push_back({"failed_import", Change::import({}),
                   [failing](Database& db) { return db.import_json(failing).ok(); }, true});
    return ops;
  }

  // History reads every record: checked for the records the changes touch.
  testing::CompareOptions options(const Operation& op) const {
    if (op.change.kind == Change::Kind::Import)
      return {.history = true, .history_ids = {2}, .max_terms = 6};
    return {.history = true, .history_ids = {1, 2, 3, next_id}, .max_terms = 12};
  }

  // A file system holding the starting database, as on disk.
  void restore_base(testing::FaultFileSystem& fs) const {
    fs.set_contents(kPath, pages);
    fs.set_contents(wal_path(kPath), log);
  }

  // K: the changing file operations of `op` and its checkpoint. The run also
  // checks the kept-up term index against one rebuilt from the records.
  uint64_t dry_run(const Operation& op) {
    testing::FaultFileSystem fs;
    restore_base(fs);
    auto db = testing::reopen(fs, kPath);
    if (!db) return 0;
    const uint64_t start = fs.mutations();
    EXPECT_TRUE(op.run(*db)) << op.name;
    EXPECT_TRUE(db->checkpoint().ok());
    const uint64_t k = fs.mutations() - start;
    DatabaseModel after = base;
    after.apply(op.change);
    EXPECT_EQ(testing::compare_with_model(*db, after, options(op)), "")
        << op.name << ", index kept up";
    EXPECT_TRUE(db->rebuild_index().ok());
    EXPECT_EQ(testing::compare_with_model(*db, after, options(op)), "")
        << op.name << ", index rebuilt";
    return k;
  }

  // One crash of `op` after `point` operations under `damage`, then a second
  // one during the recovery at the next open; "" when the database came back
  // as it may.
  std::string crash_once(const Operation& op, uint64_t point, Damage damage, uint64_t seed,
                         Figures& figures) {
    testing::FaultFileSystem fs;
    restore_base(fs);
    auto db = testing::reopen(fs, kPath);
    if (!db) return "the starting database does not open";
    fs.freeze_after(point);
    const bool succeeded = op.run(*db);
    (void)db->checkpoint();
    fs.crash(plan_for(damage, seed));
    db.reset();
    // The power goes again while the next open replays the log: after a
    // handful of its operations, under the same model.
    fs.freeze_after(mix(seed, point, 5) % 8);
    (void)Database::open(fs, kPath, as_bytes("secret"));
    fs.crash(plan_for(damage, mix(seed, 1)));

    auto reopened = Database::open(fs, kPath, as_bytes("secret"));
    if (!reopened.ok()) return "does not open after the crash: " + reopened.error().message();
    std::vector<DatabaseModel> outcomes = testing::outcomes_of(base, op.change);
    if (succeeded) outcomes = {outcomes.back()};
    std::string differences;
    size_t matched = outcomes.size();
    for (size_t i = 0; i < outcomes.size() && matched == outcomes.size(); ++i) {
      const std::string difference =
          testing::compare_with_model(**reopened, outcomes[i], options(op));
      if (difference.empty()) {
        matched = i;
      } else {
        differences += "; outcome " + std::to_string(i) + ": " + difference;
      }
    }
    if (matched == outcomes.size()) {
      return std::string(succeeded ? "the change returned success" : "the change failed") +
             differences;
    }
    ++figures.runs;
    figures.succeeded += succeeded ? 1 : 0;
    DatabaseModel model = outcomes[matched];
    const char* state = model == base                    ? "absent"
                        : matched + 1 == outcomes.size() ? "applied"
                                                         : "snapshot only";
    ++figures.outcomes[std::string(succeeded ? "succeeded, " : "failed, ") + state];

    // The recovered database takes a new change and keeps it.
    const auto id = (*reopened)->put("notes", as_bytes("sorrel thyme"));
    if (!id.ok()) return "a put after the recovery fails: " + id.error().message();
    if (auto done = (*reopened)->checkpoint(); !done.ok())
      return "checkpoint after the recovery: " + done.error().message();
    model.apply(Change::put(*id, "notes", to_bytes("sorrel thyme")));
    reopened->reset();
    fs.crash();
    auto again = Database::open(fs, kPath, as_bytes("secret"));
    if (!again.ok()) return "does not open after a second crash: " + again.error().message();
    const std::string difference = testing::compare_with_model(
        **again, model, {.history = false, .history_ids = {}, .max_terms = 4});
    return difference.empty() ? "" : "after a second crash: " + difference;
  }

  // The crash points to try out of 0..k.
  static std::vector<uint64_t> crash_points(uint64_t k, uint64_t seed, bool full) {
    std::set<uint64_t> points;
    if (full || k <= 40) {
      for (uint64_t i = 0; i <= k; ++i) points.insert(i);
    } else {
      for (uint64_t i = 0; i <= 4; ++i) points.insert(i);
      for (uint64_t i = k - 4; i <= k; ++i) points.insert(i);
      for (uint64_t i = 0; i < 6; ++i) points.insert(5 + mix(seed, i, 99) % (k - 9));
    }
    return {points.begin(), points.end()};
  }

  DatabaseModel base;
  uint64_t next_id = 0;
  Bytes pages;
  Bytes log;
};

void print_figures(const std::string& name, const Figures& figures, int points) {
  std::cout << name << ": K = " << figures.k << ", " << points << " crash points, " << figures.runs
            << " crashes survived\n";
  for (const auto& [outcome, count] : figures.outcomes)
    std::cout << "  " << count << "  " << outcome << "\n";
}

class PowerLossChangeTest : public PowerLossTest, public ::testing::WithParamInterface<int> {};

TEST_P(PowerLossChangeTest, EveryCrashPointUnderEveryDamageModel) {
  const Operation op = operations().at(static_cast<size_t>(GetParam()));
  const uint64_t seeds = environment_number("QV_POWER_LOSS_SEEDS", 4);
  const bool full = environment_number("QV_POWER_LOSS_FULL", 0) != 0;
  Figures figures;
  figures.k = dry_run(op);
  ASSERT_GT(figures.k, 0u);
  std::set<uint64_t> tried;
  for (const Damage damage : kDamages) {
    for (uint64_t seed = 1; seed <= (damage == Damage::DropAll ? 1 : seeds); ++seed) {
      for (const uint64_t point :
           crash_points(figures.k, mix(seed, static_cast<uint64_t>(damage)), full)) {
        tried.insert(point);
        SCOPED_TRACE(op.name + ", " + damage_name(damage) + ", seed " + std::to_string(seed) +
                     ", crash after " + std::to_string(point) + " of " + std::to_string(figures.k) +
                     " operations");
        const std::string problem = crash_once(op, point, damage, mix(seed, point), figures);
        ASSERT_EQ(problem, "");
      }
    }
  }
  print_figures(op.name, figures, static_cast<int>(tried.size()));
}

std::string change_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"put",     "update", "delete",
                                       "restore", "import", "failed_import"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Changes, PowerLossChangeTest, ::testing::Range(0, 5), change_name);

// A failed log or page-file write or sync (once, or twice in a row, so that
// the abort of the failed commit fails too and the transaction is dropped),
// then a further change, deleting record 6, cut by a power loss at each of
// its first operations under a damage model in turn. After a failed log
// fsync the database is also closed and reopened before the delete, the
// power cutting the reopen or the delete (at each of their first 24
// operations): an emptying whose fsync failed must be flushed by the next
// open before it appends. Whatever the change and the
// failure, the database must come back as one of the outcomes of both
// changes.
class TransientFaultTest : public PowerLossTest, public ::testing::WithParamInterface<int> {};

TEST_P(TransientFaultTest, AFailedWriteOrSyncThenAPowerLossLosesNothingAcknowledged) {
  const Operation op = operations().at(static_cast<size_t>(GetParam()));
  struct Target {
    testing::FaultOp call;
    const char* suffix;
  };
  const Target targets[] = {{testing::FaultOp::Write, "-wal"},
                            {testing::FaultOp::Sync, "-wal"},
                            {testing::FaultOp::Write, ".qv"},
                            {testing::FaultOp::Sync, ".qv"}};
  std::map<std::string, int> outcomes;
  int runs = 0;
  for (const Target& target : targets) {
    // How many such calls the change and its checkpoint make.
    int calls = 0;
    {
      testing::FaultFileSystem fs;
      restore_base(fs);
      auto db = testing::reopen(fs, kPath);
      ASSERT_TRUE(db);
      const int before = fs.calls(target.call, target.suffix);
      ASSERT_EQ(op.run(*db), !op.fails);
      ASSERT_TRUE(db->checkpoint().ok());
      calls = fs.calls(target.call, target.suffix) - before;
    }
    // Where the change makes many such calls (the import's page writes), the
    // first and last four and four spread between them.
    std::set<int> failing_calls;
    for (int i = 0; i < calls; ++i) {
      if (calls <= 12 || i < 4 || i >= calls - 4 || (i - 4) % ((calls - 8) / 4 + 1) == 0) {
        failing_calls.insert(i);
      }
    }
    const bool log_sync =
        target.call == testing::FaultOp::Sync && std::string(target.suffix) == "-wal";
    for (const int failing : failing_calls) {
      for (const int in_a_row : {1, 2}) {
        for (const bool reopen : {false, true}) {
          if (reopen && !log_sync) continue;
          // The import's large database makes each check slow: every other
          // point there.
          for (uint64_t point = 0; point < (reopen ? 24u : 12u);
               point += op.change.kind == Change::Kind::Import && !op.fails ? 2 : 1) {
            const Damage damage = kDamages[(static_cast<uint64_t>(failing) + point) % 5];
            SCOPED_TRACE(op.name + ": " +
                         (target.call == testing::FaultOp::Write ? "write " : "sync ") +
                         std::to_string(failing) + " of " + std::to_string(calls) + " on \"" +
                         target.suffix + "\" fails " + std::to_string(in_a_row) + " time(s), " +
                         (reopen ? "closed, " : "") + "then a power loss (" + damage_name(damage) +
                         ") after " + std::to_string(point) + " operations of the " +
                         (reopen ? "reopen and the " : "") + "delete");
            testing::FaultFileSystem fs;
            restore_base(fs);
            auto db = testing::reopen(fs, kPath);
            ASSERT_TRUE(db);
            for (int i = 0; i < in_a_row; ++i) fs.fail_after(target.call, failing, target.suffix);
            const bool changed = op.run(*db);
            const bool checkpointed = db->checkpoint().ok();
            if (reopen) db.reset();
            fs.freeze_after(point);
            if (reopen) {
              auto again = Database::open(fs, kPath, as_bytes("secret"));
              if (again.ok()) db = std::move(again).value();
            }
            const bool deleted = db && db->delete_record(6).ok();
            if (db) (void)db->checkpoint();
            fs.crash(plan_for(damage, mix(failing, point)));
            db.reset();
            // The next boot: the disk as the crash left it, and no fault still
            // armed.
            testing::FaultFileSystem disk;
            disk.set_contents(kPath, fs.contents(kPath));
            disk.set_contents(wal_path(kPath), fs.contents(wal_path(kPath)));

            auto reopened = Database::open(disk, kPath, as_bytes("secret"));
            ASSERT_TRUE(reopened.ok()) << reopened.error().message();
            std::vector<DatabaseModel> expected;
            std::vector<DatabaseModel> first = testing::outcomes_of(base, op.change);
            if (changed) first = {first.back()};
            for (const DatabaseModel& model : first) {
              DatabaseModel with_delete = model;
              with_delete.apply(Change::remove(6));
              if (!deleted) expected.push_back(model);
              expected.push_back(with_delete);
            }
            ASSERT_EQ(testing::compare_with_any(**reopened, expected, options(op)), "");
            ++runs;
            ++outcomes[std::string(changed ? "change succeeded" : "change failed") +
                       (changed && !checkpointed ? " (its checkpoint failed)" : "") +
                       (reopen ? ", reopened" : "") +
                       (deleted ? ", delete succeeded" : ", delete cut")];
          }
        }
      }
    }
  }
  std::cout << op.name << " with a failed call, then a power loss: " << runs
            << " crashes survived\n";
  for (const auto& [outcome, count] : outcomes)
    std::cout << "  " << count << "  " << outcome << "\n";
}

INSTANTIATE_TEST_SUITE_P(Changes, TransientFaultTest, ::testing::Range(0, 6), change_name);

// A commit whose append fails at its write, then the abort that follows it
// written but its fsync failing, so that the change is answered as failed
// with the abort's batch in the log unflushed and the cut-back behind it
// unflushed too; then the power goes before any later append and takes one
// sector of that batch, or every sector from one on, for each of its
// sectors. A few reads before the change move the batch across the sector
// boundaries, and a put committed in front of them, not yet checkpointed,
// must come back. The change answered as failed must never come back.
TEST_F(PowerLossTest, AFailedCommitWhoseAbortIsNotFlushedNeverComesBack) {
  const std::vector<Operation> ops = operations();
  const std::string log_path = wal_path(kPath);
  int runs = 0;
  for (const Operation& op : {ops.at(0), ops.at(2)}) {  // put, delete
    for (const bool committed_before : {false, true}) {
      for (int reads = 0; reads <= 10; ++reads) {
        DatabaseModel expected = base;
        // The database as the change finds it.
        const auto arrive = [&](testing::FaultFileSystem& fs) {
          restore_base(fs);
          auto db = testing::reopen(fs, kPath);
          if (!db) return db;
          if (committed_before) {
            const auto id = db->put("notes", as_bytes("sorrel thyme"));
            EXPECT_TRUE(id.ok());
            expected = base;
            expected.apply(Change::put(*id, "notes", to_bytes("sorrel thyme")));
          }
          for (int i = 0; i < reads; ++i) EXPECT_TRUE(db->get(1).ok());
          return db;
        };
        // The log writes and fsyncs of the change: its commit is the last
        // write, and every append before it (the read of a delete) one write
        // and one fsync.
        int writes = 0;
        int syncs = 0;
        {
          testing::FaultFileSystem fs;
          auto db = arrive(fs);
          ASSERT_TRUE(db);
          const int writes_before = fs.calls(testing::FaultOp::Write, "-wal");
          const int syncs_before = fs.calls(testing::FaultOp::Sync, "-wal");
          ASSERT_TRUE(op.run(*db));
          writes = fs.calls(testing::FaultOp::Write, "-wal") - writes_before;
          syncs = fs.calls(testing::FaultOp::Sync, "-wal") - syncs_before;
          ASSERT_EQ(writes, syncs);
        }
        for (const bool tail : {false, true}) {
          uint64_t sectors = 1;
          for (uint64_t lost = 0; lost < sectors; ++lost) {
            SCOPED_TRACE(op.name + (committed_before ? ", a put committed before" : "") + ", " +
                         std::to_string(reads) + " reads, then the power takes sector " +
                         std::to_string(lost) + (tail ? " and every later one" : " only"));
            testing::FaultFileSystem fs;
            auto db = arrive(fs);
            ASSERT_TRUE(db);
            // The commit's write fails; the abort's first fsync (flushing
            // the cut-back of the commit) passes, and the one after its
            // batch fails.
            const int writes_before = fs.calls(testing::FaultOp::Write, "-wal");
            const int syncs_before = fs.calls(testing::FaultOp::Sync, "-wal");
            fs.fail_after(testing::FaultOp::Write, writes - 1, "-wal");
            fs.fail_after(testing::FaultOp::Sync, syncs, "-wal");
            ASSERT_FALSE(op.run(*db));
            // Past the failed write, the abort's write and two fsyncs, and
            // nothing else.
            ASSERT_EQ(fs.calls(testing::FaultOp::Write, "-wal") - writes_before, writes + 1);
            ASSERT_EQ(fs.calls(testing::FaultOp::Sync, "-wal") - syncs_before, syncs + 1);
            CrashPlan plan;
            plan.sectors = [&](const UnsyncedWrite& write, uint64_t sector) {
              if (write.path != log_path) return SectorFate::Kept;
              const uint64_t first = write.offset / testing::kSectorSize;
              const uint64_t index = sector / testing::kSectorSize - first;
              sectors = std::max(
                  sectors, (write.offset + write.size - 1) / testing::kSectorSize - first + 1);
              return index == lost || (tail && index > lost) ? SectorFate::Lost : SectorFate::Kept;
            };
            fs.crash(plan);  // the cut-back never reached the disk
            db.reset();

            testing::FaultFileSystem disk;
            disk.set_contents(kPath, fs.contents(kPath));
            disk.set_contents(log_path, fs.contents(log_path));
            auto reopened = Database::open(disk, kPath, as_bytes("secret"));
            ASSERT_TRUE(reopened.ok()) << reopened.error().message();
            ASSERT_EQ(testing::compare_with_model(**reopened, expected, options(op)), "");
            ++runs;
          }
          ASSERT_GE(sectors, 2u) << "the abort's batch was not left unflushed";
        }
      }
    }
  }
  std::cout << "a failed commit, its abort unflushed, then a power loss: " << runs
            << " crashes survived\n";
}

// Creating a database: a crash at any point leaves either no database, and
// the next open creates one, or the new empty database.
TEST(PowerLossCreateTest, ACrashWhileCreatingLeavesAnEmptyDatabase) {
  const bool full = environment_number("QV_POWER_LOSS_FULL", 0) != 0;
  const uint64_t seeds = full ? environment_number("QV_POWER_LOSS_SEEDS", 4) : 1;
  uint64_t k = 0;
  {
    testing::FaultFileSystem fs;
    auto created = Database::open(fs, kPath, as_bytes("secret"));
    ASSERT_TRUE(created.ok());
    k = fs.mutations();
  }
  Figures figures;
  figures.k = k;
  for (uint64_t point = 0; point <= k; ++point) {
    for (const Damage damage : kDamages) {
      // Each open derives the key at full cost: outside the full run, every
      // crash point is tried with drop-all and with one other model in turn.
      if (!full && damage != Damage::DropAll && damage != kDamages[1 + point % 4]) continue;
      for (uint64_t seed = 1; seed <= (damage == Damage::DropAll ? 1 : seeds); ++seed) {
        SCOPED_TRACE(std::string("create, ") + damage_name(damage) + ", seed " +
                     std::to_string(seed) + ", crash after " + std::to_string(point) + " of " +
                     std::to_string(k) + " operations");
        testing::FaultFileSystem fs;
        fs.freeze_after(point);
        const bool succeeded = Database::open(fs, kPath, as_bytes("secret")).ok();
        fs.crash(plan_for(damage, mix(seed, point)));
        auto reopened = Database::open(fs, kPath, as_bytes("secret"));
        ASSERT_TRUE(reopened.ok()) << reopened.error().message();
        EXPECT_EQ((*reopened)->meta_record().next_id, 1u);
        EXPECT_EQ(testing::compare_with_model(**reopened, {}), "");
        ++figures.runs;
        figures.succeeded += succeeded ? 1 : 0;
        ++figures.outcomes[succeeded ? "succeeded, opens empty" : "failed, opens empty"];
      }
    }
  }
  print_figures("create", figures, static_cast<int>(k + 1));
}

}  // namespace
}  // namespace qv
