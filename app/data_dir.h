// The application handle: where this installation keeps its files.
//
// Commands that touch the disk (open_db and the device-key store) ask the
// handle for the per-user application data directory every time they run;
// nothing caches it. The directory is not created by the lookup:
// create_data_dir does that when a command needs it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/outcome.h"
#include "core/io/file.h"

namespace qv::app {

// The application identifier; it also names the data directory.
inline constexpr std::string_view kAppIdentifier = "local.quelvarin";
// The lookup's text when the user's data folder cannot be found.
inline constexpr std::string_view kUnknownPathText = "unknown path";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The directory's path, or the error text the page sees.
  [[nodiscard]] virtual Outcome<std::string> data_dir() = 0;
  // What the device-key store reads and writes its files through: the real
  // disk, unless a test puts its own file system in.
  [[nodiscard]] virtual FileSystem& file_system() { return FileSystem::posix(); }
};

// The desktop rule on Linux: $XDG_DATA_HOME/local.quelvarin when XDG_DATA_HOME
// is an absolute path, else $HOME/.local/share/local.quelvarin; "unknown path"
// when neither is usable. The environment is read at every call.
class LinuxAppHandle final : public AppHandle {
 public:
  [[nodiscard]] Outcome<std::string> data_dir() override;
};

// A handle that always answers the same directory, or the same error (for
// tests and for tools that keep their data elsewhere).
class FixedAppHandle final : public AppHandle {
 public:
  [[nodiscard]] static FixedAppHandle directory(std::string path);
  [[nodiscard]] static FixedAppHandle failing(std::string error_text);
  [[nodiscard]] Outcome<std::string> data_dir() override { return answer_; }

 private:
  explicit FixedAppHandle(Outcome<std::string> answer) : answer_(std::move(answer)) {}
  Outcome<std::string> answer_;
};

// Creates `dir` with every missing parent; an existing directory is fine.
// Directories made here are owner-only (0700): they hold the device key and
// the databases. Gives the operating system's error text on failure.
[[nodiscard]] Outcome<void> create_data_dir(const std::string& dir);

// create_data_dir for the application data directory itself: when it
// exists already, belongs to this user and lets others in (an earlier
// version, or mkdir -p, made it 0755), it is narrowed to the owner alone.
// Nothing else is changed: not its parents, not a directory of someone else.
[[nodiscard]] Outcome<void> create_app_data_dir(const std::string& dir);

// A file name inside the data directory.
[[nodiscard]] std::string data_file(const std::string& dir, std::string_view name);

}  // namespace qv::app
