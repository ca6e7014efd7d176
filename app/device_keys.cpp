#include "app/device_keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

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
constexpr size_t kMaxStoredValue = kMaxStoredText / 4 * 3 - kNonceSize - kTagSize;
// EVP takes int lengths: longer values go through in pieces.
constexpr size_t kCipherChunk = size_t{1} << 30;

constexpr std::string_view kRandomFailureText = "failed to draw random bytes";

std::string os_error_text(int code) { return IoError::from_errno(code).text; }
std::string last_os_error_text() { return os_error_text(errno); }

std::string aead_error() { return std::string(kAeadErrorText); }

// Wipes a byte buffer when it goes out of scope: plaintexts and key copies.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// A file descriptor closed when released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now and reports the error a late write failure shows up as.
  [[nodiscard]] int close_now() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A temporary file that is removed unless it was renamed or linked away.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

struct CipherContextFree {
  // EVP_CIPHER_CTX_free resets the context, which wipes the expanded key and
  // the GCM state before the memory is freed.
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Writes all of `data`; 0 or the errno.
int write_all(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    done += static_cast<size_t>(written);
  }
  return 0;
}

// Opens a file of the store for reading; the errno on failure. Only a
// regular file is read: a directory answers EISDIR, anything else (a FIFO,
// whose open would wait for a writer, a device, a socket) EINVAL.
std::variant<int, int> open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::variant<int, int>(std::in_place_index<1>, errno);
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  }
  if (error == 0) return std::variant<int, int>(std::in_place_index<0>, fd);
  ::close(fd);
  return std::variant<int, int>(std::in_place_index<1>, error);
}

// Reads the whole file, a regular one of at most kMaxStoredText bytes; the
// errno on failure, EFBIG for a larger file.
std::variant<Bytes, int> read_stored_text(const std::string& path) {
  auto opened = open_regular_file(path);
  if (opened.index() == 1) return std::get<1>(opened);
  Descriptor fd(std::get<0>(opened));
  Bytes content;
  uint8_t buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    // Counted as it is read: the file may be growing under us.
    if (content.size() + static_cast<size_t>(got) > kMaxStoredText) return EFBIG;
    content.insert(content.end(), buffer, buffer + got);
  }
  return content;
}

// Writes `data` as the whole content of `path`, owner-only. An existing
// file is truncated and its mode narrowed to 0600 before the new content
// goes in. A plain write: an interruption can leave a short file, which the
// loads report as damaged.
std::optional<std::string> write_owner_only(const std::string& path, ByteView data) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return last_os_error_text();
  if (::fchmod(fd.get(), 0600) != 0) return last_os_error_text();
  if (const int error = write_all(fd.get(), data); error != 0) return os_error_text(error);
  if (const int error = fd.close_now(); error != 0) return os_error_text(error);
  return std::nullopt;
}

