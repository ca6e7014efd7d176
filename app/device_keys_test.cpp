/*
 * Exercises the device-key store in two ways: through the command dispatcher as the page calls it,
 * and directly through its functions. Through the dispatcher, `call` answers "ok …" or "error …"
 * text, and the tests then inspect the files, modes and contents left in the fixture's data
 * directory `dir`. Direct calls run over a fault file system that can fail one chosen operation or
 * drop every unflushed write, and the tests check what survives. A race test runs eight first uses
 * at once and requires a single key. The last tests cover `seal_blob`, `open_blob`, the wiping
 * move of `DeviceKey` and `trim_unicode_white_space` on their own.
 */
#include "app/device_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/dispatcher.h"
#include "app/testing/command_fixture.h"
#include "core/io/testing/fault_file_system.h"
#include "core/testing/temp_dir.h"
#include "core/util/base64.h"
#include "core/util/json.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::write_file;
using testing::call;

// The permission bits of `path`, or 0 when `stat` fails, so a missing file fails a mode check
// instead of matching. The mask drops the file-type bits, leaving values such as 0600 to compare
// directly.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The whole file as text, for checking the stored Base64 line's length and for writing it back
// altered.
std::string text_of(const std::string& path) {
  const Bytes bytes = read_file(path);
  return std::string(as_text(bytes));
}

class DeviceKeyStore : public testing::CommandFixture {
 protected:
  std::string file(std::string_view name) const { return data_file(dir, name); }
  void write_text(std::string_view name, std::string_view text) {
    write_file(file(name), as_bytes(text));
  }
  // A key.enc whose text decodes to `size` bytes.
  void write_blob_of_size(std::string_view name, size_t size) {
    // Encodes `size` bytes of 0x41, so the text always decodes cleanly to a blob of exactly `size`
    // bytes; a test can then pick which length check a load meets.
    write_text(name, base64_encode(Bytes(size, 0x41)));
  }
};

// Every load and delete checks for its file before touching the device key, so none of them
// creates the data directory.
TEST_F(DeviceKeyStore, FreshInstallLoadsAndDeletesNullAndCreatesNothing) {
  EXPECT_EQ(call("load_key"), "ok null");
  EXPECT_EQ(call("load_password"), "ok null");
  EXPECT_EQ(call("delete_key"), "ok null");
  EXPECT_EQ(call("delete_password"), "ok null");
  EXPECT_FALSE(fs::exists(temp.file("data")));
}

TEST_F(DeviceKeyStore, EmptyValuesRoundTripAsEmptyNotNull) {
  EXPECT_EQ(call("save_key", R"({"key":[]})"), "ok null");
  const std::string text = text_of(file(kKeyFile));
  // An empty value seals to 12 + 0 + 16 = 28 bytes, and 4 * ceil(28 / 3) = 40 padded Base64
  // characters.
  EXPECT_EQ(text.size(), 40u);  // 28 bytes of blob
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(call("load_key"), "ok []");

  EXPECT_EQ(call("save_password", R"({"password":""})"), "ok null");
  EXPECT_EQ(call("load_password"), R"(ok "")");
  // The first save made the device key along the way.
  EXPECT_EQ(read_file(file(kDeviceKeyFile)).size(), kDeviceKeySize);
}

TEST_F(DeviceKeyStore, ValuesRoundTripUnderOneDeviceKeyWithFreshNonces) {
  EXPECT_EQ(call("save_key", R"({"key":[0,1,127,128,255]})"), "ok null");
  const std::string first = text_of(file(kKeyFile));
  // The +2 rounds up: 5 + 28 = 33 bytes of blob give 4 * 11 = 44 characters.
  EXPECT_EQ(first.size(), 4 * ((5 + 28 + 2) / 3));
  const Bytes device_key = read_file(file(kDeviceKeyFile));
  EXPECT_EQ(call("save_key", R"({"key":[0,1,127,128,255]})"), "ok null");
  // A new nonce is drawn at every save, so the same value under the same device key gives
  // different text.
  EXPECT_NE(text_of(file(kKeyFile)), first);
  EXPECT_EQ(read_file(file(kDeviceKeyFile)), device_key);
  EXPECT_EQ(call("load_key"), "ok [0,1,127,128,255]");

  EXPECT_EQ(call("save_password", R"({"password":"p\u00e4ss \"w\" \u2713"})"), "ok null");
  // The answer escapes the quotes for JSON but carries the non-ASCII characters as raw UTF-8
  // bytes.
  EXPECT_EQ(call("load_password"), "ok \"p\xc3\xa4ss \\\"w\\\" \xe2\x9c\x93\"");
  EXPECT_EQ(read_file(file(kDeviceKeyFile)), device_key);
}

