// Fuzz target: the page host's request assembly (RequestAssembler, with the
// host's own screen), fed any bytes, cut into pieces as a socket would hand
// them over.
//
// Input: byte 0 picks the limits (its low four bits head_max: 0 for the
// host's own 64 KiB and 100 header fields, else 48 bytes a step and 4
// fields; its high four bits body_max, 128 bytes a step), byte 1 seeds how the rest is cut, and the
// rest is what the client sends. The host's own address is "127.0.0.1:8080".
//
// The same bytes go in whole, byte by byte, and in pieces of random sizes
// (now and then taking a piece more before a body's room is granted).
// Properties: each way ends in exactly one outcome (more bytes needed, the
// request complete, or one refusal with a 4xx status and a JSON text) and it
// stays so; all three ways agree on it and on every byte of room asked; a
// body is never held beyond the room granted (a compressed one body_max
// more) nor beyond body_max; no more than a head or a chunk line is held
// unread; a head past head_max is refused, and only then with that text,
// unless a line within its first head_max bytes was wrong first (a bare LF,
// a field past the bound: 431 only then). A complete request has a token
// for a method and for each header name, at most header_fields_max fields,
// no CR, LF or NUL in a value, exactly one Host header equal byte for byte
// to the host's own, application/json for a POST to /invoke/ (nothing else
// but GET and HEAD), and the body its framing says: the Content-Length
// bytes after the head, or the chunks decoded here by a plain reference
// reader.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_assets.h"
#include "app/page_host/page_host.h"
#include "app/page_host/request_assembler.h"
#include "fuzz/fuzz_check.h"

