// The device-key store: a key and a password kept encrypted on this device.
//
// Three files in the application data directory:
//   ".device_key"   exactly 32 random bytes, the device key; made once, then
//                   reused; a file of any other length is replaced by a new key.
//   "key.enc"       the sealed key (save_key / load_key / delete_key).
//   "password.enc"  the sealed password's UTF-8 bytes (save_password / ...).
//
// Both ".enc" files hold one line of padded standard Base64 (no line break at
// the end) of this blob, for a value of n bytes (n may be 0):
//
//   offset   length  field
//   0        12      nonce, fresh from the random generator at every save
//   12       n       AES-256-GCM ciphertext of the value
//   12 + n   16      AES-256-GCM tag
//
// The cipher key is the device key itself, with no associated data. So the
// text is 4 * ceil((n + 28) / 3) characters long. Reading trims Unicode white
// space at both ends and then decodes strictly (white space inside is an error).
//
// Only regular files are read, and the ".enc" files up to 64 KiB (a value
// of at most 49,124 bytes, which is all a save takes): a larger file answers
// "File too large (os error 27)", one that is not a regular file (a FIFO, a
// device) "Invalid argument (os error 22)", without reading it.
//
// The store keeps nothing in memory between calls and takes no lock; it does
// not touch AppState. Every file it writes is owner-only (0600), and the
// directories it creates are 0700. The device key is wiped from memory when
// it is released, on every path.
//
// Its files are read and written through the handle's file system
// (AppHandle::file_system(), core/io/file.h), so that a test can fail any call
// of the store or crash under it; the data directory itself is made on the
// real disk (create_app_data_dir).
//
// Every function answers its error as the text the page sees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/data_dir.h"
#include "app/outcome.h"
#include "core/util/bytes.h"

namespace qv::app {

inline constexpr std::string_view kDeviceKeyFile = ".device_key";
inline constexpr std::string_view kKeyFile = "key.enc";
inline constexpr std::string_view kPasswordFile = "password.enc";

inline constexpr size_t kDeviceKeySize = 32;
inline constexpr size_t kBlobNonceSize = 12;
inline constexpr size_t kBlobTagSize = 16;

// The cipher's single error text; it never says why.
inline constexpr std::string_view kAeadErrorText = "aead error";

// The 32 bytes of the device key, wiped when released or moved from.
class DeviceKey {
 public:
  DeviceKey() = default;
  ~DeviceKey();
  DeviceKey(DeviceKey&& other) noexcept;
  DeviceKey& operator=(DeviceKey&& other) noexcept;
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  [[nodiscard]] std::array<uint8_t, kDeviceKeySize>& bytes() { return bytes_; }
  [[nodiscard]] ByteView view() const { return bytes_; }

 private:
  std::array<uint8_t, kDeviceKeySize> bytes_{};
};

// The device key from ".device_key", made (with the data directory) when the
// file is missing or not exactly 32 bytes long.
[[nodiscard]] Outcome<DeviceKey> load_or_create_device_key(AppHandle& app);

// Saves: success or the error text.
[[nodiscard]] Outcome<void> save_key(AppHandle& app, ByteView key);
[[nodiscard]] Outcome<void> save_password(AppHandle& app, std::string_view password);

// Loads: the stored value, nothing when its file does not exist, or the
// error text. A load of a missing file creates nothing.
[[nodiscard]] Outcome<std::optional<Bytes>> load_key(AppHandle& app);
[[nodiscard]] Outcome<std::optional<std::string>> load_password(AppHandle& app);

// Deletes: success (also when there was nothing to delete) or the error
// text. ".device_key" and the other file are left alone.
[[nodiscard]] Outcome<void> delete_key(AppHandle& app);
[[nodiscard]] Outcome<void> delete_password(AppHandle& app);

// The building blocks, for tests.
// nonce || ciphertext || tag under `key`, or "aead error".
[[nodiscard]] Outcome<Bytes> seal_blob(const DeviceKey& key, ByteView value);
// The value of a blob longer than the nonce, or "aead error".
[[nodiscard]] Outcome<Bytes> open_blob(const DeviceKey& key, ByteView blob);
// `text` without the Unicode White_Space characters at both ends; `text` is
// valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace qv::app