TEST_F(DeviceKeyStore, FilesAreOwnerOnlyAndTheDirectoryPrivate) {
  EXPECT_EQ(call("save_password", R"({"password":"secret"})"), "ok null");
  // Both the directory above and the data directory itself are created 0700.
  EXPECT_EQ(mode_of(temp.file("data")), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file(kDeviceKeyFile)), 0600u);
  EXPECT_EQ(mode_of(file(kPasswordFile)), 0600u);

  // A file left readable by others is narrowed when it is written again.
  write_text(kKeyFile, "x");
  // `write_owner_only` narrows an existing file to 0600 before it writes, so a looser mode does
  // not survive a save.
  ASSERT_EQ(::chmod(file(kKeyFile).c_str(), 0644), 0);
  EXPECT_EQ(call("save_key", R"({"key":[1]})"), "ok null");
  EXPECT_EQ(mode_of(file(kKeyFile)), 0600u);
}

TEST_F(DeviceKeyStore, WhiteSpaceAroundTheTextIsTrimmed) {
  EXPECT_EQ(call("save_key", R"({"key":[9,8,7]})"), "ok null");
  const std::string text = text_of(file(kKeyFile));
  // Trimming happens before the strict decode, so each of these loads. The non-ASCII characters
  // come from the trim function's White_Space list.
  const std::string variants[] = {
      text + "\n",
      text + "\r\n",
      "   " + text,
      "\t" + text + " \n\n",
      "\xc2\xa0" + text + "\xe3\x80\x80",              // U+00A0, U+3000
      "\xe2\x80\xa8" + text + "\xc2\x85\xe2\x81\x9f",  // U+2028, U+0085, U+205F
  };
  for (const std::string& variant : variants) {
    write_text(kKeyFile, variant);
    EXPECT_EQ(call("load_key"), "ok [9,8,7]") << variant;
  }
}

TEST_F(DeviceKeyStore, UndecodableTextsAnswerTheDecoderText) {
  EXPECT_EQ(call("save_key", R"({"key":[9,8,7]})"), "ok null");
  const std::string text = text_of(file(kKeyFile));
  struct Case {
    std::string content;
    std::string expected;
  };
  // The decoder's own text follows "decode: ". White space inside the text is refused at its
  // offset. Cutting four characters and adding one leaves size - 3 characters, not a multiple of
  // 4. "QUJ=" has a last symbol with nonzero unused bits, and "QUI" lacks its padding.
  const Case cases[] = {
      {text.substr(0, 10) + "\n" + text.substr(10),
       R"(error "decode: Invalid symbol 10, offset 10.")"},
      {text.substr(0, 10) + " " + text.substr(10),
       R"(error "decode: Invalid symbol 32, offset 10.")"},
      {text.substr(0, text.size() - 4) + "A",
       R"(error "decode: Invalid input length: )" + std::to_string(text.size() - 3) + "\""},
      {"QUJ=", R"(error "decode: Invalid last symbol 74, offset 2.")"},
      {"QUI", R"(error "decode: Invalid padding")"},
  };
  for (const Case& c : cases) {
    write_text(kKeyFile, c.content);
    EXPECT_EQ(call("load_key"), c.expected) << c.content;
  }
}

