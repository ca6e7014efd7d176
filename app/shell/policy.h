// What the window lets its web view do: where it may go, and where a
// download is written. Plain functions of their inputs (and, for downloads,
// of the file system), so they are tested without a display.
//
// The app's own pages live under one origin, kAppOrigin, served from the
// embedded asset set. Every navigation of every frame goes through
// navigation_verdict before anything is fetched: the window never shows a
// page of another origin, so no such page ever sits where the page object is
// injected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/outcome.h"

namespace qv::shell {

// The scheme that serves the asset set, and the one origin of the app.
inline constexpr std::string_view kAppScheme = "qv";
inline constexpr std::string_view kAppOrigin = "qv://app";
// The first page of the window.
inline constexpr std::string_view kEntryUri = "qv://app/index.html";

// Whether `uri` is a page or file of the app's own origin.
[[nodiscard]] bool is_app_uri(std::string_view uri);

// The path part of an app URI ("/index.html"), query and fragment cut off;
// nothing when `uri` is not an app URI.
[[nodiscard]] std::optional<std::string> app_uri_path(std::string_view uri);

enum class NavigationVerdict {
  kAllow,          // a page or object URL of the app's origin
  kOpenInBrowser,  // a web link the user clicked: the desktop's browser shows it
  kBlock,          // anything else: nothing is loaded, nothing is opened
};

// The verdict for a navigation of any frame (or a request for a new window)
// to `uri`. `clicked_link` is true only when the user clicked a link.
[[nodiscard]] NavigationVerdict navigation_verdict(std::string_view uri, bool clicked_link);

// The file name a download is saved under, from the name the page gave: its
// last path segment, with control characters dropped; "download" when that
// leaves nothing, ".", or "..".
[[nodiscard]] std::string download_file_name(std::string_view suggested);

// `name`, or for n = 1, 2, ... "stem (n).ext" ("quelvarin-export (1).json";
// the extension is what follows the last dot that is not the first byte).
[[nodiscard]] std::string numbered_file_name(std::string_view name, int n);

// Creates a new, empty file in `dir` (made with its parents if missing)
// under download_file_name(suggested), or under the first numbered name that
// does not exist yet. The file is created exclusively, so an existing file is
// never opened, let alone overwritten, even when another program races for
// the same name. The file made, or the reason it could not be.
//
// The web view writes a download as a new file of its own (replacing
// anything at its destination) with the usual open mode, and a download of
// notes must never be readable by others, not even while it is written. So
// it is written at `staging_path`, inside a folder beside `path` that only
// the owner may enter, and complete_download_file then moves it onto the
// reserved name, owner-only.
struct ReservedFile {
  std::string path;
  std::string staging_path;
};
[[nodiscard]] app::Outcome<ReservedFile> reserve_download_file(const std::string& dir,
                                                               std::string_view suggested);

// Makes the written download readable and writable by its owner alone and
// moves it onto its reserved name; the staging folder is removed. On failure
// (the reason it could not be) nothing of the download is left.
[[nodiscard]] app::Outcome<void> complete_download_file(const ReservedFile& file);

// Removes what a download that did not complete leaves: the staging folder
// with whatever was written there, and the reserved name.
void discard_download_file(const ReservedFile& file);

}  // namespace qv::shell
