#include "app/device_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <utility>

#include "core/io/file.h"
#include "core/util/base64.h"
#include "core/util/error.h"
#include "core/util/utf8.h"

namespace qv::app {
namespace {

// The cipher refuses values beyond 2^36 bytes.
constexpr uint64_t kMaxSealedValue = uint64_t{1} << 36;
// "key.enc" and "password.enc" hold a few hundred bytes (a key, a
// password). A file far larger than any of them is not one the store wrote:
// reading it whole could take the machine's memory (a link to /dev/zero
// never ends). Loads refuse files above this, and saves the values whose
// text would not fit under it (49,124 bytes).
constexpr size_t kMaxStoredText = 65536;
constexpr size_t kMaxStoredValue = kMaxStoredText / 4 * 3 - kBlobNonceSize - kBlobTagSize;
// EVP takes int lengths: longer values go through in pieces.
constexpr size_t kCipherChunk = size_t{1} << 30;
// Temporary names are drawn at random; one already taken is drawn again.
constexpr int kTemporaryNameAttempts = 100;

constexpr std::string_view kRandomFailureText = "failed to draw random bytes";

// The text of a failed file call: the operating system's, "{} (os error {})".
AppError file_error(const CoreError& error) {
  return app_error(error.kind() == ErrorKind::Io ? error.io_error().text : error.message());
}
AppError os_error(int code) { return app_error(IoError::from_errno(code).text); }

bool is_os_error(const CoreError& error, int code) {
  return error.kind() == ErrorKind::Io && error.io_error().category == IoCategory::Os &&
         error.io_error().os_code == code;
}

AppError aead_error() { return app_error(std::string(kAeadErrorText)); }
AppError random_failure() { return app_error(std::string(kRandomFailureText)); }

// The error of a failed step, passed on as the answer of its caller.
template <typename T>
AppError pass_on(Outcome<T>& failed) {
  return app_error(std::move(failed).error());
}

// Wipes a byte buffer when it goes out of scope: plaintexts and key copies.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// A temporary file that is removed unless it was renamed away (a link
// leaves the temporary name to remove).
class TempFile {
 public:
  TempFile(FileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) (void)files_.remove(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  FileSystem& files_;
  std::string path_;
};

struct CipherContextFree {
  // EVP_CIPHER_CTX_free resets the context, which wipes the expanded key and
  // the GCM state before the memory is freed.
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Writes all of `data` from the start of `file`. A write that writes
// nothing is reported as EIO.
Outcome<void> write_whole(File& file, ByteView data) {
  auto written = write_all_at(file, 0, data);
  if (written.ok()) return {};
  if (written.error().kind() == ErrorKind::Io &&
      written.error().io_error().category == IoCategory::WriteZero) {
    return os_error(EIO);
  }
  return file_error(written.error());
}

// Reads the whole file, a regular one of at most kMaxStoredText bytes; a
// larger file answers EFBIG. Only a regular file is read: a directory
// answers EISDIR, anything else (a FIFO, a device, a socket) EINVAL.
Outcome<Bytes> read_stored_text(FileSystem& files, const std::string& path) {
  auto opened = files.open_for_reading(path);
  if (!opened.ok()) return file_error(opened.error());
  const std::unique_ptr<File> file = std::move(opened).value();
  Bytes content;
  uint8_t buffer[8192];
  for (;;) {
    auto got = file->read_at(content.size(), buffer);
    if (!got.ok()) return file_error(got.error());
    if (*got == 0) break;
    // Counted as it is read: the file may be growing under us.
    if (content.size() + *got > kMaxStoredText) return os_error(EFBIG);
    content.insert(content.end(), buffer, buffer + *got);
  }
  return content;
}

// Writes `data` as the whole content of `path`, owner-only. An existing
// file is truncated and its mode narrowed to 0600 before the new content
// goes in. A plain write: an interruption can leave a short file, which the
// loads report as damaged.
Outcome<void> write_owner_only(FileSystem& files, const std::string& path, ByteView data) {
  auto opened = files.create_or_truncate(path);
  if (!opened.ok()) return file_error(opened.error());
  const std::unique_ptr<File> file = std::move(opened).value();
  if (auto written = write_whole(*file, data); !written) return written;
  if (auto closed = file->close(); !closed.ok()) return file_error(closed.error());
  return {};
}

// Writes `data` as the whole content of `file`, flushes it to disk and
// closes it: a key file is complete on disk before it takes its name.
Outcome<void> write_synced(File& file, ByteView data) {
  if (auto written = write_whole(file, data); !written) return written;
  if (auto synced = file.sync(); !synced.ok()) return file_error(synced.error());
  if (auto closed = file.close(); !closed.ok()) return file_error(closed.error());
  return {};
}

// Reads ".device_key": the key when it holds exactly 32 bytes, nothing when
// it holds any other number, or the error. Reads into a fixed buffer so that
// no copy of the key is left behind in freed memory.
Outcome<std::optional<DeviceKey>> read_device_key(FileSystem& files, const std::string& path) {
  auto opened = files.open_for_reading(path);
  if (!opened.ok()) return file_error(opened.error());
  const std::unique_ptr<File> file = std::move(opened).value();
  std::array<uint8_t, kDeviceKeySize + 1> buffer{};
  size_t length = 0;
  std::optional<CoreError> failure;
  while (length < buffer.size()) {
    auto got = file->read_at(length, std::span(buffer).subspan(length));
    if (!got.ok()) {
      failure = std::move(got).error();
      break;
    }
    if (*got == 0) break;
    length += *got;
  }
  Outcome<std::optional<DeviceKey>> answer = std::optional<DeviceKey>();
  if (failure) {
    answer = file_error(*failure);
  } else if (length == kDeviceKeySize) {
    DeviceKey key;
    std::copy_n(buffer.begin(), kDeviceKeySize, key.bytes().begin());
    answer = std::optional<DeviceKey>(std::move(key));
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return answer;
}

std::optional<DeviceKey> new_device_key() {
  DeviceKey key;
  if (RAND_priv_bytes(key.bytes().data(), static_cast<int>(kDeviceKeySize)) != 1)
    return std::nullopt;
  return key;
}

// ".device_key." and six random letters or digits, in `dir`.
std::optional<std::string> temporary_name(const std::string& dir) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t drawn[6];
  if (RAND_bytes(drawn, sizeof drawn) != 1) return std::nullopt;
  std::string name(kDeviceKeyFile);
  name += '.';
  for (const uint8_t byte : drawn) name += kLetters[byte % kLetters.size()];
  return data_file(dir, name);
}

// Writes `key` into a fresh owner-only temporary file in `dir` and flushes it
// to disk, so that the file is complete before it takes its final name.
Outcome<std::unique_ptr<TempFile>> write_key_to_temp(FileSystem& files, const std::string& dir,
                                                     const DeviceKey& key) {
  std::unique_ptr<File> file;
  std::unique_ptr<TempFile> temp;
  for (int attempt = 1; !file; ++attempt) {
    auto name = temporary_name(dir);
    if (!name) return random_failure();
    // Created exclusively: never a file someone else is writing.
    auto created = files.create_new(*name);
    if (created.ok()) {
      file = std::move(created).value();
      temp = std::make_unique<TempFile>(files, std::move(*name));
    } else if (!is_os_error(created.error(), EEXIST) || attempt == kTemporaryNameAttempts) {
      return file_error(created.error());
    }
  }
  if (auto written = write_synced(*file, key.view()); !written) return pass_on(written);
  return temp;
}

// The key that ".device_key" holds after someone else wrote it, or `ours`
// when it still does not hold 32 bytes.
Outcome<DeviceKey> settle_on_stored_key(FileSystem& files, const std::string& path,
                                        DeviceKey ours) {
  auto stored = read_device_key(files, path);
  if (!stored) return pass_on(stored);
  if (auto& key = *stored) return std::move(*key);
  return ours;
}

// Replaces a ".device_key" of the wrong length with a new key: the new file
// is written whole under a temporary name and renamed over the old one.
Outcome<DeviceKey> replace_device_key(FileSystem& files, const std::string& dir,
                                      const std::string& path) {
  auto key = new_device_key();
  if (!key) return random_failure();
  auto temp = write_key_to_temp(files, dir, *key);
  if (!temp) return pass_on(temp);
  TempFile& file = **temp;
  if (auto renamed = files.rename(file.path(), path); !renamed.ok()) {
    return file_error(renamed.error());
  }
  file.release();
  if (auto synced = files.sync_directory(dir); !synced.ok()) return file_error(synced.error());
  // Another first use may have renamed its own key in meanwhile; whichever
  // file is in place now is the device key.
  return settle_on_stored_key(files, path, std::move(*key));
}

// The key that ".device_key" holds, or a new one in its place when it does
// not hold 32 bytes.
Outcome<DeviceKey> stored_or_replaced(FileSystem& files, const std::string& dir,
                                      const std::string& path) {
  auto stored = read_device_key(files, path);
  if (!stored) return pass_on(stored);
  if (auto& key = *stored) return std::move(*key);
  return replace_device_key(files, dir, path);
}

// Makes ".device_key" when it does not exist. Two first uses at the same
// time must not end up with two different keys (a password sealed under the
// losing one would never open again), so the name is taken exclusively: a
// complete temporary file is hard-linked to it, which fails when the name
// exists; the loser then reads the winner's key. A file system without hard
// links gets the key through an exclusive create instead.
Outcome<DeviceKey> create_device_key(FileSystem& files, const std::string& dir,
                                     const std::string& path) {
  auto key = new_device_key();
  if (!key) return random_failure();
  auto temp = write_key_to_temp(files, dir, *key);
  if (!temp) return pass_on(temp);
  const TempFile& file = **temp;

  auto linked = files.link(file.path(), path);
  if (linked.ok()) {
    if (auto synced = files.sync_directory(dir); !synced.ok()) return file_error(synced.error());
    return std::move(*key);
  }
  if (!is_os_error(linked.error(), EEXIST)) {
    auto created = files.create_new(path);
    if (created.ok()) {
      const std::unique_ptr<File> out = std::move(created).value();
      if (auto written = write_synced(*out, key->view()); !written) return pass_on(written);
      if (auto synced = files.sync_directory(dir); !synced.ok()) return file_error(synced.error());
      return std::move(*key);
    }
    if (!is_os_error(created.error(), EEXIST)) return file_error(created.error());
  }
  // Someone else made it first: theirs is the device key, unless theirs is of
  // the wrong length, which is replaced as usual.
  return stored_or_replaced(files, dir, path);
}

// The device key of the data directory `dir`; makes the directory, and the
// key when ".device_key" is missing or not 32 bytes long.
Outcome<DeviceKey> device_key_in(FileSystem& files, const std::string& dir) {
  if (auto made = create_app_data_dir(dir); !made) return pass_on(made);
  const std::string path = data_file(dir, kDeviceKeyFile);
  if (!files.file_exists(path)) return create_device_key(files, dir, path);
  return stored_or_replaced(files, dir, path);
}

Outcome<void> save_value(AppHandle& app, std::string_view file_name, ByteView value) {
  // Refused like a value beyond the cipher's own limit, before anything is
  // made: its file would be one no load reads.
  if (value.size() > kMaxStoredValue) return app_error("encrypt: " + std::string(kAeadErrorText));
  auto dir = app.data_dir();
  if (!dir) return pass_on(dir);
  FileSystem& files = app.file_system();
  auto device_key = device_key_in(files, *dir);
  if (!device_key) return pass_on(device_key);

  auto blob = seal_blob(*device_key, value);
  if (!blob) return app_error("encrypt: " + blob.error());
  const std::string text = base64_encode(*blob);
  return write_owner_only(files, data_file(*dir, file_name), as_bytes(text));
}

// The decrypted value of `file_name`, nothing when the file does not exist,
// or the error text.
Outcome<std::optional<Bytes>> load_value(AppHandle& app, std::string_view file_name) {
  auto dir = app.data_dir();
  if (!dir) return pass_on(dir);
  FileSystem& files = app.file_system();
  const std::string path = data_file(*dir, file_name);
  // A missing file is the normal first-run case: answer nothing and create
  // nothing, not even the directory.
  if (!files.file_exists(path)) return std::optional<Bytes>();

  auto content = read_stored_text(files, path);
  if (!content) return pass_on(content);
  const Bytes& raw = *content;
  if (!is_valid_utf8(raw)) return app_error("stream did not contain valid UTF-8");

  auto decoded = base64_decode_strict(trim_unicode_white_space(as_text(raw)));
  if (decoded.index() == 1) return app_error("decode: " + std::get<1>(decoded));
  const Bytes& blob = std::get<0>(decoded);
  if (blob.size() <= kBlobNonceSize) return app_error(std::string(file_name) + " is corrupted");

  auto device_key = device_key_in(files, *dir);
  if (!device_key) return pass_on(device_key);
  auto value = open_blob(*device_key, blob);
  if (!value) return app_error("decrypt: " + value.error());
  return std::optional<Bytes>(std::move(value).value());
}

Outcome<void> delete_value(AppHandle& app, std::string_view file_name) {
  auto dir = app.data_dir();
  if (!dir) return pass_on(dir);
  FileSystem& files = app.file_system();
  const std::string path = data_file(*dir, file_name);
  if (!files.file_exists(path)) return {};
  if (auto removed = files.remove(path); !removed.ok()) return file_error(removed.error());
  return {};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

DeviceKey::~DeviceKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

DeviceKey::DeviceKey(DeviceKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

Outcome<DeviceKey> load_or_create_device_key(AppHandle& app) {
  auto dir = app.data_dir();
  if (!dir) return pass_on(dir);
  return device_key_in(app.file_system(), *dir);
}

Outcome<Bytes> seal_blob(const DeviceKey& key, ByteView value) {
  if (value.size() > kMaxSealedValue) return aead_error();
  Bytes blob(kBlobNonceSize + value.size() + kBlobTagSize);
  if (RAND_bytes(blob.data(), static_cast<int>(kBlobNonceSize)) != 1) return random_failure();

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return aead_error();
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBlobNonceSize),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.view().data(), blob.data()) != 1) {
    return aead_error();
  }
  uint8_t* out = blob.data() + kBlobNonceSize;
  for (size_t done = 0; done < value.size();) {
    const size_t piece = std::min(kCipherChunk, value.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), out + done, &written, value.data() + done,
                          static_cast<int>(piece)) != 1) {
      return aead_error();
    }
    done += static_cast<size_t>(written);
  }
  int final_length = 0;
  uint8_t* tag = blob.data() + kBlobNonceSize + value.size();
  if (EVP_EncryptFinal_ex(context.get(), tag, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBlobTagSize),
                          tag) != 1) {
    return aead_error();
  }
  return blob;
}