TEST_F(DeviceKeyStore, ShortBlobsAreCorruptedOrFailToDecrypt) {
  // Only the directory is made here, so `write_text` has somewhere to write.
  ASSERT_TRUE(create_data_dir(dir).ok());
  // An empty file decodes to 0 bytes, which is not longer than the 12-byte nonce.
  write_text(kKeyFile, "");
  EXPECT_EQ(call("load_key"), R"(error "key.enc is corrupted")");
  // "  \n" trims to nothing, so it is refused the same way as the empty file.
  write_text(kPasswordFile, "  \n");
  EXPECT_EQ(call("load_password"), R"(error "password.enc is corrupted")");
  // Nothing beyond the directory was made on the way to those answers.
  EXPECT_FALSE(fs::exists(file(kDeviceKeyFile)));

  // A blob of 1 to 12 bytes is refused by `load_value`'s own nonce check, before any device key is
  // read or made.
  for (size_t size = 1; size <= 12; ++size) {
    write_blob_of_size(kKeyFile, size);
    EXPECT_EQ(call("load_key"), R"(error "key.enc is corrupted")") << size;
  }
  // 13 to 27 bytes hold a nonce but no whole tag: the cipher refuses them.
  for (size_t size = 13; size <= 29; ++size) {
    write_blob_of_size(kPasswordFile, size);
    EXPECT_EQ(call("load_password"), R"(error "decrypt: aead error")") << size;
  }
}

TEST_F(DeviceKeyStore, FilesTooLargeOrNotRegularAreRefusedUnread) {
  // The largest value whose text fits the 64 KiB the loads read, and one
  // byte more, refused as a value beyond the cipher's limit would be.
  std::string key_json = "[";
  // 49,124 bytes seal to 49,152, whose Base64 is 49,152 / 3 * 4 = 65,536 characters, exactly
  // `kMaxStoredText`. One byte more exceeds `kMaxStoredValue`, and the save is refused before any
  // file is opened.
  for (size_t i = 0; i < 49124; ++i) key_json += (i ? ",7" : "7");
  EXPECT_EQ(call("save_key", R"({"key":)" + key_json + "]}"), "ok null");
  EXPECT_EQ(text_of(file(kKeyFile)).size(), 65536u);
  EXPECT_EQ(call("load_key"), "ok " + key_json + "]");
  EXPECT_EQ(call("save_key", R"({"key":)" + key_json + ",7]}"), R"(error "encrypt: aead error")");
  // A password is held to the same limit, counted in UTF-8 bytes.
  EXPECT_EQ(call("save_password", R"({"password":")" + std::string(49125, 'p') + R"("})"),
            R"(error "encrypt: aead error")");
  EXPECT_EQ(call("load_key"), "ok " + key_json + "]") << "the refused save left the file";

  // Trailing white space past the bound counts: the file is what is bounded.
  write_text(kKeyFile, text_of(file(kKeyFile)) + "\n");
  EXPECT_EQ(call("load_key"), R"x(error "File too large (os error 27)")x");
  // 1 MiB is refused as soon as the running count passes the bound, without reading on to the end.
  write_text(kPasswordFile, std::string(1 << 20, 'A'));
  EXPECT_EQ(call("load_password"), R"x(error "File too large (os error 27)")x");

  // A link to a device that never ends, and a FIFO whose open would wait for
  // a writer: both answered at once.
  const std::string fifo = temp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // All three names are made symlinks to the same target. `/dev/zero` never ends and the FIFO's
  // open would block, so both must be refused as non-regular files.
  for (const std::string& target : {std::string("/dev/zero"), fifo}) {
    for (std::string_view name : {kKeyFile, kPasswordFile, kDeviceKeyFile}) {
      fs::remove(file(name));
      fs::create_symlink(target, file(name));
    }
    const std::string refused = R"x(error "Invalid argument (os error 22)")x";
    EXPECT_EQ(call("load_key"), refused) << target;
    EXPECT_EQ(call("load_password"), refused) << target;
    // The save fails while reading ".device_key", and the symlink is not replaced by a new key.
    EXPECT_EQ(call("save_password", R"({"password":"x"})"), refused) << target << ": .device_key";
    EXPECT_TRUE(fs::is_symlink(file(kDeviceKeyFile))) << "left as it is";
  }
}

