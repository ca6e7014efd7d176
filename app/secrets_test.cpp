// Secrets at rest: no passphrase, password or key is ever written in the
// clear, and the files that guard them are the owner's alone.
//
// One session runs through the commands that handle secrets (open_db of a
// new database, writes, an encrypted export, the device-key store, a wrong
// passphrase, close_db); at three moments (database open, closed, reopened
// with a wrong passphrase) every file under the data directory is searched
// for each secret as raw bytes, as Base64 and as hexadecimal text. The keys
// searched for are the ones the program derives: the master key (recomputed
// from the passphrase and the meta page's salt and costs), the record keys of
// the stored ids and the index key; the device key may appear only in its
// own file.
//
// In memory: while one call of a command runs from its raw argument text to
// its answer, every block the program gives back to the allocator is
// searched for the secrets it was handed, on the paths that succeed, fail
// and refuse the arguments.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/command_call.h"
#include "app/device_keys.h"
#include "app/testing/command_fixture.h"
#include "core/storage/meta.h"
#include "core/storage/page.h"
#include "core/testing/heap.h"
#include "core/testing/temp_dir.h"
#include "core/util/base64.h"
#include "core/util/crypto.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

using testing::error;

constexpr std::string_view kPassphrase = "correct horse battery staple 7f3a";
constexpr std::string_view kWrongPassphrase = "not the passphrase 55c0";
constexpr std::string_view kPassword = "hunter2 device password 91b2";
constexpr std::string_view kExportPassphrase = "export passphrase c4d1";

struct Secret {
  std::string what;
  Bytes bytes;
  std::string allowed_in;  // the one file name that may hold it in clear, or ""
};

std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

bool contains(const Bytes& haystack, ByteView needle) {
  return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(),
                                        needle.end()) != haystack.end();
}

class Secrets : public testing::CommandFixture {
 protected:
  std::vector<Secret> secrets;

  void add(std::string what, ByteView bytes, std::string allowed_in = "") {
    secrets.push_back({std::move(what), Bytes(bytes.begin(), bytes.end()), std::move(allowed_in)});
  }

  // Every file under the data directory, searched for every secret in its
  // three spellings.
  void expect_no_secret_on_disk(const std::string& moment) {
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      const Bytes content = qv::testing::read_file(entry.path().string());
      const std::string name = entry.path().filename().string();
      for (const Secret& secret : secrets) {
        if (name == secret.allowed_in) {
          // The control: the search does find a secret where it is stored.
          EXPECT_TRUE(contains(content, secret.bytes)) << secret.what << " not in " << name;
          continue;
        }
        const std::string base64 = base64_encode(secret.bytes);
        // Base64 of the bytes at any alignment: the encoding without its
        // last, partial group is enough to find them.
        const std::string base64_core = base64.substr(0, (secret.bytes.size() / 3) * 4);
        EXPECT_FALSE(contains(content, secret.bytes))
            << moment << ": " << secret.what << " in " << name;
        EXPECT_FALSE(contains(content, as_bytes(base64_core)))
            << moment << ": " << secret.what << " as Base64 in " << name;
        EXPECT_FALSE(contains(content, as_bytes(hex(secret.bytes))))
            << moment << ": " << secret.what << " as hex in " << name;
      }
    }
    EXPECT_GE(files, 4u) << moment;
  }

  static unsigned mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
};