// Reads ".device_key": the key when it holds exactly 32 bytes, nothing when
// it holds any other number, or the errno. Reads into a fixed buffer so that
// no copy of the key is left behind in freed memory.
std::variant<std::optional<DeviceKey>, int> read_device_key(const std::string& path) {
  auto opened = open_regular_file(path);
  if (opened.index() == 1) return std::get<1>(opened);
  Descriptor fd(std::get<0>(opened));
  std::array<uint8_t, kDeviceKeySize + 1> buffer{};
  size_t length = 0;
  int error = 0;
  while (length < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + length, buffer.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  std::variant<std::optional<DeviceKey>, int> answer(std::in_place_index<0>, std::nullopt);
  if (error != 0) {
    answer.emplace<1>(error);
  } else if (length == kDeviceKeySize) {
    DeviceKey key;
    std::copy_n(buffer.begin(), kDeviceKeySize, key.bytes().begin());
    answer.emplace<0>(std::move(key));
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return answer;
}

std::optional<DeviceKey> new_device_key() {
  DeviceKey key;
  if (RAND_priv_bytes(key.bytes().data(), static_cast<int>(kDeviceKeySize)) != 1) return std::nullopt;
  return key;
}

// Flushes the directory `dir` to disk, so that a name just linked or renamed
// in it survives a crash; 0 or the errno.
int sync_directory(const std::string& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close_now();
}

// Writes `key` into a fresh owner-only temporary file in `dir` and flushes it
// to disk, so that the file is complete before it takes its final name.
std::variant<std::unique_ptr<TempFile>, std::string> write_key_to_temp(const std::string& dir,
                                                                       const DeviceKey& key) {
  std::string pattern = data_file(dir, ".device_key.XXXXXX");
  // mkostemp creates the file exclusively, with mode 0600.
  Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return last_os_error_text();
  auto temp = std::make_unique<TempFile>(pattern);
  if (const int error = write_all(fd.get(), key.view()); error != 0) return os_error_text(error);
  if (::fsync(fd.get()) != 0) return last_os_error_text();
  if (const int error = fd.close_now(); error != 0) return os_error_text(error);
  return temp;
}

// The key that ".device_key" holds after someone else wrote it, or `ours`
// when it still does not hold 32 bytes.
std::variant<DeviceKey, std::string> settle_on_stored_key(const std::string& path, DeviceKey ours) {
  auto stored = read_device_key(path);
  if (stored.index() == 1) return os_error_text(std::get<1>(stored));
  if (auto& key = std::get<0>(stored)) return std::move(*key);
  return ours;
}

// Replaces a ".device_key" of the wrong length with a new key: the new file
// is written whole under a temporary name and renamed over the old one.
std::variant<DeviceKey, std::string> replace_device_key(const std::string& dir, const std::string& path) {
  auto key = new_device_key();
  if (!key) return std::string(kRandomFailureText);
  auto temp = write_key_to_temp(dir, *key);
  if (temp.index() == 1) return std::get<1>(std::move(temp));
  TempFile& file = *std::get<0>(temp);
  if (::rename(file.path().c_str(), path.c_str()) != 0) return last_os_error_text();
  file.release();
  if (const int error = sync_directory(dir); error != 0) return os_error_text(error);
  // Another first use may have renamed its own key in meanwhile; whichever
  // file is in place now is the device key.
  return settle_on_stored_key(path, std::move(*key));
}

// Makes ".device_key" when it does not exist. Two first uses at the same
// time must not end up with two different keys (a password sealed under the
// losing one would never open again), so the name is taken exclusively: a
// complete temporary file is hard-linked to it, which fails when the name
// exists; the loser then reads the winner's key. A file system without hard
// links gets the key through an exclusive create instead.
std::variant<DeviceKey, std::string> create_device_key(const std::string& dir, const std::string& path) {
  auto key = new_device_key();
  if (!key) return std::string(kRandomFailureText);
  auto temp = write_key_to_temp(dir, *key);
  if (temp.index() == 1) return std::get<1>(std::move(temp));
  const TempFile& file = *std::get<0>(temp);

  int link_error = 0;
  if (::link(file.path().c_str(), path.c_str()) != 0) link_error = errno;
  if (link_error == 0) {
    if (const int error = sync_directory(dir); error != 0) return os_error_text(error);
    return std::move(*key);
  }
  if (link_error != EEXIST) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) {
      if (const int error = write_all(fd.get(), key->view()); error != 0) return os_error_text(error);
      if (::fsync(fd.get()) != 0) return last_os_error_text();
      if (const int error = fd.close_now(); error != 0) return os_error_text(error);
      if (const int error = sync_directory(dir); error != 0) return os_error_text(error);
      return std::move(*key);
    }
    if (errno != EEXIST) return last_os_error_text();
  }
  // Someone else made it first: theirs is the device key, unless theirs is of
  // the wrong length, which is replaced as usual.
  auto stored = read_device_key(path);
  if (stored.index() == 1) return os_error_text(std::get<1>(stored));
  if (auto& theirs = std::get<0>(stored)) return std::move(*theirs);
  return replace_device_key(dir, path);
}

// The data directory, or the lookup's error text.
std::variant<std::string, std::string> find_data_dir(AppHandle& app) { return app.data_dir(); }

std::optional<std::string> save_value(AppHandle& app, std::string_view file_name, ByteView value) {
  // Refused like a value beyond the cipher's own limit, before anything is
  // made: its file would be one no load reads.
  if (value.size() > kMaxStoredValue) return "encrypt: " + aead_error();
  auto device_key = load_or_create_device_key(app);
  if (device_key.index() == 1) return std::get<1>(std::move(device_key));

  auto blob = seal_blob(std::get<0>(device_key), value);
  if (blob.index() == 1) return "encrypt: " + std::get<1>(blob);
  const std::string text = base64_encode(std::get<0>(blob));

  auto dir = find_data_dir(app);
  if (dir.index() == 1) return std::get<1>(std::move(dir));
  if (auto error = create_app_data_dir(std::get<0>(dir))) return error;
  return write_owner_only(data_file(std::get<0>(dir), file_name), as_bytes(text));
}