TEST_F(DeviceKeyStore, TextThatIsNotUtf8IsRefused) {
  ASSERT_TRUE(create_data_dir(dir).ok());
  // 0xFF never appears in UTF-8, so the load fails at the UTF-8 check, before Base64 decoding.
  write_file(file(kKeyFile), Bytes{'Q', 'U', 0xFF, '='});
  EXPECT_EQ(call("load_key"), R"(error "stream did not contain valid UTF-8")");
}

TEST_F(DeviceKeyStore, ARenewedDeviceKeyCannotOpenOldValues) {
  // Length 0 stands for a deleted key file, while 31 and 33 are wrong lengths. In each case the
  // next load puts a fresh key in place, and values sealed under the old key no longer open.
  for (const size_t bad_length : {size_t{0}, size_t{31}, size_t{33}}) {
    EXPECT_EQ(call("save_key", R"({"key":[5]})"), "ok null");
    EXPECT_EQ(call("save_password", R"({"password":"pw"})"), "ok null");
    const Bytes old_key = read_file(file(kDeviceKeyFile));
    if (bad_length == 0) {
      fs::remove(file(kDeviceKeyFile));
    } else {
      write_file(file(kDeviceKeyFile), Bytes(bad_length, 0x11));
    }
    EXPECT_EQ(call("load_key"), R"(error "decrypt: aead error")") << bad_length;
    const Bytes new_key = read_file(file(kDeviceKeyFile));
    EXPECT_EQ(new_key.size(), kDeviceKeySize);
    EXPECT_NE(new_key, old_key);
    EXPECT_EQ(mode_of(file(kDeviceKeyFile)), 0600u);
    EXPECT_EQ(call("load_password"), R"(error "decrypt: aead error")");
    // Saved again, the value opens under the new key.
    EXPECT_EQ(call("save_key", R"({"key":[6]})"), "ok null");
    EXPECT_EQ(call("load_key"), "ok [6]");
  }
  // No temporary file is left behind.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    (void)entry;
    ++entries;
  }
  // Only ".device_key", "key.enc" and "password.enc" remain; each replacement's temporary file was
  // renamed into place.
  EXPECT_EQ(entries, 3u);
}

TEST_F(DeviceKeyStore, DeleteRemovesOnlyItsOwnFile) {
  EXPECT_EQ(call("save_key", R"({"key":[1,2]})"), "ok null");
  EXPECT_EQ(call("save_password", R"({"password":"pw"})"), "ok null");
  EXPECT_EQ(call("delete_key"), "ok null");
  // Deleting a file that is already gone still answers ok.
  EXPECT_EQ(call("delete_key"), "ok null");
  EXPECT_EQ(call("load_key"), "ok null");
  EXPECT_TRUE(fs::exists(file(kDeviceKeyFile)));
  EXPECT_EQ(call("load_password"), R"(ok "pw")");
  EXPECT_EQ(call("delete_password"), "ok null");
  EXPECT_EQ(call("delete_password"), "ok null");
  EXPECT_EQ(call("load_password"), "ok null");
  EXPECT_TRUE(fs::exists(file(kDeviceKeyFile)));
}

// Both files are sealed the same way under the same device key, so the password load opens the
// key's bytes. It then refuses them only at its UTF-8 check after decryption. In the cases, 195
// starts a two-byte sequence with nothing after it, 255 is never valid, and ED A0 would begin a
// surrogate.
TEST_F(DeviceKeyStore, AKeyFileInThePlaceOfThePasswordFile) {
  struct Case {
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"[104,105]", R"(ok "hi")"},
      {"[]", R"(ok "")"},
      {"[195]", R"(error "incomplete utf-8 byte sequence from index 0")"},
      {"[65,255,66]", R"(error "invalid utf-8 sequence of 1 bytes from index 1")"},
      {"[104,237,160,128]", R"(error "invalid utf-8 sequence of 1 bytes from index 1")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("save_key", std::string(R"({"key":)") + c.key + "}"), "ok null");
    fs::copy_file(file(kKeyFile), file(kPasswordFile), fs::copy_options::overwrite_existing);
    EXPECT_EQ(call("load_password"), c.expected) << c.key;
  }
}