TEST_F(Secrets, NoSecretIsWrittenInTheClearAndTheirFilesAreTheOwnersAlone) {
  ASSERT_EQ(
      call("open_db", R"({"name":"vault","passphrase":")" + std::string(kPassphrase) + R"("})")
          .rfind("ok ", 0),
      0u);
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":"a first note"})"), "ok 1");
  EXPECT_EQ(call("put", R"({"collection":"notes","payload":"a second note"})"), "ok 2");
  EXPECT_EQ(call("update", R"({"id":1,"payload":"the first note, changed"})"), "ok null");
  EXPECT_EQ(
      call("export_encrypted", R"({"passphrase":")" + std::string(kExportPassphrase) + R"("})")
          .rfind(R"(ok "QV-ENCRYPTED:)", 0),
      0u);

  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
  std::string key_json = "[";
  for (size_t i = 0; i < key.size(); ++i) key_json += (i ? "," : "") + std::to_string(key[i]);
  key_json += "]";
  EXPECT_EQ(call("save_key", R"({"key":)" + key_json + "}"), "ok null");
  EXPECT_EQ(call("save_password", R"({"password":")" + std::string(kPassword) + R"("})"),
            "ok null");
  EXPECT_EQ(call("load_key"), "ok " + key_json);
  EXPECT_EQ(call("load_password"), "ok \"" + std::string(kPassword) + "\"");

  // The keys the program derived, recomputed from what the meta page holds.
  const std::string page_file = data_file(dir, "vault.qv");
  const Bytes pages = qv::testing::read_file(page_file);
  ASSERT_GE(pages.size(), PAGE_SIZE);
  auto meta_page = Page::decode(ByteView(pages).first(PAGE_SIZE));
  ASSERT_TRUE(meta_page.ok());
  auto meta = decode_meta_page(*meta_page);
  ASSERT_TRUE(meta.ok());
  auto master = derive_master_key(as_bytes(kPassphrase), meta->kdf_params());
  ASSERT_TRUE(master.ok());
  add("the passphrase", as_bytes(kPassphrase));
  add("a wrong passphrase", as_bytes(kWrongPassphrase));
  add("the export passphrase", as_bytes(kExportPassphrase));
  add("the password", as_bytes(kPassword));
  add("the saved key", key);
  add("the master key", master->bytes());
  add("the index key", index_key(*master).bytes());
  for (uint64_t id = 1; id < meta->next_id + 2; ++id) {
    add("the record key of " + std::to_string(id), record_key(*master, id).bytes());
  }
  auto device_key = load_or_create_device_key(app);
  ASSERT_TRUE(device_key.ok());
  add("the device key", device_key->view(), std::string(kDeviceKeyFile));

  expect_no_secret_on_disk("with the database open");
  EXPECT_EQ(call("close_db"), "ok null");
  expect_no_secret_on_disk("after close_db");
  EXPECT_EQ(call("open_db",
                 R"({"name":"vault","passphrase":")" + std::string(kWrongPassphrase) + R"("})"),
            error("decryption failed: authentication tag mismatch"));
  expect_no_secret_on_disk("after a wrong passphrase");

  EXPECT_EQ(mode_of(dir), 0700u);
  for (std::string_view name : {kDeviceKeyFile, kKeyFile, kPasswordFile}) {
    EXPECT_EQ(mode_of(data_file(dir, name)), 0600u) << name;
  }
  for (const char* suffix : {"", ".lock", "-wal", "-wal.lock"}) {
    EXPECT_EQ(mode_of(page_file + suffix), 0600u) << "vault.qv" << suffix;
  }
  // Nothing of the device-key store's temporary files is left behind.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::printf("%04o %s\n", mode_of(entry.path().string()), entry.path().filename().c_str());
    EXPECT_EQ(entry.path().filename().string().find(".device_key."), std::string::npos)
        << entry.path();
  }
}

// The secrets looked for in released blocks, and which of them was found.
// Set before the hook is installed; the hook itself allocates nothing.
struct Needle {
  std::string_view bytes;
  std::atomic<bool> found{false};
};
std::array<Needle, 5> released_needles;

void search_released_block(const void* memory, size_t size) {
  for (Needle& needle : released_needles) {
    if (!needle.bytes.empty() &&
        ::memmem(memory, size, needle.bytes.data(), needle.bytes.size()) != nullptr) {
      needle.found = true;
    }
  }
}

