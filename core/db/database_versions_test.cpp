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

TEST_F(VersionsTest, SnapshotTextLimitIsCheckedBeforeAnIdIsTaken) {
  // "notes", a 13-digit time, record 1, version 1: 5904 bytes of payload make
  // a 7969-byte text, 5905 bytes a 7973-byte one.
  ASSERT_TRUE(db->put("notes", Bytes(5905, 'a')).ok());
  const auto refused = db->update(1, to_bytes("new"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "record payload too large: 7973 bytes, max 7972");
  EXPECT_EQ(db->meta_record().next_id, 2u);
  EXPECT_EQ(db->get(1)->payload.size(), 5905u);

  ASSERT_EQ(*db->put("notes", Bytes(5904, 'b')), 2u);
  ASSERT_TRUE(db->update(2, to_bytes("fits")).ok()) << "old payload 5904 bytes: 7969-byte text";
  const auto history = *db->history(2);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(db->get(3)->payload.size(), 7969u);
}

TEST_F(VersionsTest, TheNewPayloadIsLimitedOnlyByThePage) {
  ASSERT_TRUE(db->put("notes", to_bytes("small")).ok());
  ASSERT_TRUE(db->update(1, Bytes(7986, 'x')).ok());
  const auto refused = db->update(1, Bytes(7987, 'y'));
  ASSERT_FALSE(refused.ok());
  // The old payload (7986 bytes) is too large to snapshot, so the refusal
  // comes from the snapshot limit first.
  EXPECT_EQ(refused.error().kind(), ErrorKind::PayloadTooLarge);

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
