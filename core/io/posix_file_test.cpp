// The real file system behind FileSystem::posix(), on files in a fresh
// temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "core/io/file.h"
#include "core/testing/temp_dir.h"

namespace qv {
namespace {

CoreError os_error(int code) { return CoreError::io(IoError::from_errno(code)); }

class PosixFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<File> open(const std::string& name) {
    auto file = FileSystem::posix().open(dir.file(name));
    EXPECT_TRUE(file.ok()) << file.error().message();
    return file.ok() ? std::move(file).value() : nullptr;
  }

  testing::TempDir dir;
};

TEST_F(PosixFileTest, OpenCreatesTheFileForItsOwnerAloneAndNeverTruncates) {
  {
    auto file = open("notes.qv");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file->length(), 0u);
    ASSERT_EQ(*file->write_at(0, as_bytes("kept")), 4u);
  }
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("notes.qv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = open("notes.qv");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->length(), 4u);
  EXPECT_EQ(testing::read_file(dir.file("notes.qv")), to_bytes("kept"));
}

TEST_F(PosixFileTest, ReadsAndWritesAtOffsets) {
  auto file = open("data");
  ASSERT_TRUE(file);
  ASSERT_EQ(*file->write_at(0, as_bytes("abcdef")), 6u);
  ASSERT_EQ(*file->write_at(2, as_bytes("XY")), 2u);
  // A write past the end extends the file; the gap reads as zeros.
  ASSERT_EQ(*file->write_at(10, as_bytes("z")), 1u);
  EXPECT_EQ(*file->length(), 11u);

  Bytes buffer(11, 0xEE);
  ASSERT_EQ(*file->read_at(0, buffer), 11u);
  EXPECT_EQ(buffer, (Bytes{'a', 'b', 'X', 'Y', 'e', 'f', 0, 0, 0, 0, 'z'}));

  // A read that reaches the end is short; one at or past the end reads 0.
  Bytes tail(8, 0xEE);
  ASSERT_EQ(*file->read_at(8, tail), 3u);
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 3), (Bytes{0, 0, 'z'}));
  EXPECT_EQ(*file->read_at(11, tail), 0u);
  EXPECT_EQ(*file->read_at(1000, tail), 0u);
}

TEST_F(PosixFileTest, SetLengthCutsAndExtendsWithZeros) {
  auto file = open("data");
  ASSERT_TRUE(file);
  ASSERT_EQ(*file->write_at(0, as_bytes("abcdef")), 6u);
  ASSERT_TRUE(file->set_length(3).ok());
  EXPECT_EQ(*file->length(), 3u);
  ASSERT_TRUE(file->set_length(5).ok());
  EXPECT_EQ(*file->length(), 5u);
  ASSERT_TRUE(file->sync().ok());
  EXPECT_EQ(testing::read_file(dir.file("data")), (Bytes{'a', 'b', 'c', 0, 0}));
}

TEST_F(PosixFileTest, OffsetsBeyondWhatTheSystemTakesAreRefusedBeforeAnyCall) {
  auto file = open("data");
  ASSERT_TRUE(file);
  const uint64_t too_far = static_cast<uint64_t>(LLONG_MAX) + 1;
  Bytes buffer(4);
  EXPECT_EQ(file->read_at(too_far, buffer).error(), os_error(EINVAL));
  EXPECT_EQ(file->write_at(too_far, as_bytes("x")).error(), os_error(EFBIG));
  EXPECT_EQ(file->set_length(too_far).error(), os_error(EFBIG));
  EXPECT_EQ(*file->length(), 0u);
}

TEST_F(PosixFileTest, NextDataNeverSkipsWrittenBytes) {
  auto file = open("sparse");
  ASSERT_TRUE(file);
  constexpr uint64_t kFar = uint64_t{1} << 20;
  ASSERT_EQ(*file->write_at(kFar, as_bytes("data")), 4u);
  // A file system that keeps holes may skip the one before kFar; none may
  // skip past it.
  const uint64_t first = *file->next_data(0);
  EXPECT_LE(first, kFar);
  EXPECT_EQ(*file->next_data(kFar), kFar);
  EXPECT_EQ(*file->next_data(kFar + 4), kFar + 4);  // past the data: the length
  EXPECT_EQ(*file->next_data(kFar + 100), kFar + 4);
}

TEST_F(PosixFileTest, AnExclusiveOpenHoldsItsLockUntilTheFileIsDestroyed) {
  FileSystem& fs = FileSystem::posix();
  const std::string path = dir.file("notes.qv-lock");
  {
    auto held = fs.open_exclusive(path);
    ASSERT_TRUE(held.ok()) << held.error().message();
    // The lock is on the open file, so a second exclusive open conflicts
    // even in this process; a plain open does not take the lock.
    const auto second = fs.open_exclusive(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), os_error(EWOULDBLOCK));
    EXPECT_TRUE(fs.open(path).ok());
  }
  EXPECT_TRUE(fs.open_exclusive(path).ok());
}

TEST_F(PosixFileTest, FailuresOfTheSystemAreItsErrno) {
  FileSystem& fs = FileSystem::posix();
  const std::string missing = dir.file("missing");
  EXPECT_EQ(fs.open(missing + "/notes.qv").error(), os_error(ENOENT));
  EXPECT_EQ(fs.open_exclusive(missing + "/notes.qv").error(), os_error(ENOENT));
  EXPECT_EQ(fs.sync_directory(missing).error(), os_error(ENOENT));
  EXPECT_TRUE(fs.sync_directory(dir.path()).ok());
  // A file is not a directory.
  ASSERT_TRUE(open("plain"));
  EXPECT_EQ(fs.sync_directory(dir.file("plain")).error(), os_error(ENOTDIR));
}

}  // namespace
}  // namespace qv
