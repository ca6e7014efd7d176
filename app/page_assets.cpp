/*
 * Maps page request paths to files in the ui directory, picks a Content-Type from a file's
 * extension, and inserts a script element after an HTML page's head tag. resolve_ui_file first
 * rejects paths by their text alone, then canonicalizes them and checks that the result lies under
 * the canonical ui directory and is a regular file. The extension lookup and the head-tag search
 * both compare case-blind through equals_ignoring_case.
 */
#include "app/page_assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <utility>

namespace qv::app {
namespace {

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

// Sizes are compared first so that std::equal never reads past the end of b.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> resolve_ui_file(const std::string& ui_dir,
                                           std::string_view request_path) {
  namespace fs = std::filesystem;
  // Only paths that start with '/' are accepted, so "index.html" and "" give nothing.
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string_view relative = request_path.substr(1);
  // The bare "/" names the index page.
  if (relative.empty()) relative = "index.html";
  // What names a file here: relative segments, none of them "..". An empty
  // first segment ("//etc/passwd") would make the path absolute.
  if (relative.front() == '/' || relative.find('\0') != std::string_view::npos) return std::nullopt;
  // Walks each slash-separated segment, including the empty one after a trailing '/'; start may
  // reach one past the last slash so the final segment is seen. For "a/../b" the segments are "a",
  // "..", "b", and the path is refused.
  for (size_t start = 0; start <= relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }

  std::error_code error;
  const fs::path root = fs::canonical(ui_dir, error);
  // A ui directory that does not exist fails here, so nothing is served from it.
  if (error) return std::nullopt;
  // canonical() follows every symbolic link, so a link that leads out of the
  // ui directory shows up here as a path outside it.
  const fs::path file = fs::canonical(root / fs::path(relative), error);
  // canonical() also fails when the named file does not exist.
  if (error) return std::nullopt;
  const std::string root_text = root.string();
  const std::string file_text = file.string();
  // The trailing slash keeps a sibling such as "/tmp/x/ui-private/key" from passing as inside
  // "/tmp/x/ui". The root itself never matches the prefix, so a request that resolves to the
  // directory fails here too.
  const std::string prefix = root_text.back() == '/' ? root_text : root_text + "/";
  if (file_text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  // Directories such as "/assets" are turned away here.
  if (!fs::is_regular_file(file, error) || error) return std::nullopt;
  return file_text;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  }};
  // The dot must come after the last slash: in "/ui.d/README" the dot belongs to a directory name,
  // so there is no extension.
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Only the text from the last dot counts, so "archive.tar.gz" is looked up as ".gz".
  const std::string_view extension = path.substr(dot);
  for (const auto& [known, type] : kTypes) {
    if (equals_ignoring_case(extension, known)) return type;
  }
  return "application/octet-stream";
}

std::string inject_into_head(std::string_view html, std::string_view script) {
  // The first "<head" tag, in any case, that is not "<header" or the like.
  for (size_t at = 0; at + 5 <= html.size(); ++at) {
    if (html[at] != '<' || !equals_ignoring_case(html.substr(at + 1, 4), "head")) continue;
    // When "<head" ends the text there is no following character to check; the search for '>'
    // below then fails.
    if (at + 5 < html.size()) {
      const char next = html[at + 5];
      // The character after "head" must end the tag name, so "<header" is skipped.
      if (next != '>' && next != '/' && !std::isspace(static_cast<unsigned char>(next))) continue;
    }
    const size_t close = html.find('>', at + 5);
    // If this "<head" is never closed, no later tag can be closed either, so the search stops and
    // the script goes first.
    if (close == std::string_view::npos) break;
    std::string out;
    out.reserve(html.size() + script.size());
    out.append(html.substr(0, close + 1));
    out.append(script);
    out.append(html.substr(close + 1));
    return out;
  }
  // With no usable head tag, the script goes before the whole page.
  std::string out(script);
  out.append(html);
  return out;
}

}  // namespace qv::app
