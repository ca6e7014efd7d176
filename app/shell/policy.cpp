/*
 * Decides where the window's web view may go and prepares the files its downloads land in.
 * navigation_verdict and app_uri_path both rest on the byte-exact origin test in has_app_prefix. A
 * download takes calls in a fixed order: reserve_download_file claims a free name with an
 * exclusive create and makes a private staging folder beside it, the web view writes at
 * staging_path, and then complete_download_file moves the result onto the name, or
 * discard_download_file removes both.
 */
#include "app/shell/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/data_dir.h"

namespace qv::shell {
namespace {

// Names are tried from the plain one (n = 0) up to "stem (9999).ext", so at most 10000 names
// before giving up.
constexpr int kMostNumberedNames = 9999;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The app origin followed by "/" and the path: exactly the origin, no user
// part or port ("qv://app@elsewhere/", "qv://app:1/" and "qv://apple/" are
// other origins).
bool has_app_prefix(std::string_view uri) {
  return starts_with(uri, kAppOrigin) && uri.size() > kAppOrigin.size() &&
         uri[kAppOrigin.size()] == '/';
}

}  // namespace

bool is_app_uri(std::string_view uri) { return has_app_prefix(uri); }

std::optional<std::string> app_uri_path(std::string_view uri) {
  if (!has_app_prefix(uri)) return std::nullopt;
  std::string_view path = uri.substr(kAppOrigin.size());
  // find_first_of gives npos when neither '?' nor '#' occurs, and substr(0, npos) keeps the whole
  // path; "/app.js?v=2#top" becomes "/app.js".
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

NavigationVerdict navigation_verdict(std::string_view uri, bool clicked_link) {
  if (is_app_uri(uri)) return NavigationVerdict::kAllow;
  // Object URLs the page made itself (a download of an export, for one)
  // carry the origin that made them.
  if (starts_with(uri, "blob:") && is_app_uri(uri.substr(5))) return NavigationVerdict::kAllow;
  // A frame the page writes itself (srcdoc) belongs to the page.
  if (uri == "about:srcdoc") return NavigationVerdict::kAllow;
  // Only a click on an http or https link leaves the app, and then only through the desktop's
  // browser; a clicked file:, data: or mailto: link falls through to kBlock.
  if (clicked_link && (starts_with(uri, "https://") || starts_with(uri, "http://"))) {
    return NavigationVerdict::kOpenInBrowser;
  }
  return NavigationVerdict::kBlock;
}

std::string download_file_name(std::string_view suggested) {
  // Both slash kinds count as separators, so "../../.bashrc" keeps only ".bashrc".
  const size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested = suggested.substr(slash + 1);
  std::string name;
  for (const char c : suggested) {
    // Bytes below 0x20 and DEL are dropped; bytes from 0x80 up (UTF-8) are kept because the cast
    // compares them as unsigned.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::string numbered_file_name(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  const size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden file, not an extension: ".profile" with n = 1 gives ".profile
  // (1)", while "archive.tar.gz" with n = 12 splits at the last dot into "archive.tar (12).gz".
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  out += extension;
  return out;
}

namespace {

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string os_error(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

app::Outcome<ReservedFile> reserve_download_file(const std::string& dir,
                                                 std::string_view suggested) {
  if (auto made = app::create_data_dir(dir); !made) {
    return app::app_error("cannot create " + dir + ": " + made.error());
  }
  const std::string name = download_file_name(suggested);
  for (int n = 0; n <= kMostNumberedNames; ++n) {
    const std::string file_name = numbered_file_name(name, n);
    const std::string path = app::data_file(dir, file_name);
    // O_CREAT with O_EXCL fails with EEXIST on any existing entry, a dangling symbolic link
    // included, so nothing is opened through a link; 0600 makes the name owner-only from the
    // start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return app::app_error(os_error("create", path));
      continue;
    }
    ::close(fd);
    // Beside the reserved name, so that the last move stays on one file
    // system; mkdtemp makes the folder for its owner alone.
    std::string staging = app::data_file(dir, ".quelvarin-download-XXXXXX");
    // mkdtemp replaces the six X's in place, which is why the string's own buffer is passed.
    if (::mkdtemp(staging.data()) == nullptr) {
      // The message is built before unlink, which may change errno.
      const std::string error = os_error("create a folder in", dir);
      ::unlink(path.c_str());
      return app::app_error(error);
    }
    // The staging file keeps the reserved file's name inside the new folder and is not created
    // here.
    return ReservedFile{path, app::data_file(staging, file_name)};
  }
  return app::app_error("every name for " + name + " in " + dir + " is taken");
}

app::Outcome<void> complete_download_file(const ReservedFile& file) {
  std::string error;
  // chmod fails when the web view wrote nothing at staging_path, so an empty download ends as an
  // error; the mode is set because the web view creates the file with its usual mode.
  if (::chmod(file.staging_path.c_str(), 0600) != 0) {
    error = os_error("protect", file.staging_path);
  } else if (::rename(file.staging_path.c_str(), file.path.c_str()) != 0) {
    error = os_error("move the download to", file.path);
  }
  if (!error.empty()) {
    discard_download_file(file);
    return app::app_error(error);
  }
  ::rmdir(parent_of(file.staging_path).c_str());
  return {};
}

// No step's failure stops the next, so this works whatever part of the download exists; the file
// goes before its folder because rmdir only removes an empty folder.
void discard_download_file(const ReservedFile& file) {
  ::unlink(file.staging_path.c_str());
  ::rmdir(parent_of(file.staging_path).c_str());
  ::unlink(file.path.c_str());
}

}  // namespace qv::shell
