// The page's files as both windows on it serve them: the loopback page host
// from the ui directory on disk, the desktop window from the files built into
// the program. Pure functions; no I/O beyond resolve_ui_file's look at the
// file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::app {

// Whether two texts are equal apart from the case of ASCII letters (header
// names and values, file extensions, tags).
[[nodiscard]] bool equals_ignoring_case(std::string_view a, std::string_view b);

// The file under `ui_dir` that a decoded request path ("/", "/app.js", ...)
// names, canonical and inside the canonical ui directory; nothing when there
// is no such regular file or when the path would leave the directory.
[[nodiscard]] std::optional<std::string> resolve_ui_file(const std::string& ui_dir,
                                                         std::string_view request_path);

// The Content-Type to serve a file with, from its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// `html` with `script` (a whole <script> element) inserted right after the
// <head> tag, or at the very start when there is none.
[[nodiscard]] std::string inject_into_head(std::string_view html, std::string_view script);

}  // namespace qv::app