// The decrypted value of `file_name`, nothing when the file does not exist,
// or the error text.
std::variant<std::optional<Bytes>, std::string> load_value(AppHandle& app, std::string_view file_name) {
  using Answer = std::variant<std::optional<Bytes>, std::string>;
  auto dir = find_data_dir(app);
  if (dir.index() == 1) return Answer(std::in_place_index<1>, std::get<1>(std::move(dir)));
  const std::string path = data_file(std::get<0>(dir), file_name);
  // A missing file is the normal first-run case: answer nothing and create
  // nothing, not even the directory.
  if (!file_exists(path)) return Answer(std::in_place_index<0>, std::nullopt);

  auto content = read_stored_text(path);
  if (content.index() == 1) return Answer(std::in_place_index<1>, os_error_text(std::get<1>(content)));
  const Bytes& raw = std::get<0>(content);
  if (!is_valid_utf8(raw)) {
    return Answer(std::in_place_index<1>, std::string("stream did not contain valid UTF-8"));
  }

  auto decoded = base64_decode_strict(trim_unicode_white_space(as_text(raw)));
  if (decoded.index() == 1) {
    return Answer(std::in_place_index<1>, "decode: " + std::get<1>(decoded));
  }
  const Bytes& blob = std::get<0>(decoded);
  if (blob.size() <= kNonceSize) {
    return Answer(std::in_place_index<1>, std::string(file_name) + " is corrupted");
  }

  auto device_key = load_or_create_device_key(app);
  if (device_key.index() == 1) return Answer(std::in_place_index<1>, std::get<1>(std::move(device_key)));
  auto value = open_blob(std::get<0>(device_key), blob);
  if (value.index() == 1) return Answer(std::in_place_index<1>, "decrypt: " + std::get<1>(value));
  return Answer(std::in_place_index<0>, std::get<0>(std::move(value)));
}

std::optional<std::string> delete_value(AppHandle& app, std::string_view file_name) {
  auto dir = find_data_dir(app);
  if (dir.index() == 1) return std::get<1>(std::move(dir));
  const std::string path = data_file(std::get<0>(dir), file_name);
  if (!file_exists(path)) return std::nullopt;
  if (::unlink(path.c_str()) != 0) return last_os_error_text();
  return std::nullopt;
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

std::variant<DeviceKey, std::string> load_or_create_device_key(AppHandle& app) {
  auto dir_answer = find_data_dir(app);
  if (dir_answer.index() == 1) return std::get<1>(std::move(dir_answer));
  const std::string& dir = std::get<0>(dir_answer);
  if (auto error = create_app_data_dir(dir)) return *error;

  const std::string path = data_file(dir, kDeviceKeyFile);
  if (!file_exists(path)) return create_device_key(dir, path);
  auto stored = read_device_key(path);
  if (stored.index() == 1) return os_error_text(std::get<1>(stored));
  if (auto& key = std::get<0>(stored)) return std::move(*key);
  return replace_device_key(dir, path);
}

std::variant<Bytes, std::string> seal_blob(const DeviceKey& key, ByteView value) {
  if (value.size() > kMaxSealedValue) return aead_error();
  Bytes blob(kNonceSize + value.size() + kTagSize);
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) return std::string(kRandomFailureText);

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return aead_error();
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.view().data(), blob.data()) != 1) {
    return aead_error();
  }
  uint8_t* out = blob.data() + kNonceSize;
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
  uint8_t* tag = blob.data() + kNonceSize + value.size();
  if (EVP_EncryptFinal_ex(context.get(), tag, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return aead_error();
  }
  return blob;
}

std::variant<Bytes, std::string> open_blob(const DeviceKey& key, ByteView blob) {
  if (blob.size() < kNonceSize + kTagSize) return aead_error();
  const ByteView nonce = blob.first(kNonceSize);
  const ByteView ciphertext = blob.subspan(kNonceSize, blob.size() - kNonceSize - kTagSize);
  Bytes tag(blob.end() - kTagSize, blob.end());

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return aead_error();
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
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
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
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

std::optional<std::string> save_key(AppHandle& app, ByteView key) {
  return save_value(app, kKeyFile, key);
}

std::optional<std::string> save_password(AppHandle& app, std::string_view password) {
  return save_value(app, kPasswordFile, as_bytes(password));
}

std::variant<std::optional<Bytes>, std::string> load_key(AppHandle& app) {
  return load_value(app, kKeyFile);
}

std::variant<std::optional<std::string>, std::string> load_password(AppHandle& app) {
  using Answer = std::variant<std::optional<std::string>, std::string>;
  auto value = load_value(app, kPasswordFile);
  if (value.index() == 1) return Answer(std::in_place_index<1>, std::get<1>(std::move(value)));
  auto& bytes = std::get<0>(value);
  if (!bytes) return Answer(std::in_place_index<0>, std::nullopt);
  WipeOnExit wipe{*bytes};
  if (auto error = find_utf8_error(*bytes)) return Answer(std::in_place_index<1>, utf8_error_text(*error));
  return Answer(std::in_place_index<0>, std::string(as_text(*bytes)));
}

std::optional<std::string> delete_key(AppHandle& app) { return delete_value(app, kKeyFile); }

std::optional<std::string> delete_password(AppHandle& app) { return delete_value(app, kPasswordFile); }

}  // namespace qv::app
