// The database handle over a log whose append failed half way: nothing it
// acknowledged may be lost, at the next checkpoint or at the next open.
#include <gtest/gtest.h>

#include "core/database.h"
#include "core/testing/database_fixture.h"
#include "core/testing/fault_file_system.h"

namespace qv {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;

constexpr const char* kPath = "notes.qv";
constexpr const char* kLog = "notes.qv-wal";

std::string text_of(const Record& record) { return std::string(as_text(record.payload)); }

TEST(DatabaseLogTest, TornAppendWhoseCutBackFailsRefusesEveryWriteUntilReopened) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "power lost before the reopen" : "closed before the reopen");
    FaultFileSystem fs;
    auto db = testing::open_cheap_database(fs, kPath);
    ASSERT_EQ(*db->put("notes", to_bytes("alpha")), 1u);
    ASSERT_TRUE(db->checkpoint().ok());
    const std::string document = *db->export_json();

    // The next append is torn after 100 bytes and cannot be cut back.
    fs.set_max_io_bytes(100, kLog);
    fs.fail_after(FaultOp::Write, 1, kLog);
    fs.fail_next(FaultOp::SetLength, kLog);
    const auto torn = db->put("notes", to_bytes("beta"));
    ASSERT_FALSE(torn.ok());
    EXPECT_EQ(torn.error().kind(), ErrorKind::Io);
    fs.set_max_io_bytes(0);

    // From now on nothing may be acknowledged behind the torn bytes.
    const auto gamma = db->put("notes", to_bytes("gamma"));
    ASSERT_FALSE(gamma.ok());
    const std::string broken = gamma.error().message();
    EXPECT_NE(broken.find("is in an unknown state after a failed write"), std::string::npos);
    EXPECT_NE(broken.find("reopen the database"), std::string::npos);
    EXPECT_EQ(db->update(1, to_bytes("changed")).error().message(), broken);
    EXPECT_EQ(db->delete_record(1).error().message(), broken);
    EXPECT_EQ(db->checkpoint().error().message(), broken);
    EXPECT_EQ(db->import_json(document).error().message(), broken);

    db.reset();
    if (crash) fs.crash();
    db = testing::reopen(fs, kPath);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(text_of(*db->get(1)), "alpha");
    EXPECT_EQ(db->meta_record().next_id, 2u);
    const auto next = db->put("notes", to_bytes("gamma"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_TRUE(db->checkpoint().ok());
    db.reset();
    db = testing::reopen(fs, kPath);
    EXPECT_EQ(text_of(*db->get(*next)), "gamma");
  }
}

}  // namespace
}  // namespace qv