Outcome<Bytes> open_blob(const DeviceKey& key, ByteView blob) {
  if (blob.size() < kBlobNonceSize + kBlobTagSize) return aead_error();
  const ByteView nonce = blob.first(kBlobNonceSize);
  const ByteView ciphertext =
      blob.subspan(kBlobNonceSize, blob.size() - kBlobNonceSize - kBlobTagSize);
  Bytes tag(blob.end() - kBlobTagSize, blob.end());

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return aead_error();
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBlobNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.view().data(), nonce.data()) != 1) {
    return aead_error();
  }
  Bytes value(ciphertext.size());
  WipeOnExit wipe{value};
  for (size_t done = 0; done < ciphertext.size();) {
    const size_t piece = std::min(kCipherChunk, ciphertext.size() - done);
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), value.data() + done, &written, ciphertext.data() + done,
                          static_cast<int>(piece)) != 1) {
      return aead_error();
    }
    done += static_cast<size_t>(written);
  }
  int final_length = 0;
  uint8_t unused[16];
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBlobTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), unused, &final_length) != 1) {
    return aead_error();  // the plaintext of a failed check is wiped, never handed out
  }
  Bytes answer = std::move(value);
  value.clear();
  return answer;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_unicode_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t at = start;
    if (!is_unicode_white_space(next_code_point(text, at))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Outcome<void> save_key(AppHandle& app, ByteView key) { return save_value(app, kKeyFile, key); }

Outcome<void> save_password(AppHandle& app, std::string_view password) {
  return save_value(app, kPasswordFile, as_bytes(password));
}

Outcome<std::optional<Bytes>> load_key(AppHandle& app) { return load_value(app, kKeyFile); }

Outcome<std::optional<std::string>> load_password(AppHandle& app) {
  auto value = load_value(app, kPasswordFile);
  if (!value) return pass_on(value);
  auto& bytes = *value;
  if (!bytes) return std::optional<std::string>();
  WipeOnExit wipe{*bytes};
  if (auto error = find_utf8_error(*bytes)) return app_error(utf8_error_text(*error));
  return std::optional<std::string>(std::string(as_text(*bytes)));
}

Outcome<void> delete_key(AppHandle& app) { return delete_value(app, kKeyFile); }

Outcome<void> delete_password(AppHandle& app) { return delete_value(app, kPasswordFile); }

}  // namespace qv::app
