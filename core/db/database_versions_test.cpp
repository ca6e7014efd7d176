#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/testing/database_fixture.h"
#include "core/util/base64.h"

namespace qv {
namespace {

std::vector<uint32_t> versions_of(const std::vector<VersionEntry>& entries) {
  std::vector<uint32_t> versions;
  for (const VersionEntry& entry : entries) versions.push_back(entry.version);
  return versions;
}

class VersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing::open_cheap_database(fs, kPath);
    ASSERT_TRUE(db);
  }
  // Stores a "_versions" record with this text directly, as an import would.
  uint64_t put_snapshot_text(std::string_view text) {
    return *db->put(kVersionsCollection, to_bytes(text));
  }

  static constexpr const char* kPath = "/db/notes.qv";
  static constexpr const char* kLog = "/db/notes.qv-wal";
  testing::FaultFileSystem fs;
  std::unique_ptr<Database> db;
};

TEST_F(VersionsTest, EachChangedPayloadKeepsThePreviousOneAsTheNextVersion) {
  ASSERT_EQ(*db->put("notes", to_bytes("first")), 1u);
  const Record original = *db->get(1);
  ASSERT_TRUE(db->update(1, to_bytes("second")).ok());
  ASSERT_TRUE(db->update(1, to_bytes("third")).ok());

  const auto history = *db->history(1);
  ASSERT_EQ(versions_of(history), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(history[0].payload, to_bytes("first"));
  EXPECT_EQ(history[0].original_collection, "notes");
  EXPECT_EQ(history[0].record_id, 1u);
  EXPECT_EQ(history[1].payload, to_bytes("second"));

  const Record current = *db->get(1);
  EXPECT_EQ(current.payload, to_bytes("third"));
  EXPECT_EQ(current.version, 1u) << "update leaves the record's own version alone";
  EXPECT_EQ(current.created_at, original.created_at);
  EXPECT_EQ(db->meta_record().next_id, 4u) << "two snapshots took ids 2 and 3";

  // The snapshot is an ordinary record of "_versions" with the compact text.
  const Record snapshot = *db->get(2);
  EXPECT_EQ(snapshot.collection, "_versions");
  const std::string text(as_text(snapshot.payload));
  EXPECT_EQ(text, "{\"created_at\":" + std::to_string(history[0].created_at) +
                      ",\"original_collection\":\"notes\",\"payload\":\"" +
                      base64_encode(to_bytes("first")) + "\",\"record_id\":1,\"version\":1}");
}

TEST_F(VersionsTest, AnUnchangedPayloadWritesNoSnapshot) {
  ASSERT_TRUE(db->put("notes", to_bytes("same")).ok());
  ASSERT_TRUE(db->update(1, to_bytes("same")).ok());
  EXPECT_TRUE(db->history(1)->empty());
  EXPECT_EQ(db->meta_record().next_id, 2u);
  EXPECT_EQ(db->get(1)->payload, to_bytes("same"));
}

TEST_F(VersionsTest, APreviousPayloadTooLongToKeepIsDroppedByUpdateAndKeptByRestore) {
  // "notes", a 13-digit time, record 1, version 1: 5904 bytes of payload make
  // a 7969-byte text, 5905 bytes a 7973-byte one.
  ASSERT_TRUE(db->put("notes", Bytes(5905, 'a')).ok());
  // The record stays cached, so the reads of the updates below add nothing
  // to the log.
  const size_t log_before = fs.contents(kLog).size();
  const auto dropped = db->update(1, to_bytes("new"));
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ(*dropped, UpdateOutcome::PreviousTooLongToKeep);
  EXPECT_EQ(db->meta_record().next_id, 2u) << "no snapshot, so no id taken";
  EXPECT_EQ(db->get(1)->payload, to_bytes("new"));
  EXPECT_TRUE(db->history(1)->empty());
  // One transaction of one page, the record's: neither a snapshot nor the
  // meta page went to the log, just as for an unchanged payload.
  const size_t log_between = fs.contents(kLog).size();
  ASSERT_EQ(*db->update(1, to_bytes("new")), UpdateOutcome::PayloadUnchanged);
  EXPECT_EQ(log_between - log_before, fs.contents(kLog).size() - log_between);

  ASSERT_EQ(*db->put("notes", Bytes(5904, 'b')), 2u);
  ASSERT_EQ(*db->update(2, to_bytes("fits")), UpdateOutcome::PreviousVersionKept)
      << "old payload 5904 bytes: 7969-byte text";
  ASSERT_EQ(db->history(2)->size(), 1u);
  EXPECT_EQ(db->get(3)->payload.size(), 7969u);

  // A restore writes the current payload as a version first, or nothing at
  // all: 5905 bytes as version 2 of record 2 make a 7973-byte text again.
  ASSERT_EQ(*db->update(2, Bytes(5905, 'c')), UpdateOutcome::PreviousVersionKept);
  const auto refused = db->restore(2, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "record payload too large: 7973 bytes, max 7972");
  EXPECT_EQ(db->meta_record().next_id, 5u);
  EXPECT_EQ(db->get(2)->payload, Bytes(5905, 'c'));
  EXPECT_EQ(versions_of(*db->history(2)), (std::vector<uint32_t>{1, 2}));
  // Once the current payload is short enough to keep, the restore goes ahead.
  ASSERT_EQ(*db->update(2, Bytes(5904, 'c')), UpdateOutcome::PreviousTooLongToKeep);
  ASSERT_TRUE(db->restore(2, 1).ok());
  EXPECT_EQ(db->get(2)->payload, Bytes(5904, 'b'));
  const auto history = *db->history(2);
  ASSERT_EQ(versions_of(history), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(history[2].payload, Bytes(5904, 'c'));
}

// Every note that put or update stored can be saved again, whatever its
// size: its earlier text goes into the history when its snapshot fits, and
// is left out (the update saying so) when it does not.
TEST(VersionsBoundTest, EveryStoredPayloadCanBeSavedAgainAndReadBackAfterAReopen) {
  // The snapshot text of an n-byte payload of record 1 in "notes", with a
  // 13-digit time and a one-digit version: 97 + 4 * ceil(n / 3) bytes.
  const auto fits = [](size_t n) { return 97 + 4 * ((n + 2) / 3) <= kMaxSnapshotText; };
  ASSERT_TRUE(fits(5904));
  ASSERT_FALSE(fits(5905));
  // The largest payload update accepts in "notes": sealed, 45 + 5 + 7986 + 28
  // bytes fill a page exactly.
  constexpr size_t kLargestUpdate = 7986;
  enum class Next { Shorter, Longer, Unchanged };
  const char* const next_names[] = {"shorter", "longer", "unchanged"};

  for (const size_t stored : {size_t{5800}, size_t{5904}, size_t{5905}, size_t{6000}, size_t{7000},
                              size_t{7972}, kLargestUpdate}) {
    for (const Next next : {Next::Shorter, Next::Longer, Next::Unchanged}) {
      SCOPED_TRACE(std::to_string(stored) + " bytes stored, next save " +
                   next_names[static_cast<int>(next)]);
      testing::FaultFileSystem fs;
      auto db = testing::open_cheap_database(fs, "/db/notes.qv");
      ASSERT_TRUE(db);
      // What the record held, in order, and the texts the history should keep.
      std::vector<Bytes> saved;
      std::vector<Bytes> kept;
      const auto save = [&](Bytes payload) {
        const Bytes previous = saved.back();
        const auto outcome = db->update(1, payload);
        ASSERT_TRUE(outcome.ok()) << payload.size() << " bytes: " << outcome.error().message();
        UpdateOutcome expected = UpdateOutcome::PayloadUnchanged;
        if (previous != payload) {
          expected = fits(previous.size()) ? UpdateOutcome::PreviousVersionKept
                                           : UpdateOutcome::PreviousTooLongToKeep;
        }
        EXPECT_EQ(*outcome, expected) << payload.size() << " bytes";
        if (expected == UpdateOutcome::PreviousVersionKept) kept.push_back(previous);
        saved.push_back(std::move(payload));
      };

      saved.push_back(stored <= 7972 ? Bytes(stored, 'a') : to_bytes("draft"));
      ASSERT_EQ(*db->put("notes", saved.back()), 1u);
      if (stored > 7972) save(Bytes(stored, 'a'));  // past put's limit: only update stores it
      switch (next) {
        case Next::Shorter:
          save(Bytes(stored - 1, 'b'));
          break;
        case Next::Longer:  // at the largest, a changed text of the same length
          save(Bytes(std::min(stored + 1, kLargestUpdate), 'b'));
          break;
        case Next::Unchanged:
          save(Bytes(stored, 'a'));
          break;
      }
      save(to_bytes("short now"));
      save(Bytes(stored, 'c'));
      ASSERT_TRUE(db->checkpoint().ok());
      db.reset();

      db = testing::reopen(fs, "/db/notes.qv");
      ASSERT_TRUE(db);
      EXPECT_EQ(db->get(1)->payload, saved.back());
      const auto history = db->history(1);
      ASSERT_TRUE(history.ok()) << history.error().message();
      ASSERT_EQ(history->size(), kept.size());
      for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ((*history)[i].version, i + 1);
        EXPECT_EQ((*history)[i].payload, kept[i]) << "version " << i + 1;
      }
      EXPECT_EQ(db->meta_record().next_id, 2 + kept.size()) << "an id for each kept version only";
    }
  }
}

TEST_F(VersionsTest, TheNewPayloadIsLimitedOnlyByThePage) {
  ASSERT_TRUE(db->put("notes", to_bytes("small")).ok());
  ASSERT_EQ(*db->update(1, Bytes(7986, 'x')), UpdateOutcome::PreviousVersionKept);
  // The old payload (7986 bytes) is too long to keep, so nothing at all is
  // written before the page refuses the new one.
  const auto refused = db->update(1, Bytes(7987, 'y'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "record payload too large: 8065 bytes, max 8064");
  EXPECT_EQ(db->meta_record().next_id, 3u);
  EXPECT_EQ(db->get(1)->payload, Bytes(7986, 'x'));
  EXPECT_EQ(db->history(1)->size(), 1u);

  ASSERT_TRUE(db->put("notes", to_bytes("tiny")).ok());  // id 3
  const auto too_big = db->update(3, Bytes(7987, 'y'));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "record payload too large: 8065 bytes, max 8064");
  // The snapshot of "tiny" was committed before the record's write failed.
  const auto history = *db->history(3);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].payload, to_bytes("tiny"));
  EXPECT_EQ(db->get(3)->payload, to_bytes("tiny"));
}

