// A power loss while a checkpoint grows the page file by a page can leave the
// file's new length anywhere the file system had written back so far (its
// blocks are 4 KiB, a page is 8 KiB), so the page file may end in half a
// page. Every page a checkpoint writes is still in the log until the page
// file has been flushed, so the recovery at the next open rewrites that page
// whole. The open must therefore let the recovery run before it insists on
// a length that is a multiple of the page size.
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/io/testing/fault_file_system.h"
#include "core/storage/page.h"
#include "core/storage/wal.h"
#include "core/testing/database_fixture.h"

namespace qv {
namespace {

constexpr const char* kPath = "/db/growth.qv";

TEST(PageFileGrowthTest, HalfAPageAtTheEndIsMendedByTheRecovery) {
  testing::FaultFileSystem fs;
  auto db = testing::open_cheap_database(fs, kPath);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->put("notes", as_bytes("first")).ok());
  ASSERT_TRUE(db->checkpoint().ok());
  const Bytes pages = fs.contents(kPath);  // meta page and record 1
  ASSERT_EQ(pages.size(), 3 * PAGE_SIZE);
  // The put of record 2 is committed: its page (page 3) and the meta page
  // are in the log, which is flushed.
  ASSERT_TRUE(db->put("notes", as_bytes("second")).ok());
  const Bytes log = fs.contents(wal_path(kPath));
  db.reset();

  // The checkpoint had begun to write page 3 when the power went: the file
  // kept the first 4 KiB of it.
  Bytes torn = pages;
  torn.resize(3 * PAGE_SIZE + 4096, 0x5A);
  fs.set_contents(kPath, torn);
  fs.set_contents(wal_path(kPath), log);

  auto reopened = Database::open(fs, kPath, as_bytes("secret"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  const auto second = (*reopened)->get(2);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->payload, to_bytes("second"));
  EXPECT_EQ(fs.contents(kPath).size(), 4 * PAGE_SIZE);
}

}  // namespace
}  // namespace qv
