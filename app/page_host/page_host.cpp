/*
 * Builds the loopback page host on HttpServer. screen_request judges each head on the event loop:
 * exactly one Host header equal to expected_host, a JSON Content-Type for anything but GET and
 * HEAD, and beyond those only POST under /invoke/. Impl::handle then runs each whole request on a
 * worker. A POST's body is checked for shape, parsed and emptied, and only then does its command
 * wait for its turn through RequestTurn::take() and run through dispatch_command. Other requests
 * release their turn at once and are served from the ui directory.
 */
#include "app/page_host/page_host.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <utility>

#include "app/bridge_script.h"
#include "app/dispatcher.h"
#include "app/page_assets.h"
#include "app/page_host/request_assembler.h"
#include "core/util/json.h"

namespace qv::app {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kInvoke = "/invoke/";

bool is_html(std::string_view path) {
  const std::string_view type = content_type_for(path);
  // A prefix test, so "text/html; charset=utf-8" counts as HTML too.
  return type.substr(0, 9) == "text/html";
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a read error yields nothing; reaching the end of the file is the normal way out of the
  // read.
  if (in.bad()) return std::nullopt;
  return content;
}

HttpAnswer not_found_page() {
  HttpAnswer answer;
  answer.status = 404;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = "not found";
  return answer;
}

}  // namespace

bool is_json_content_type(std::string_view header) {
  const size_t parameters = header.find(';');
  // With no ';' the whole value is compared. "Application/JSON ; charset=utf-8" becomes
  // "Application/JSON", which matches without case; "application/jsonx" does not.
  return equals_ignoring_case(trim_blanks(header.substr(0, parameters)), kJson);
}

std::string loopback_page_object_element() {
  return "<script>" + page_object_script(loopback_transport()) + "</script>";
}