TEST_F(VersionsTest, UpdateOfRecordsThatAreNotLiveWritesNothing) {
  ASSERT_TRUE(db->put("notes", to_bytes("x")).ok());
  ASSERT_TRUE(db->delete_record(1).ok());
  for (const uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
    const auto result = db->update(id, to_bytes("y"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "record not found: id " + std::to_string(id));
  }
  EXPECT_EQ(db->meta_record().next_id, 2u);
  EXPECT_TRUE(db->history(99)->empty()) << "history of an id never handed out is empty";
}

TEST_F(VersionsTest, HistorySurvivesDeletionAndKeepsBinaryPayloads) {
  const Bytes binary = {0xFF, 0x00, 0xFE};
  ASSERT_TRUE(db->put("notes", binary).ok());
  ASSERT_TRUE(db->update(1, to_bytes("text")).ok());
  ASSERT_TRUE(db->delete_record(1).ok());
  const auto history = *db->history(1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].payload, binary);
}

TEST_F(VersionsTest, MalformedSnapshotsAreSkippedAndDoNotCountForNumbering) {
  ASSERT_TRUE(db->put("notes", to_bytes("v0")).ok());  // id 1
  put_snapshot_text("not json");
  put_snapshot_text(R"({"record_id":1,"payload":"djE="})");                       // no version
  put_snapshot_text(R"({"record_id":1,"version":9,"payload":"djE"})");            // not canonical
  put_snapshot_text(R"({"version":8,"payload":"djE="})");                         // no record_id
  put_snapshot_text(R"({"record_id":1,"version":4294967297,"payload":"djE="})");  // version 1
  put_snapshot_text(R"({"record_id":1,"version":3,"payload":"","created_at":"x"})");
  const auto history = *db->history(1);
  ASSERT_EQ(versions_of(history), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(history[0].payload, to_bytes("v1"));
  EXPECT_EQ(history[1].created_at, 0);
  EXPECT_EQ(history[1].original_collection, "");

  ASSERT_TRUE(db->update(1, to_bytes("changed")).ok());
  EXPECT_EQ(versions_of(*db->history(1)), (std::vector<uint32_t>{1, 3, 4}));
}

TEST_F(VersionsTest, VersionNumbersWrapAndEqualVersionsKeepTheirIdOrder) {
  ASSERT_TRUE(db->put("notes", to_bytes("now")).ok());                            // id 1
  put_snapshot_text(R"({"record_id":1,"version":4294967295,"payload":"YQ=="})");  // id 2: "a"
  put_snapshot_text(R"({"record_id":1,"version":7,"payload":"Yg=="})");           // id 3: "b"
  put_snapshot_text(R"({"record_id":1,"version":7,"payload":"Yw=="})");           // id 4: "c"
  ASSERT_TRUE(db->update(1, to_bytes("later")).ok());
  const auto history = *db->history(1);
  ASSERT_EQ(versions_of(history), (std::vector<uint32_t>{0, 7, 7, 4294967295u}));
  EXPECT_EQ(history[0].payload, to_bytes("now"));
  EXPECT_EQ(history[1].payload, to_bytes("b"));
  EXPECT_EQ(history[2].payload, to_bytes("c"));

  ASSERT_TRUE(db->restore(1, 7).ok());
  EXPECT_EQ(db->get(1)->payload, to_bytes("b")) << "restore takes the first entry of a version";
}

TEST_F(VersionsTest, RestoreWritesTheVersionBackAndKeepsEveryVersion) {
  ASSERT_TRUE(db->put("notes", to_bytes("one")).ok());
  ASSERT_TRUE(db->update(1, to_bytes("two")).ok());
  ASSERT_TRUE(db->restore(1, 1).ok());
  EXPECT_EQ(db->get(1)->payload, to_bytes("one"));
  const auto history = *db->history(1);
  ASSERT_EQ(versions_of(history), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(history[1].payload, to_bytes("two"));

  ASSERT_TRUE(db->restore(1, 1).ok()) << "same payload: no new version";
  EXPECT_EQ(db->history(1)->size(), 2u);

  const auto missing = db->restore(1, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "record not found: id 1");
}

TEST_F(VersionsTest, AnUnreadableRecordFailsEveryScanButNotAnUnchangedUpdate) {
  ASSERT_TRUE(db->put("notes", to_bytes("a")).ok());
  ASSERT_TRUE(db->put("notes", to_bytes("b")).ok());
  ASSERT_TRUE(db->checkpoint().ok());
  Bytes image = fs.contents(kPath);
  image[3 * PAGE_SIZE + HEADER_SIZE + 20] ^= 1;  // record 2's body: its page CRC no longer holds
  fs.set_contents(kPath, image);

  EXPECT_EQ(db->history(1).error().kind(), ErrorKind::ChecksumMismatch);
  EXPECT_EQ(db->update(1, to_bytes("changed")).error().kind(), ErrorKind::ChecksumMismatch);
  EXPECT_EQ(db->restore(1, 1).error().kind(), ErrorKind::ChecksumMismatch);
  EXPECT_TRUE(db->update(1, to_bytes("a")).ok());
}

TEST_F(VersionsTest, SnapshotsAreSearchableOnlyAfterTheIndexIsRebuilt) {
  ASSERT_TRUE(db->put("notes", to_bytes("draft")).ok());
  ASSERT_TRUE(db->update(1, to_bytes("final")).ok());
  EXPECT_TRUE(db->search("version")->empty());
  ASSERT_TRUE(db->checkpoint().ok());
  db.reset();
  db = testing::reopen(fs, kPath);
  const auto found = *db->search("version");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].collection, "_versions");
}

TEST_F(VersionsTest, ASnapshotRecordCanItselfBeVersioned) {
  ASSERT_TRUE(db->put("notes", to_bytes("a")).ok());
  ASSERT_TRUE(db->update(1, to_bytes("b")).ok());  // snapshot id 2
  ASSERT_TRUE(db->update(2, to_bytes("rewritten")).ok());
  const auto history = *db->history(2);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].original_collection, "_versions");
}

}  // namespace
}  // namespace qv
