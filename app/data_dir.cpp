#include "app/data_dir.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/util/error.h"

namespace qv::app {
namespace {

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// 0 on success, else the errno of the step that failed. Only the missing
// directories are made, deepest last; existing ones are left as they are.
int make_directories(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const std::string parent = std::filesystem::path(dir).parent_path().string();
    if (parent.empty() || parent == dir) return error;
    if (const int parent_error = make_directories(parent); parent_error != 0) return parent_error;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    error = errno;
  }
  // Someone else may have made it meanwhile, or it existed all along.
  if (is_directory(dir)) return 0;
  return error;
}

}  // namespace

Outcome<std::string> LinuxAppHandle::data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    return data_file(data_home, kAppIdentifier);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    const std::string share = data_file(home, ".local/share");
    return data_file(share, kAppIdentifier);
  }
  return app_error(std::string(kUnknownPathText));
}

FixedAppHandle FixedAppHandle::directory(std::string path) {
  return FixedAppHandle(Outcome<std::string>(std::move(path)));
}

FixedAppHandle FixedAppHandle::failing(std::string error_text) {
  return FixedAppHandle(app_error(std::move(error_text)));
}

Outcome<void> create_data_dir(const std::string& dir) {
  if (const int error = make_directories(dir); error != 0) {
    return app_error(IoError::from_errno(error).text);
  }
  return {};
}

Outcome<void> create_app_data_dir(const std::string& dir) {
  if (auto made = create_data_dir(dir); !made) return made;
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    // Best effort: a directory that cannot be narrowed (a read-only file
    // system) still serves, as it did before.
    (void)::chmod(dir.c_str(), info.st_mode & 0700);
  }
  return {};
}

std::string data_file(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

}  // namespace qv::app