// Argument parsing fails before any handler runs, so no data directory appears. An extra `app`
// argument is ignored, and the load still answers null from the handler's own directory.
TEST_F(DeviceKeyStore, ArgumentsOfTheWrongKindAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"save_key", "{}",
       "error \"invalid args `key` for command `save_key`: command save_key missing required key "
       "key\""},
      {"save_key", R"({"key":"abc"})",
       R"(error "invalid args `key` for command `save_key`: invalid type: string \"abc\", expected a sequence")"},
      {"save_key", R"({"key":null})",
       "error \"invalid args `key` for command `save_key`: invalid type: null, expected a "
       "sequence\""},
      {"save_key", R"({"key":{"0":1}})",
       "error \"invalid args `key` for command `save_key`: invalid type: map, expected a "
       "sequence\""},
      {"save_key", R"({"key":[1,256]})",
       "error \"invalid args `key` for command `save_key`: invalid value: integer `256`, expected "
       "u8\""},
      {"save_key", R"({"key":[-1]})",
       "error \"invalid args `key` for command `save_key`: invalid value: integer `-1`, expected "
       "u8\""},
      {"save_key", R"({"key":[1.0]})",
       "error \"invalid args `key` for command `save_key`: invalid type: floating point `1.0`, "
       "expected u8\""},
      {"save_password", R"({"Password":"x"})",
       "error \"invalid args `password` for command `save_password`: command save_password missing "
       "required key password\""},
      {"save_password", R"({"password":null})",
       "error \"invalid args `password` for command `save_password`: invalid type: null, expected "
       "a string\""},
      {"save_password", R"({"password":7})",
       "error \"invalid args `password` for command `save_password`: invalid type: integer `7`, "
       "expected a string\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.name, c.args), c.expected) << c.name << " " << c.args;
  }
  EXPECT_FALSE(fs::exists(temp.file("data")));
  // `app` comes from the handler, never from the page.
  EXPECT_EQ(call("load_key", R"({"app":"/elsewhere"})"), "ok null");
}

TEST_F(DeviceKeyStore, WorksWhetherOrNotTheDatabaseMutexIsUsable) {
  // The store never touches AppState: even a poisoned `db` leaves it working.
  try {
    // The guard is released while the exception unwinds; the store runs afterwards without ever
    // locking `db`.
    auto guard = state.db.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("save_password", R"({"password":"pw"})"), "ok null");
  EXPECT_EQ(call("load_password"), R"(ok "pw")");
}

TEST(DeviceKeyStoreFailures, TheLookupTextComesThroughUnchanged) {
  // `data_dir` fails with this text, and each command hands it on unchanged through `pass_on`.
  FixedAppHandle app = FixedAppHandle::failing("unknown path");
  AppState state;
  CommandContext context{state, app};
  const std::pair<const char*, const char*> calls[] = {
      {"save_key", R"({"key":[1]})"},
      {"save_password", R"({"password":"x"})"},
      {"load_key", "{}"},
      {"load_password", "{}"},
      {"delete_key", "{}"},
      {"delete_password", "{}"},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(call(context, name, args), R"(error "unknown path")") << name;
  }
}

TEST(DeviceKeyStoreFailures, OperatingSystemErrorsComeThroughAsTheirText) {
  qv::testing::TempDir temp;
  // The data directory's place is taken by a file.
  write_file(temp.file("taken"), as_bytes("x"));
  FixedAppHandle app = FixedAppHandle::directory(temp.file("taken"));
  AppState state;
  CommandContext context{state, app};
  // The data directory cannot be created where a regular file stands, which gives EEXIST (17).
  EXPECT_EQ(call(context, "save_key", R"({"key":[1]})"), R"x(error "File exists (os error 17)")x");
  // The load checks for "taken/key.enc" first, finds nothing and never tries to make the
  // directory.
  EXPECT_EQ(call(context, "load_key", "{}"), "ok null");  // key.enc cannot be reached: null

  // key.enc is a directory: reading or removing it fails.
  FixedAppHandle good = FixedAppHandle::directory(temp.path());
  CommandContext good_context{state, good};
  // A directory named "key.enc" makes the read, the remove and the save's create-or-truncate each
  // fail with EISDIR (21).
  fs::create_directory(temp.file("key.enc"));
  EXPECT_EQ(call(good_context, "load_key", "{}"), R"x(error "Is a directory (os error 21)")x");
  EXPECT_EQ(call(good_context, "delete_key", "{}"), R"x(error "Is a directory (os error 21)")x");
  EXPECT_EQ(call(good_context, "save_key", R"({"key":[1]})"),
            R"x(error "Is a directory (os error 21)")x");
}

