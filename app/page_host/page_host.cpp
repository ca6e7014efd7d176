#include "app/page_host/page_host.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "app/bridge_script.h"
#include "app/dispatcher.h"
#include "core/json.h"

namespace qv::app {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kLoopbackHost = "127.0.0.1";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void answer_json(httplib::Response& response, int status, std::string body) {
  response.status = status;
  response.set_content(std::move(body), std::string(kJson));
}

bool is_html(std::string_view path) {
  const std::string_view type = content_type_for(path);
  return type.substr(0, 9) == "text/html";
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

bool is_json_content_type(std::string_view header) {
  const size_t parameters = header.find(';');
  return equals_ignoring_case(trim_blanks(header.substr(0, parameters)), kJson);
}

std::optional<std::string> resolve_ui_file(const std::string& ui_dir, std::string_view request_path) {
  namespace fs = std::filesystem;
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string_view relative = request_path.substr(1);
  if (relative.empty()) relative = "index.html";
  // What names a file here: relative segments, none of them "..". An empty
  // first segment ("//etc/passwd") would make the path absolute.
  if (relative.front() == '/' || relative.find('\0') != std::string_view::npos) return std::nullopt;
  for (size_t start = 0; start <= relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }

  std::error_code error;
  const fs::path root = fs::canonical(ui_dir, error);
  if (error) return std::nullopt;
  // canonical() follows every symbolic link, so a link that leads out of the
  // ui directory shows up here as a path outside it.
  const fs::path file = fs::canonical(root / fs::path(relative), error);
  if (error) return std::nullopt;
  const std::string root_text = root.string();
  const std::string file_text = file.string();
  const std::string prefix = root_text.back() == '/' ? root_text : root_text + "/";
  if (file_text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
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
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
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
    if (at + 5 < html.size()) {
      const char next = html[at + 5];
      if (next != '>' && next != '/' && !std::isspace(static_cast<unsigned char>(next))) continue;
    }
    const size_t close = html.find('>', at + 5);
    if (close == std::string_view::npos) break;
    std::string out;
    out.reserve(html.size() + script.size());
    out.append(html.substr(0, close + 1));
    out.append(script);
    out.append(html.substr(close + 1));
    return out;
  }
  std::string out(script);
  out.append(html);
  return out;
}

std::string loopback_page_object_element() {
  return "<script>" + page_object_script(loopback_transport()) + "</script>";
}

struct PageHost::Impl {
  AppState& state;
  AppHandle& app;
  std::string ui_dir;
  std::string page_object_element = loopback_page_object_element();
  std::string expected_host;
  httplib::Server server;

  Impl(AppState& state_in, AppHandle& app_in, std::string ui_dir_in)
      : state(state_in), app(app_in), ui_dir(std::move(ui_dir_in)) {
    // One worker: commands run one at a time, in arrival order. Every
    // connection carries one request, so a browser that keeps a connection
    // open cannot hold the only worker while its other requests queue.
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server.set_keep_alive_max_count(1);
    // Address reuse only. The library's default also sets SO_REUSEPORT,
    // which would let a second host bind the same port and take a share of
    // the connections meant for this one.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) { return admit(request, response); });
    server.Post(R"(/invoke/([\s\S]*))", [this](const httplib::Request& request, httplib::Response& response) {
      invoke(request, response);
    });
    server.Get(R"(/[\s\S]*)", [this](const httplib::Request& request, httplib::Response& response) {
      serve_file(request, response);
    });
  }

  httplib::Server::HandlerResponse admit(const httplib::Request& request, httplib::Response& response) {
    using Verdict = httplib::Server::HandlerResponse;
    if (request.get_header_value_count("Host") != 1 || request.get_header_value("Host") != expected_host) {
      answer_json(response, 403, json_string("forbidden: the Host header must be " + expected_host));
      return Verdict::Handled;
    }
    const bool reads_only = request.method == "GET" || request.method == "HEAD";
    if (!reads_only && (request.get_header_value_count("Content-Type") != 1 ||
                        !is_json_content_type(request.get_header_value("Content-Type")))) {
      answer_json(response, 403, json_string("forbidden: the Content-Type must be application/json"));
      return Verdict::Handled;
    }
    return Verdict::Unhandled;
  }

  void invoke(const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.matches[1];
    auto parsed = parse_json(request.body);
    if (parsed.index() == 1) {
      answer_json(response, 400,
                  json_string("the request body is not valid JSON: " + std::get<1>(parsed).text()));
      return;
    }
    const JsonValue& args = std::get<0>(parsed);
    if (args.type() != JsonValue::Type::Object) {
      answer_json(response, 400, json_string("the request body must be a JSON object of arguments"));
      return;
    }
    CommandContext context{state, app};
    std::optional<CommandAnswer> answer = dispatch_command(name, args, context);
    if (!answer) {
      answer_json(response, 404, json_string(command_not_found_text(name)));
      return;
    }
    // The command has released the database by now: writing a long answer
    // holds nothing up.
    answer_json(response, answer->ok() ? 200 : 400, answer->to_json());
  }

  void serve_file(const httplib::Request& request, httplib::Response& response) {
    const std::optional<std::string> file = resolve_ui_file(ui_dir, request.path);
    std::optional<std::string> content;
    if (file) content = read_whole_file(*file);
    if (!content) {
      response.status = 404;
      response.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    if (is_html(*file)) content = inject_into_head(*content, page_object_element);
    response.status = 200;
    response.set_content(std::move(*content), std::string(content_type_for(*file)));
  }
};

PageHost::PageHost(AppState& state, AppHandle& app, std::string ui_dir)
    : impl_(std::make_unique<Impl>(state, app, std::move(ui_dir))) {}

PageHost::~PageHost() = default;

std::optional<int> PageHost::bind(int port) {
  const std::string host(kLoopbackHost);
  int bound = -1;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
  } else if (impl_->server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) return std::nullopt;
  impl_->expected_host = host + ":" + std::to_string(bound);
  return bound;
}

bool PageHost::run() { return impl_->server.listen_after_bind(); }

void PageHost::stop() { impl_->server.stop(); }

bool PageHost::is_running() const { return impl_->server.is_running(); }

}  // namespace qv::app