namespace {

using qv::app::equals_ignoring_case;
using qv::app::HttpAnswer;
using qv::app::HttpHeader;
using qv::app::HttpRequest;
using qv::app::RequestAssembler;
using qv::app::ServerLimits;
using Step = RequestAssembler::Step;

constexpr std::string_view kOwnHost = "127.0.0.1:8080";
constexpr std::string_view kHeadTooLarge = "\"bad request: the request head is larger than ";
constexpr std::string_view kBadRequestLine = "\"bad request: the request line is malformed\"";
constexpr std::string_view kBadHeaderLine = "\"bad request: a header line is malformed\"";

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A chunked body at the start of `bytes`, read the plain way: size lines of
// hex digits (an extension after ';', blanks around the digits), each
// chunk's data and CRLF, the last chunk, trailer lines to an empty one.
std::optional<std::string> reference_chunks(std::string_view bytes) {
  std::string body;
  size_t at = 0;
  const auto next_line = [&]() -> std::optional<std::string_view> {
    const size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(at, end - at);
    at = end + 2;
    return line;
  };
  for (;;) {
    std::optional<std::string_view> line = next_line();
    if (!line) return std::nullopt;
    std::string_view digits = line->substr(0, line->find(';'));
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t'))
      digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
      digits.remove_suffix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t size = 0;
    for (const char c : digits) {
      const char* const hex = "0123456789abcdef";
      const char* found = std::char_traits<char>::find(
          hex, 16, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (found == nullptr || size > (UINT64_MAX >> 4)) return std::nullopt;
      size = size * 16 + static_cast<uint64_t>(found - hex);
    }
    if (size == 0) break;
    if (bytes.size() - at < size) return std::nullopt;
    body.append(bytes.substr(at, size));
    at += size;
    if (bytes.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
  }
  for (;;) {
    const std::optional<std::string_view> line = next_line();
    if (!line) return std::nullopt;
    if (line->empty()) return body;
  }
}

struct Outcome {
  Step step = Step::NeedMore;  // NeedMore, Complete or Refused
  HttpRequest request;
  bool decode = false;
  HttpAnswer refusal;
  uint64_t room = 0;  // granted in all
  int continues = 0;
};

enum class Cut { Whole, Bytes, Random };

uint32_t next_random(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  return state >> 16;
}

Outcome assemble(const ServerLimits& limits, const RequestAssembler::Screen& screen,
                 std::string_view bytes, Cut cut, uint32_t seed) {
  RequestAssembler assembler(limits, screen);
  Outcome outcome;
  size_t at = 0;
  uint64_t deferred = 0;  // room asked for and held back for a piece
  const size_t held_max = std::max(limits.head_max, qv::app::kChunkLineMax);
  for (;;) {
    if (at < bytes.size()) {
      size_t n = bytes.size() - at;
      if (cut == Cut::Bytes) n = 1;
      if (cut == Cut::Random) n = 1 + next_random(seed) % (next_random(seed) % 4 == 0 ? 512 : 8);
      n = std::min(n, bytes.size() - at);
      assembler.feed(bytes.substr(at, n));
      at += n;
    }
    for (;;) {
      const Step step = assembler.advance();
      FUZZ_CHECK(assembler.body_size() <= limits.body_max);
      if (assembler.body_size() > 0) {
        FUZZ_CHECK(assembler.body_size() + (assembler.decode() ? limits.body_max : 0) <=
                   outcome.room);
      }
      if (step == Step::NeedRoom) {
        const uint64_t wanted = assembler.room_wanted();
        FUZZ_CHECK(wanted > 0 && wanted <= 2 * limits.body_max);
        if (deferred != 0) FUZZ_CHECK(wanted == deferred);
        if (cut == Cut::Random && deferred == 0 && at < bytes.size() &&
            next_random(seed) % 2 == 0) {
          deferred = wanted;  // let in after one more piece, as after a wait
          break;
        }
        deferred = 0;
        outcome.room += wanted;
        assembler.grant_room();
        continue;
      }
      if (step == Step::SendContinue) {
        ++outcome.continues;
        FUZZ_CHECK(outcome.continues == 1 && assembler.body_size() == 0);
        continue;
      }
      if (step == Step::NeedMore) {
        FUZZ_CHECK(assembler.pending() <= held_max);
        break;
      }
      // Final, and it stays so whatever else comes.
      outcome.step = step;
      FUZZ_CHECK(assembler.pending() == 0);
      if (step == Step::Complete) {
        outcome.decode = assembler.decode();
        outcome.request = assembler.take_request();
      } else {
        FUZZ_CHECK(step == Step::Refused && assembler.body_size() == 0);
        outcome.refusal = assembler.refusal();
      }
      assembler.feed("GET / HTTP/1.1\r\n\r\n");
      FUZZ_CHECK(assembler.advance() == step && assembler.pending() == 0);
      return outcome;
    }
    if (at == bytes.size() && deferred == 0) return outcome;
  }
}

void check_complete(const ServerLimits& limits, std::string_view bytes, const Outcome& outcome) {
  const HttpRequest& request = outcome.request;
  const size_t terminator = bytes.find("\r\n\r\n");
  FUZZ_CHECK(terminator != std::string_view::npos && terminator + 4 <= limits.head_max);
  const std::string_view after_head = bytes.substr(terminator + 4);

  FUZZ_CHECK(is_token(request.method));
  FUZZ_CHECK(request.headers.size() <= limits.header_fields_max);
  size_t hosts = 0;
  for (const HttpHeader& header : request.headers) {
    FUZZ_CHECK(is_token(header.name));
    FUZZ_CHECK(header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    FUZZ_CHECK(header.value.empty() || (header.value[0] != ' ' && header.value[0] != '\t'));
    if (equals_ignoring_case(header.name, "Host")) {
      ++hosts;
      FUZZ_CHECK(header.value == kOwnHost);
    }
  }
  FUZZ_CHECK(hosts == 1);
  if (request.method != "GET" && request.method != "HEAD") {
    FUZZ_CHECK(request.method == "POST" && request.path.starts_with("/invoke/"));
    const auto types = request.values("Content-Type");
    FUZZ_CHECK(types.size() == 1 && qv::app::is_json_content_type(types[0]));
  }

  const auto lengths = request.values("Content-Length");
  const auto transfer = request.values("Transfer-Encoding");
  if (!lengths.empty()) {
    FUZZ_CHECK(transfer.empty());
    // Equal as numbers ("2" and "02" are one length).
    const uint64_t length = std::stoull(std::string(lengths[0]));
    for (const std::string_view other : lengths)
      FUZZ_CHECK(std::stoull(std::string(other)) == length);
    FUZZ_CHECK(length <= limits.body_max && request.body.size() == length);
    FUZZ_CHECK(after_head.substr(0, length) == request.body);
  } else if (!transfer.empty()) {
    FUZZ_CHECK(transfer.size() == 1 && equals_ignoring_case(transfer[0], "chunked"));
    const std::optional<std::string> body = reference_chunks(after_head);
    FUZZ_CHECK(body && *body == request.body);
  } else {
    FUZZ_CHECK(request.body.empty());
  }

  const auto coding = request.values("Content-Encoding");
  FUZZ_CHECK(coding.size() <= 1);
  FUZZ_CHECK(outcome.decode ==
             (coding.size() == 1 && !equals_ignoring_case(coding[0], "identity")));
  if (outcome.continues > 0) {
    const auto expect = request.values("Expect");
    FUZZ_CHECK(std::any_of(expect.begin(), expect.end(), [](std::string_view value) {
      return equals_ignoring_case(value, "100-continue");
    }));
  }
}

void check_refusal(const ServerLimits& limits, std::string_view bytes, const HttpAnswer& refusal) {
  const int status = refusal.status;
  FUZZ_CHECK(status == 400 || status == 403 || status == 404 || status == 413 || status == 415 ||
             status == 431);
  if (status != 404) {
    const std::string& text = refusal.body;
    FUZZ_CHECK(refusal.content_type == "application/json");
    FUZZ_CHECK(text.size() >= 2 && text.front() == '"' && text.back() == '"');
  }
  const size_t terminator = bytes.find("\r\n\r\n");
  const bool head_too_large = terminator == std::string_view::npos
                                  ? bytes.size() > limits.head_max
                                  : terminator + 4 > limits.head_max;
  // A line found wrong as it is read (a bare LF, a field past the bound)
  // within the first head_max bytes is refused before the head's size is.
  if (refusal.body.starts_with(kHeadTooLarge)) FUZZ_CHECK(head_too_large);
  if (head_too_large && !refusal.body.starts_with(kHeadTooLarge)) {
    FUZZ_CHECK(status == 431 || refusal.body == kBadRequestLine || refusal.body == kBadHeaderLine);
  }
  if (status == 431) {
    // The request line's CRLF and one for each field, one field too many.
    const std::string_view scanned = bytes.substr(0, limits.head_max);
    size_t line_ends = 0;
    for (size_t at = scanned.find("\r\n"); at != std::string_view::npos;
         at = scanned.find("\r\n", at + 2))
      ++line_ends;
    FUZZ_CHECK(line_ends >= limits.header_fields_max + 2);
  }
}

bool same_request(const HttpRequest& a, const HttpRequest& b) {
  if (a.method != b.method || a.path != b.path || a.body != b.body ||
      a.headers.size() != b.headers.size()) {
    return false;
  }
  for (size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value)
      return false;
  }
  return true;
}

bool same_outcome(const Outcome& a, const Outcome& b) {
  if (a.step != b.step || a.room != b.room) return false;
  if (a.step == Step::Complete) return a.decode == b.decode && same_request(a.request, b.request);
  if (a.step == Step::Refused) {
    return a.refusal.status == b.refusal.status && a.refusal.body == b.refusal.body &&
           a.refusal.content_type == b.refusal.content_type;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ServerLimits limits;
  if ((data[0] & 0x0f) != 0) {
    limits.head_max = 48 * static_cast<size_t>(data[0] & 0x0f);
    limits.header_fields_max = 4;
  }
  limits.body_max = 128 * static_cast<size_t>(data[0] >> 4);
  const uint32_t seed = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  static const RequestAssembler::Screen screen = [](const HttpRequest& request) {
    return qv::app::screen_request(request, kOwnHost);
  };

  const Outcome whole = assemble(limits, screen, bytes, Cut::Whole, seed);
  if (whole.step == Step::Complete) check_complete(limits, bytes, whole);
  if (whole.step == Step::Refused) check_refusal(limits, bytes, whole.refusal);
  if (whole.step == Step::NeedMore) {
    FUZZ_CHECK(bytes.find("\r\n\r\n") != std::string_view::npos || bytes.size() <= limits.head_max);
  }
  FUZZ_CHECK(same_outcome(whole, assemble(limits, screen, bytes, Cut::Bytes, seed)));
  FUZZ_CHECK(same_outcome(whole, assemble(limits, screen, bytes, Cut::Random, seed)));
  return 0;
}