app::Outcome<void> check_argument_shape(std::string_view body) {
  size_t depth = 0;
  size_t elements = 0;
  // The count is over the whole body, not per container. Each comma adds one, and each container
  // that gets a first element adds one: "[1,[2,3]]" counts 1, 2, 3, 4.
  bool just_opened = false;  // the last container opened has no element yet
  for (size_t at = 0; at < body.size(); ++at) {
    const char c = body[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (just_opened && c != ']' && c != '}') ++elements;
    just_opened = false;
    switch (c) {
      case '"':
        // To the closing quote; an escaped quote does not end the string.
        for (++at; at < body.size() && body[at] != '"'; ++at) {
          // Skipping the character after a backslash keeps \" from ending the string. An unclosed
          // string runs to the end of the body.
          if (body[at] == '\\') ++at;
        }
        break;
      case '[':
      case '{':
        // Refused before parse_json ever sees a nesting this deep.
        if (++depth > kArgumentDepthMax) {
          return app::app_error("the request body nests deeper than command arguments do (" +
                                std::to_string(kArgumentDepthMax) + " levels)");
        }
        just_opened = true;
        break;
      case ']':
      case '}':
        // Stray closers do not wrap the unsigned depth; malformed JSON is left for parse_json to
        // report.
        if (depth > 0) --depth;
        break;
      case ',':
        ++elements;
        break;
      default:
        break;
    }
    if (elements > kArgumentElementsMax) {
      return app::app_error("the request body holds more than " +
                            std::to_string(kArgumentElementsMax) +
                            " elements, more than the arguments of any command");
    }
  }
  return {};
}

std::optional<HttpAnswer> screen_request(const HttpRequest& request, std::string_view own_host) {
  // The value as sent after the colon's blanks: a blank after it or a NUL
  // inside makes it another host.
  const HttpHeader* host = nullptr;
  size_t hosts = 0;
  for (const HttpHeader& header : request.headers) {
    if (equals_ignoring_case(header.name, "Host")) {
      host = &header;
      ++hosts;
    }
  }
  // The count is tested first, so host is set whenever it is read. Two Host headers are refused
  // even when both are equal.
  if (hosts != 1 || host->value != own_host) {
    return HttpAnswer::json_text(403,
                                 "forbidden: the Host header must be " + std::string(own_host));
  }
  const bool reads_only = request.method == "GET" || request.method == "HEAD";
  if (!reads_only) {
    const std::vector<std::string_view> types = request.values("Content-Type");
    if (types.size() != 1 || !is_json_content_type(types[0])) {
      return HttpAnswer::json_text(403, "forbidden: the Content-Type must be application/json");
    }
  }
  // rfind(kInvoke, 0) == 0 is a prefix test. Any other POST, or any other method, gets a 404 with
  // no body or type.
  if (!reads_only && !(request.method == "POST" && request.path.rfind(kInvoke, 0) == 0)) {
    HttpAnswer refused;
    refused.status = 404;  // what the routing would answer, without reading the body
    return refused;
  }
  return std::nullopt;
}

struct PageHost::Impl {
  AppState& state;
  AppHandle& app;
  std::string ui_dir;
  std::string page_object_element = loopback_page_object_element();
  std::string expected_host;
  HttpServer server;

  Impl(AppState& state_in, AppHandle& app_in, std::string ui_dir_in, PageHostLimits limits)
      : state(state_in),
        app(app_in),
        ui_dir(std::move(ui_dir_in)),
        server(limits, ServerHandlers{[this](const HttpRequest& request) {
                                        return screen_request(request, expected_host);
                                      },
                                      [this](HttpRequest& request, RequestTurn& turn) {
                                        return handle(request, turn);
                                      }}) {}

  // On a worker, with the whole request.
  HttpAnswer handle(HttpRequest& request, RequestTurn& turn) {
    if (request.method != "POST") {
      // Only GET and HEAD reach this branch, since the screen refused every other method that is
      // not POST.
      turn.release();  // files are served side by side with the commands
      return serve_file(request.path);
    }
    // The screen has already ensured the prefix, so this cannot throw: "/invoke/open" gives
    // "open".
    const std::string name = request.path.substr(kInvoke.size());
    if (auto shape = check_argument_shape(request.body); !shape) {
      return HttpAnswer::json_text(400, shape.error());
    }
    auto parsed = parse_json(request.body);
    // The body's memory is given back before the command runs; from here on only the parsed tree
    // holds the arguments.
    request.body.clear();
    request.body.shrink_to_fit();
    // Alternative 1 is the parse error.
    if (parsed.index() == 1) {
      return HttpAnswer::json_text(
          400, "the request body is not valid JSON: " + std::get<1>(parsed).text());
    }
    const JsonValue& args = std::get<0>(parsed);
    if (args.type() != JsonValue::Type::Object) {
      return HttpAnswer::json_text(400, "the request body must be a JSON object of arguments");
    }
    // Turns are taken only after parsing, so bodies are checked and parsed side by side and only
    // the command itself waits in order.
    if (!turn.take()) return HttpAnswer::json_text(503, "the host is stopping");
    CommandContext context{state, app};
    std::optional<CommandAnswer> answer = dispatch_command(name, args, context);
    // Released before building the answer, so the next command may start while this one's JSON is
    // made and written.
    turn.release();
    if (!answer) return HttpAnswer::json_text(404, command_not_found_text(name));
    // The command has released the database by now: writing a long answer
    // holds nothing up.
    HttpAnswer out;
    out.status = answer->ok() ? 200 : 400;
    out.content_type = std::string(kJson);
    out.body = answer->to_json();
    return out;
  }

  HttpAnswer serve_file(const std::string& path) const {
    const std::optional<std::string> file = resolve_ui_file(ui_dir, path);
    std::optional<std::string> content;
    if (file) content = read_whole_file(*file);
    if (!content) return not_found_page();
    // The type comes from the resolved file, not the request path: "/" resolves to index.html and
    // gets the script.
    if (is_html(*file)) content = inject_into_head(*content, page_object_element);
    HttpAnswer answer;
    answer.content_type = std::string(content_type_for(*file));
    answer.body = std::move(*content);
    return answer;
  }
};

PageHost::PageHost(AppState& state, AppHandle& app, std::string ui_dir, PageHostLimits limits)
    : impl_(std::make_unique<Impl>(state, app, std::move(ui_dir), limits)) {}

PageHost::~PageHost() = default;

std::optional<int> PageHost::bind(int port) {
  const std::optional<int> bound = impl_->server.bind(port);
  // This uses the port actually bound, so with port 0 the system's choice is what Host must name.
  if (bound) impl_->expected_host = "127.0.0.1:" + std::to_string(*bound);
  return bound;
}

bool PageHost::run() { return impl_->server.run(); }

void PageHost::stop() { impl_->server.stop(); }

bool PageHost::is_running() const { return impl_->server.is_running(); }

}  // namespace qv::app