TEST_F(Secrets, NoReleasedBlockHoldsASecretOfTheArguments) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x5A ^ (i * 53));
  std::string key_json = "[";
  for (size_t i = 0; i < key.size(); ++i) key_json += (i ? "," : "") + std::to_string(key[i]);
  key_json += "]";
  const std::string key_bytes(key.begin(), key.end());
  const char* names[] = {"the passphrase", "the wrong passphrase", "the password", "the key",
                         "the key's text"};
  const std::string_view spellings[] = {kPassphrase, kWrongPassphrase, kPassword, key_bytes,
                                        std::string_view(key_json).substr(1, 24)};
  for (size_t i = 0; i < released_needles.size(); ++i) released_needles[i].bytes = spellings[i];

  const std::string passphrase = R"("passphrase":")" + std::string(kPassphrase) + R"(")";
  const std::string wrong = R"("passphrase":")" + std::string(kWrongPassphrase) + R"(")";
  const std::string password = R"("password":")" + std::string(kPassword) + R"(")";
  const std::string key_member = R"("key":)" + key_json;
  struct Case {
    std::string name;
    std::string arguments;
    CallStatus status;
  };
  const Case cases[] = {
      {"open_db", R"({"name":"vault",)" + passphrase + "}", CallStatus::Ok},
      {"put", R"({"collection":"notes","payload":"a note"})", CallStatus::Ok},
      {"open_db", R"({"name":"vault",)" + wrong + "}", CallStatus::CommandFailed},
      {"open_db", R"({"name":"vault",)" + passphrase + "}", CallStatus::Ok},
      {"export_encrypted", "{" + passphrase + "}", CallStatus::Ok},
      {"save_password", "{" + password + "}", CallStatus::Ok},
      {"save_key", "{" + key_member + "}", CallStatus::Ok},
      // Arguments that fail to be read, before and after the secret.
      {"open_db", R"({"name":7,)" + passphrase + "}", CallStatus::CommandFailed},
      {"open_db", "{" + passphrase + R"(,"name":[])" + "}", CallStatus::CommandFailed},
      {"save_key", "{" + key_member.substr(0, key_member.size() - 1) + ",256]}",
       CallStatus::CommandFailed},
      // Arguments refused whole: not JSON, cut short inside and after the
      // secret, not an object, a shape no command has; and no command.
      {"save_password", "{" + password + "}}", CallStatus::BadArguments},
      {"save_password", "{" + password.substr(0, password.size() - 3), CallStatus::BadArguments},
      {"save_key", "{" + key_member.substr(0, key_member.size() - 1), CallStatus::BadArguments},
      {"open_db", R"({"name":"vault",)" + passphrase + ",", CallStatus::BadArguments},
      {"save_password", "[{" + password + "}]", CallStatus::BadArguments},
      {"save_key", "[" + key_json + "]", CallStatus::BadArguments},
      {"save_password", "{" + password + R"(,"x":[[1]]})", CallStatus::BadArguments},
      {"save_passwords", "{" + password + "}", CallStatus::UnknownCommand},
  };
  for (const Case& c : cases) {
    CallAnswer answer;
    qv::testing::heap::on_release = search_released_block;
    {
      // The text as a host holds it, released under the search too.
      std::string arguments = c.arguments;
      answer = call_command(context, c.name, arguments);
    }
    qv::testing::heap::on_release = nullptr;
    EXPECT_EQ(answer.status, c.status) << c.name << " " << c.arguments << ": " << answer.json;
    for (size_t i = 0; i < released_needles.size(); ++i) {
      EXPECT_FALSE(released_needles[i].found.exchange(false))
          << names[i] << " in a released block, after " << c.name << " " << c.arguments;
    }
  }
  // The control: the search finds a secret in a block released unwiped.
  {
    auto copy = std::make_unique<std::string>(std::string(kPassword) + std::string(64, ' '));
    qv::testing::heap::on_release = search_released_block;
  }
  qv::testing::heap::on_release = nullptr;
  EXPECT_TRUE(released_needles[2].found.exchange(false));
}

// Running out of memory at each allocation of a call in turn: whatever
// ends the call, the thrown std::bad_alloc included, leaves no copy behind.
TEST_F(Secrets, NoReleasedBlockHoldsASecretWhenMemoryRunsOut) {
  for (Needle& needle : released_needles) needle.bytes = {};
  released_needles[0].bytes = kPassword;
  const std::string password = R"("password":")" + std::string(kPassword) + R"(")";
  const std::pair<const char*, std::string> calls[] = {
      {"save_password", "{" + password + "}"},
      {"save_password", "[{" + password + "}]"},
      {"save_password", "{" + password + ","},
  };
  for (const auto& [name, text] : calls) {
    for (long countdown = 0;; ++countdown) {
      qv::testing::heap::on_release = search_released_block;
      {
        std::string arguments = text;
        qv::testing::heap::fail_countdown = countdown;
        try {
          (void)call_command(context, name, arguments);
        } catch (const std::bad_alloc&) {
        }
      }
      const bool reached = qv::testing::heap::fail_countdown < 0;
      qv::testing::heap::fail_countdown = -1;
      qv::testing::heap::on_release = nullptr;
      EXPECT_FALSE(released_needles[0].found.exchange(false))
          << "the password in a released block, allocation " << countdown << " failing in " << name
          << " " << text;
      if (!reached) break;
    }
  }
}

TEST_F(Secrets, ADataDirectoryLeftOpenToOthersIsMadeTheOwnersAlone) {
  // As an earlier version, or mkdir -p under the usual umask, left it.
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(temp.file("data").c_str(), 0755), 0);
  ASSERT_EQ(call("open_db", R"({"name":"vault","passphrase":"p"})").rfind("ok ", 0), 0u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(temp.file("data")), 0755u) << "its parent is left alone";
  EXPECT_EQ(mode_of(data_file(dir, "vault.qv")), 0600u);
  EXPECT_EQ(call("close_db"), "ok null");

  // The device-key store narrows it just the same.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(call("save_password", R"({"password":"x"})"), "ok null");
  EXPECT_EQ(mode_of(dir), 0700u);
}

}  // namespace
}  // namespace qv::app
