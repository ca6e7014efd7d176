// A page file with a long run of never-written pages, on the real file
// system, where such a run is a hole: a full scan jumps over it.
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/storage/meta.h"
#include "core/storage/page.h"
#include "core/testing/database_fixture.h"
#include "core/testing/export_document.h"
#include "core/testing/temp_dir.h"

namespace qv {
namespace {

// The real file system, counting the log's syncs and the page file's reads.
struct Counts {
  int log_syncs = 0;
  int page_reads = 0;
};

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class CountingFile final : public File {
 public:
  CountingFile(std::unique_ptr<File> file, std::string path, Counts& counts)
      : file_(std::move(file)), path_(std::move(path)), counts_(counts) {}
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
    if (ends_with(path_, ".qv")) ++counts_.page_reads;
    return file_->read_at(offset, buffer);
  }
  Result<size_t> write_at(uint64_t offset, ByteView data) override {
    return file_->write_at(offset, data);
  }
  Result<uint64_t> length() override { return file_->length(); }
  Result<void> set_length(uint64_t length) override { return file_->set_length(length); }
  Result<void> sync() override {
    if (ends_with(path_, "-wal")) ++counts_.log_syncs;
    return file_->sync();
  }
  Result<uint64_t> next_data(uint64_t offset) override { return file_->next_data(offset); }

 private:
  std::unique_ptr<File> file_;
  std::string path_;
  Counts& counts_;
};

class CountingFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, FileSystem::posix().open(path));
    return std::unique_ptr<File>(std::make_unique<CountingFile>(std::move(file), path, counts));
  }
  Result<std::unique_ptr<File>> open_exclusive(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, FileSystem::posix().open_exclusive(path));
    return std::unique_ptr<File>(std::make_unique<CountingFile>(std::move(file), path, counts));
  }
  Result<void> sync_directory(const std::string& path) override {
    return FileSystem::posix().sync_directory(path);
  }
  Counts counts;
};

TEST(SparsePageFileTest, OneRecordFarAlongCostsWhatOneRecordAtTheStartCosts) {
  // 2^20 + 1: the largest id an import takes into a new database; its page
  // lies 8 GiB into the page file, all of it before the page a hole.
  Counts costs[2];
  const uint64_t ids[2] = {1, (uint64_t{1} << 20) + 1};
  for (int i = 0; i < 2; ++i) {
    testing::TempDir dir;
    const std::string path = dir.file("notes.qv");
    {
      auto db = testing::open_cheap_database(FileSystem::posix(), path);
      ASSERT_EQ(
          *db->import_json(testing::export_document(testing::export_record_json(ids[i], "x"))), 1u);
      ASSERT_TRUE(db->checkpoint().ok());
    }
    CountingFileSystem fs;
    auto db = testing::reopen(fs, path);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->list_ids("notes"), std::vector<uint64_t>{ids[i]});
    costs[i] = fs.counts;
  }
  EXPECT_EQ(costs[1].log_syncs, costs[0].log_syncs);
  // One read more for each of the two scans (the open's rebuild and the
  // list): the hole's first page, read before the hole is asked for.
  EXPECT_LE(costs[1].page_reads, costs[0].page_reads + 2);
}

TEST(SparsePageFileTest, TheLargestIdIsStoredCheckpointedAndReopenedOnThisFileSystem) {
  // Its page ends the page file at 8 TiB. The counter is raised near the
  // bound by hand, as a run of imports at their id bound would.
  testing::TempDir dir;
  const std::string path = dir.file("notes.qv");
  {
    auto db = testing::open_cheap_database(FileSystem::posix(), path);
    ASSERT_EQ(*db->put("notes", to_bytes("first")), 1u);
    ASSERT_TRUE(db->checkpoint().ok());
  }
  testing::rewrite_meta(FileSystem::posix(), path,
                        [](DbMeta& meta) { meta.next_id = kMaxRecordId - 100; });
  const std::string document =
      testing::export_document(testing::export_record_json(kMaxRecordId, "last"));
  {
    auto db = testing::reopen(FileSystem::posix(), path);
    ASSERT_TRUE(db);
    ASSERT_EQ(*db->import_json(document), 1u);
    const auto checkpointed = db->checkpoint();
    ASSERT_TRUE(checkpointed.ok()) << checkpointed.error().message();
    EXPECT_EQ(*db->page_count(), kMaxRecordId + 2);
    EXPECT_EQ(*db->page_count() * PAGE_SIZE, uint64_t{1} << 43);
    // Every id is taken now.
    EXPECT_EQ(db->put("notes", to_bytes("more")).error().message(),
              "I/O error: page offset overflow");
  }
  auto db = testing::reopen(FileSystem::posix(), path);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->list_ids("notes"), (std::vector<uint64_t>{1, kMaxRecordId}));
  EXPECT_EQ(db->get(kMaxRecordId)->payload, to_bytes("last"));
  EXPECT_EQ(db->search("last")->size(), 1u);
}

}  // namespace
}  // namespace qv
