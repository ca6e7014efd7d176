/*
 * Builds throwaway databases for tests and opens them. cheap_meta gives a meta record with the
 * smallest costs, and write_database writes that record through a Pager as the file's only page,
 * then syncs. The create, rewrite and reopen helpers wrap these calls with gtest assertions.
 * open_cheap_database runs create_cheap_database and then reopen.
 */
#include "core/testing/database_fixture.h"

#include <gtest/gtest.h>

#include "core/storage/meta.h"
#include "core/storage/pager.h"

namespace qv::testing {

DbMeta cheap_meta() {
  DbMeta meta;
  // A fixed salt with fixed costs makes the derived key depend on the passphrase alone, the same
  // in every run.
  meta.salt.fill(7);
  meta.m_cost = 8;
  meta.t_cost = 1;
  meta.p_cost = 1;
  return meta;
}

Result<void> write_database(FileSystem& fs, const std::string& path, const DbMeta& meta) {
  // An error from opening the pager or from writing the page is returned as it is, before any
  // sync.
  QV_ASSIGN_OR_RETURN(Pager pager, Pager::open(fs, path));
  QV_TRY(pager.write_page(encode_meta_page(meta)));
  return pager.sync();
}

Result<void> write_cheap_database(FileSystem& fs, const std::string& path) {
  return write_database(fs, path, cheap_meta());
}

void create_cheap_database(FileSystem& fs, const std::string& path) {
  const auto written = write_cheap_database(fs, path);
  // A failed ASSERT here returns only from this void helper, so the calling test keeps running
  // past it.
  ASSERT_TRUE(written.ok()) << written.error().message();
}

void rewrite_meta(FileSystem& fs, const std::string& path,
                  const std::function<void(DbMeta&)>& change) {
  auto pager = Pager::open(fs, path);
  ASSERT_TRUE(pager.ok());
  DbMeta meta = *decode_meta_page(*pager->read_page(0));
  // `change` edits the decoded copy, which is encoded again in full before it is written back to
  // page 0.
  change(meta);
  ASSERT_TRUE(pager->write_page(encode_meta_page(meta)).ok());
  ASSERT_TRUE(pager->sync().ok());
}

std::unique_ptr<Database> reopen(FileSystem& fs, const std::string& path,
                                 std::string_view passphrase) {
  auto db = Database::open(fs, path, as_bytes(passphrase));
  EXPECT_TRUE(db.ok()) << db.error().message();
  // On failure the EXPECT records the error and nullptr comes back, so callers must check the
  // pointer before using it.
  return db.ok() ? std::move(db).value() : nullptr;
}

std::unique_ptr<Database> open_cheap_database(FileSystem& fs, const std::string& path,
                                              std::string_view passphrase) {
  // If creation fails, its assertion ends only create_cheap_database; reopen still runs and
  // reports its own failure.
  create_cheap_database(fs, path);
  return reopen(fs, path, passphrase);
}

}  // namespace qv::testing
