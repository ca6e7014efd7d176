/*
 * Tests the data-directory lookup, its creation and path joining against the real environment and
 * a temporary directory. Each LinuxAppHandle case sets XDG_DATA_HOME and HOME through ScopedEnv,
 * which puts back the old values at scope end, so cases do not leak into each other or into later
 * tests. answer_text turns an Outcome into one string for comparison. The creation tests read
 * permission bits through mode_of and check the errno text given on failure.
 */
#include "app/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "core/testing/temp_dir.h"

namespace qv::app {
namespace {

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string because a later setenv may overwrite the storage
    // getenv returned; name_ keeps the caller's pointer, so it must outlive the object, as string
    // literals do.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The "dir " or "error " prefix keeps a success and an error with the same text apart in one
// comparison.
std::string answer_text(const Outcome<std::string>& answer) {
  return answer ? "dir " + *answer : "error " + answer.error();
}

TEST(LinuxAppHandle, FollowsTheDataHomeRule) {
  struct Case {
    const char* data_home;
    const char* home;
    std::string expected;
  };
  // A trailing slash is not doubled; a relative or empty XDG_DATA_HOME falls back to HOME; an
  // absolute one wins even with HOME unset; an empty HOME counts as unusable.
  const Case cases[] = {
      {"/xdg/data", "/home/u", "dir /xdg/data/local.quelvarin"},
      {"/xdg/data/", "/home/u", "dir /xdg/data/local.quelvarin"},
      {"relative/data", "/home/u", "dir /home/u/.local/share/local.quelvarin"},
      {"", "/home/u", "dir /home/u/.local/share/local.quelvarin"},
      {nullptr, "/home/u", "dir /home/u/.local/share/local.quelvarin"},
      {"/xdg", nullptr, "dir /xdg/local.quelvarin"},
      {nullptr, nullptr, "error unknown path"},
      {"relative", "", "error unknown path"},
  };
  for (const Case& c : cases) {
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    LinuxAppHandle app;
    EXPECT_EQ(answer_text(app.data_dir()), c.expected)
        << "XDG_DATA_HOME=" << (c.data_home ? c.data_home : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

TEST(FixedAppHandle, AnswersWhatItWasGiven) {
  EXPECT_EQ(answer_text(FixedAppHandle::directory("/some/dir").data_dir()), "dir /some/dir");
  EXPECT_EQ(answer_text(FixedAppHandle::failing("unknown path").data_dir()), "error unknown path");
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Masking with 07777 drops the file-type bits from st_mode.
  return info.st_mode & 07777;
}

TEST(CreateDataDir, MakesMissingParentsOwnerOnly) {
  qv::testing::TempDir temp;
  const std::string dir = temp.file("a/b/c");
  EXPECT_TRUE(create_data_dir(dir).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(mode_of(temp.file("a")), 0700u);
  EXPECT_EQ(mode_of(temp.file("a/b")), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Existing directories are fine and keep their mode.
  ::chmod(dir.c_str(), 0750);
  EXPECT_TRUE(create_data_dir(dir).ok());
  // mkdir of the slash-ended path fails with EEXIST, and is_directory then accepts it.
  EXPECT_TRUE(create_data_dir(dir + "/").ok());
  EXPECT_EQ(mode_of(dir), 0750u);
}

TEST(CreateAppDataDir, NarrowsAnExistingDirectoryOfOursAndNothingElse) {
  qv::testing::TempDir temp;
  const std::string parent = temp.file("share");
  const std::string dir = temp.file("share/local.quelvarin");
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_TRUE(create_app_data_dir(dir).ok());
  // 0755 has group and other bits, so it is narrowed to 0755 & 0700, which is 0700.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(parent), 0755u) << "a parent is not ours to change";
  // A directory the owner made unwritable to themselves keeps that.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // 0555 still has group and other bits, so chmod runs with 0555 & 0700, which is 0500; the
  // owner's own bits are never raised.
  EXPECT_TRUE(create_app_data_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0500u);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // Made afresh, with its parents, it is the owner's alone too.
  EXPECT_TRUE(create_app_data_dir(temp.file("new/local.quelvarin")).ok());
  EXPECT_EQ(mode_of(temp.file("new/local.quelvarin")), 0700u);
}

TEST(CreateDataDir, ReportsTheOperatingSystemError) {
  qv::testing::TempDir temp;
  qv::testing::write_file(temp.file("file"), as_bytes("x"));
  // mkdir fails with EEXIST and the path is no directory, so that errno is returned.
  EXPECT_EQ(create_data_dir(temp.file("file")).error(), "File exists (os error 17)");
  // ENOTDIR is not ENOENT, so no parent is tried.
  EXPECT_EQ(create_data_dir(temp.file("file/sub")).error(), "Not a directory (os error 20)");
}

TEST(DataFile, JoinsOneName) {
  EXPECT_EQ(data_file("/a/b", ".device_key"), "/a/b/.device_key");
  EXPECT_EQ(data_file("/a/b/", "key.enc"), "/a/b/key.enc");
}

}  // namespace
}  // namespace qv::app