TEST(DeviceKeyStoreRace, FirstUsesAtOnceAgreeOnOneDeviceKey) {
  // Five rounds, each in a fresh directory, of eight simultaneous first uses. A thread whose call
  // failed leaves empty bytes, which would count as a second distinct key.
  for (int round = 0; round < 5; ++round) {
    qv::testing::TempDir temp;
    FixedAppHandle app = FixedAppHandle::directory(temp.file("data"));
    std::vector<Bytes> keys(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        auto key = load_or_create_device_key(app);
        if (key.ok()) {
          const ByteView view = key->view();
          keys[i].assign(view.begin(), view.end());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const std::set<Bytes> distinct(keys.begin(), keys.end());
    ASSERT_EQ(distinct.size(), 1u);
    // The agreed key is also the one on disk, the key that won the exclusive link.
    EXPECT_EQ(*distinct.begin(), read_file(temp.file("data/.device_key")));
  }
}

// The store over a fault file system. The data directory is still made on
// the real disk, so it is a real temporary one; the files are in memory.
class FaultAppHandle final : public AppHandle {
 public:
  // The data directory is a real path, but every file the store opens lives in `files`.
  explicit FaultAppHandle(std::string dir) : dir_(std::move(dir)) {}
  Outcome<std::string> data_dir() override { return dir_; }
  FileSystem& file_system() override { return files; }

  qv::testing::FaultFileSystem files;

 private:
  std::string dir_;
};

// Empty bytes for a failed outcome, so a size check fails instead of dereferencing an error.
Bytes key_bytes(const Outcome<DeviceKey>& key) {
  if (!key) return {};
  return Bytes(key->view().begin(), key->view().end());
}

TEST(DeviceKeyStoreWithFaults, AFailedWriteFlushOrRenameOfANewKeyLeavesTheOldFileWhole) {
  using qv::testing::FaultOp;
  struct Case {
    const char* what;
    std::optional<Bytes> before;  // .device_key before the save
    FaultOp failing;
  };
  // Each case fails the first operation of the chosen kind. With no key yet, the write or the
  // flush of the temporary file fails. With a 31-byte key, the replacement's flush or its rename
  // fails.
  const Case cases[] = {
      {"the write of a first key", std::nullopt, FaultOp::Write},
      {"the flush of a first key", std::nullopt, FaultOp::Sync},
      {"the flush of a replacement", Bytes(31, 0x11), FaultOp::Sync},
      {"the rename of a replacement", Bytes(31, 0x11), FaultOp::Rename},
  };
  for (const Case& c : cases) {
    qv::testing::TempDir temp;
    FaultAppHandle app(temp.file("data"));
    const std::string device_key_file = data_file(temp.file("data"), kDeviceKeyFile);
    if (c.before) app.files.set_contents(device_key_file, *c.before);
    app.files.fail_next(c.failing);

    const Bytes value{1, 2, 3};
    auto saved = save_key(app, value);
    ASSERT_FALSE(saved.ok()) << c.what;
    EXPECT_EQ(saved.error(), "Input/output error (os error 5)") << c.what;
    // Neither a new key nor its temporary file is left, nor a key.enc.
    const std::vector<std::string> left =
        c.before ? std::vector<std::string>{device_key_file} : std::vector<std::string>{};
    // The `TempFile` destructor removed the temporary name, and "key.enc" was never written
    // because the device key step failed first.
    EXPECT_EQ(app.files.paths(), left) << c.what;
    if (c.before) {
      EXPECT_EQ(app.files.contents(device_key_file), *c.before) << c.what;
    }

    // The next save goes through.
    EXPECT_TRUE(save_key(app, value).ok()) << c.what;
    auto loaded = load_key(app);
    ASSERT_TRUE(loaded.ok() && loaded->has_value()) << c.what;
    EXPECT_EQ(**loaded, value) << c.what;
    EXPECT_EQ(app.files.contents(device_key_file).size(), kDeviceKeySize) << c.what;
  }
}

TEST(DeviceKeyStoreWithFaults, ADeviceKeyMadeOrReplacedSurvivesACrashRightAfter) {
  for (const bool replaced : {false, true}) {
    qv::testing::TempDir temp;
    FaultAppHandle app(temp.file("data"));
    const std::string device_key_file = data_file(temp.file("data"), kDeviceKeyFile);
    if (replaced) app.files.set_contents(device_key_file, Bytes(33, 0x22));
    const Bytes made = key_bytes(load_or_create_device_key(app));
    ASSERT_EQ(made.size(), kDeviceKeySize) << replaced;

    // Every write not flushed is dropped: the key was flushed before it took
    // its name, and its directory after.
    app.files.crash();
    EXPECT_EQ(app.files.paths(), std::vector<std::string>{device_key_file}) << replaced;
    EXPECT_EQ(app.files.contents(device_key_file), made) << replaced;
    EXPECT_EQ(key_bytes(load_or_create_device_key(app)), made) << replaced;
    // One directory flush: the second call finds a 32-byte key and writes nothing.
    EXPECT_EQ(app.files.calls(qv::testing::FaultOp::SyncDirectory), 1) << replaced;
  }
}

TEST(DeviceKeyBlob, SealsAsNonceCiphertextTagAndOpensOnlyUnderItsKey) {
  DeviceKey key;
  // A fixed key, so the test needs no device key file.
  key.bytes().fill(7);
  const Bytes value = to_bytes("value");
  auto sealed = seal_blob(key, value);
  ASSERT_TRUE(sealed.ok());
  const Bytes& blob = *sealed;
  EXPECT_EQ(blob.size(), kBlobNonceSize + value.size() + kBlobTagSize);
  auto opened = open_blob(key, blob);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, value);

  Bytes damaged = blob;
  // Flipping one ciphertext bit fails the tag check, and so does opening under a different key.
  damaged[kBlobNonceSize] ^= 1;
  EXPECT_EQ(open_blob(key, damaged).error(), "aead error");
  DeviceKey other;
  other.bytes().fill(8);
  EXPECT_EQ(open_blob(other, blob).error(), "aead error");
}

TEST(DeviceKeyBlob, MovedFromKeyIsWiped) {
  DeviceKey key;
  key.bytes().fill(0xAB);
  // The move constructor copies the bytes and then wipes the source with `OPENSSL_cleanse`.
  DeviceKey moved = std::move(key);
  // Reading the moved-from key is the point.
  for (const uint8_t byte : key.bytes()) EXPECT_EQ(byte, 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.bytes()[0], 0xAB);
}

TEST(TrimUnicodeWhiteSpace, TrimsEveryWhiteSpaceCharacterAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // U+0009 to U+000D and the space are trimmed, as are the listed non-ASCII spaces. U+200B and
  // U+001C are outside the list. For "é" the backward scan steps over continuation bytes to the
  // lead byte and decodes the whole character, so a multi-byte character at the end is never
  // split.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"abc", "abc"},
      {" a b ", "a b"},
      {"\xc2\x85"
       "a"
       "\xc2\xa0",
       "a"},
      {"\xe1\x9a\x80"
       "a"
       "\xe2\x80\x80\xe2\x80\x8a",
       "a"},  // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9"
       "a"
       "\xe2\x80\xaf",
       "a"},  // U+2028, U+2029, U+202F
      {"\xe2\x81\x9f"
       "a"
       "\xe3\x80\x80",
       "a"},  // U+205F, U+3000
      {"\xe2\x80\x8b"
       "a"
       "\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "a"
       "\xe2\x80\x8b"},  // U+200B is not white space
      {"a\xc3\xa9", "a\xc3\xa9"},
      {"\x1c"
       "a",
       "\x1c"
       "a"},  // U+001C is not White_Space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qv::app
