// The engine against a plain map: random puts, updates, deletes, checkpoints,
// reopens and crashes, after each of which every record must read back as
// the model says.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/testing/database_fixture.h"

namespace qv {
namespace {

// A path inside the fault file system, so crash() can drop unsynced writes.
constexpr const char* kPath = "/db/model.qv";

// The expected state of one live record.
struct ModelRecord {
  std::string collection;
  Bytes payload;
};

// Runs random operations against the database and mirrors each successful change in model_, which
// holds only live records keyed by the id the database returned.
class ModelCheck {
 public:
  explicit ModelCheck(uint32_t seed) : random_(seed) {
    db_ = testing::open_cheap_database(fs_, kPath);
  }

  void run(int steps) {
    // A failed ASSERT inside a helper only returns from that helper, so the loop checks HasFailure
    // to stop at the first failure.
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      // Of nine outcomes, three put, two update, and delete, checkpoint, reopen and crash get one
      // each.
      switch (pick(9)) {
        case 0:
        case 1:
        case 2:
          put();
          break;
        case 3:
        case 4:
          update();
          break;
        case 5:
          remove();
          break;
        case 6:
          ASSERT_TRUE(db_->checkpoint().ok());
          break;
        case 7:
          reopen();
          break;
        case 8:
          crash();
          break;
      }
      verify();
    }
  }

 private:
  // Uniform over 0 to bound - 1; bound must be at least 1, which is why callers return early on an
  // empty model.
  uint64_t pick(uint64_t bound) {
    return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_);
  }

  Bytes random_payload() {
    // The length is 0 to 299, so empty payloads occur too.
    Bytes payload(pick(300));
    for (uint8_t& byte : payload) byte = static_cast<uint8_t>('a' + pick(26));
    return payload;
  }

  uint64_t live_id() {
    auto it = model_.begin();
    std::advance(it, static_cast<long>(pick(model_.size())));
    return it->first;
  }

  void put() {
    const std::string collection = pick(2) ? "notes" : "todo";
    const Bytes payload = random_payload();
    const auto id = db_->put(collection, payload);
    ASSERT_TRUE(id.ok()) << id.error().message();
    model_[*id] = {collection, payload};
  }

  void update() {
    if (model_.empty()) return;
    const uint64_t id = live_id();
    // One update in four writes the payload the record already holds.
    const Bytes payload = pick(4) == 0 ? model_[id].payload : random_payload();
    ASSERT_TRUE(db_->update(id, payload).ok());
    model_[id].payload = payload;
  }

  void remove() {
    if (model_.empty()) return;
    const uint64_t id = live_id();
    ASSERT_TRUE(db_->delete_record(id).ok());
    model_.erase(id);
  }

  void reopen() {
    db_.reset();
    db_ = testing::reopen(fs_, kPath);
    ASSERT_TRUE(db_);
  }

  // Every change above committed before it returned, so a crash loses none.
  void crash() {
    fs_.crash();
    db_.reset();
    db_ = testing::reopen(fs_, kPath);
    ASSERT_TRUE(db_);
  }

  void verify() {
    ASSERT_TRUE(db_);
    std::map<uint64_t, ModelRecord> seen;
    const auto records = db_->all_records();
    ASSERT_TRUE(records.ok()) << records.error().message();
    for (const Record& record : *records) {
      // Records in kVersionsCollection are history written by the database itself, which the model
      // does not track.
      if (record.collection != kVersionsCollection)
        seen[record.id] = {record.collection, record.payload};
    }
    // The size check catches records the model lacks; the loop catches wrong contents.
    ASSERT_EQ(seen.size(), model_.size());
    for (const auto& [id, expected] : model_) {
      ASSERT_EQ(seen[id].collection, expected.collection) << id;
      ASSERT_EQ(seen[id].payload, expected.payload) << id;
    }
  }

  std::mt19937 random_;
  testing::FaultFileSystem fs_;
  std::unique_ptr<Database> db_;
  std::map<uint64_t, ModelRecord> model_;
};

TEST(DatabaseModelTest, RandomOperationsMatchAPlainMap) {
  // Fixed seeds make each failing run reproducible.
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ModelCheck(seed).run(150);
  }
}

}  // namespace
}  // namespace qv
