#include "app/page_host/request_assembler.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "app/page_assets.h"
#include "core/util/wipe.h"

namespace qv::app {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// `text` as a number in `base`, digits only: no sign, no blanks, no prefix
// (from_chars takes none of them for an unsigned number), nothing when it
// is empty or too large for 64 bits. A Content-Length and a chunk size.
std::optional<uint64_t> parse_number(std::string_view text, int base) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a '%' that starts no escape stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

constexpr std::string_view kBadRequestLine = "bad request: the request line is malformed";
constexpr std::string_view kBadHeaderLine = "bad request: a header line is malformed";

// The request line and header lines of `head` (each ending in CRLF) into
// `request`; the reason for a 400 when they are malformed.
std::optional<std::string> parse_head(std::string_view head, HttpRequest& request) {
  size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t first_space = line.find(' ');
  const size_t second_space =
      first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  const std::string bad_line(kBadRequestLine);
  if (second_space == std::string_view::npos) return bad_line;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  if (!is_token(method) || target.empty() || target.front() != '/' ||
      (version != "HTTP/1.1" && version != "HTTP/1.0") ||
      std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return bad_line;
  }
  request.method = std::string(method);
  request.path = percent_decode(target.substr(0, target.find('?')));

  for (size_t start = line_end + 2; start < head.size(); start = line_end + 2) {
    line_end = head.find("\r\n", start);
    const std::string_view header = head.substr(start, line_end - start);
    const size_t colon = header.find(':');
    // A space or tab before the colon, or a line that begins with one (a
    // folded continuation), could make two readers see different names; a
    // NUL cuts a value short for a reader in C.
    if (colon == std::string_view::npos || !is_token(header.substr(0, colon)) ||
        header.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return std::string(kBadHeaderLine);
    }
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    request.headers.push_back({std::string(header.substr(0, colon)), std::string(value)});
  }
  return std::nullopt;
}

constexpr std::string_view kBadChunk = "bad request: a chunk is malformed";

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> HttpRequest::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const HttpHeader& header : headers) {
    if (equals_ignoring_case(header.name, name)) found.push_back(trim_blanks(header.value));
  }
  return found;
}

RequestAssembler::RequestAssembler(const ServerLimits& limits, const Screen& screen)
    : limits_(limits), screen_(screen) {}

HttpAnswer RequestAssembler::too_large(const ServerLimits& limits) {
  return HttpAnswer::json_text(413, "payload too large: the request body may hold at most " +
                                        std::to_string(limits.body_max) + " bytes");
}

void RequestAssembler::feed(std::string_view bytes) {
  if (state_ == State::Head || state_ == State::Body) append_wiping(in_, bytes);
}

RequestAssembler::Step RequestAssembler::advance() {
  if (state_ == State::Head) take_head();
  if (state_ == State::Body) {
    if (room_wanted_ > 0) return Step::NeedRoom;
    if (continue_owed_) {
      continue_owed_ = false;
      return Step::SendContinue;
    }
    take_body();
    if (state_ == State::Body) return room_wanted_ > 0 ? Step::NeedRoom : Step::NeedMore;
  }
  switch (state_) {
    case State::Complete:
      return Step::Complete;
    case State::Refused:
      return Step::Refused;
    default:
      return Step::NeedMore;
  }
}

void RequestAssembler::grant_room() { room_wanted_ = 0; }

HttpRequest RequestAssembler::take_request() {
  HttpRequest request = std::move(request_);
  request_ = {};
  return request;
}

RequestAssembler::~RequestAssembler() { drop(); }

void RequestAssembler::drop() {
  wipe_and_release(in_);
  wipe_and_release(request_.body);
  request_ = {};
}

void RequestAssembler::refuse(HttpAnswer answer) {
  state_ = State::Refused;
  refusal_ = std::move(answer);
  drop();
  room_wanted_ = 0;
  continue_owed_ = false;
}

void RequestAssembler::refuse(int status, std::string_view text) {
  refuse(HttpAnswer::json_text(status, text));
}

void RequestAssembler::complete() {
  state_ = State::Complete;
  wipe_and_release(in_);
}

// The head is taken line by line as it arrives, and only within its first
// head_max bytes: a line end that is a bare LF, or one header field too
// many, is refused as soon as it is read, and no byte of the head is looked
// at twice.
void RequestAssembler::take_head() {
  const size_t scan_end = std::min(in_.size(), limits_.head_max);
  size_t at = head_scanned_;
  std::optional<size_t> head_end;  // the bytes of the head, its empty line included
  while (at < scan_end && !head_end) {
    const void* found = std::memchr(in_.data() + at, '\n', scan_end - at);
    if (found == nullptr) {
      at = scan_end;
      break;
    }
    const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - in_.data());
    at = lf + 1;
    if (lf == line_start_ || in_[lf - 1] != '\r') {
      // Another reader could take a bare LF for a line end, or not.
      refuse(400, line_start_ == 0 ? kBadRequestLine : kBadHeaderLine);
      return;
    }
    if (lf - 1 == line_start_) {
      head_end = lf + 1;
      break;
    }
    if (line_start_ > 0 && ++fields_ > limits_.header_fields_max) {
      refuse(431, "request header fields too large: a request may hold at most " +
                      std::to_string(limits_.header_fields_max) + " header fields");
      return;
    }
    line_start_ = lf + 1;
  }
  head_scanned_ = at;
  if (!head_end) {
    if (in_.size() > limits_.head_max) {
      refuse(400, "bad request: the request head is larger than " +
                      std::to_string(limits_.head_max) + " bytes");
    }
    return;
  }
  const size_t end = line_start_;  // the head's lines, each with its CRLF
  const std::string head = in_.substr(0, end);
  in_.erase(0, *head_end);
  if (const auto problem = parse_head(head, request_)) {
    refuse(400, *problem);
    return;
  }
  head_only_ = request_.method == "HEAD";
  if (screen_) {
    if (auto verdict = screen_(request_)) {
      refuse(std::move(*verdict));
      return;
    }
  }
  if (auto problem = check_framing()) {
    refuse(std::move(*problem));
    return;
  }
  state_ = State::Body;
  const bool has_body = framing_ == Framing::Chunked || length_left_ > 0;
  if (has_body && in_.empty()) {
    for (const std::string_view expect : request_.values("Expect")) {
      if (equals_ignoring_case(expect, "100-continue")) continue_owed_ = true;
    }
  }
  // A compressed body may decode to body_max, besides its own bytes.
  room_wanted_ = (framing_ == Framing::Length ? length_left_ : 0) +
                 (has_body && decode_ ? limits_.body_max : 0);
}

// Where the body ends must be beyond doubt: two readers of this request (a
// proxy, this host) must not disagree about it.
std::optional<HttpAnswer> RequestAssembler::check_framing() {
  std::optional<uint64_t> length;
  for (const std::string_view text : request_.values("Content-Length")) {
    const std::optional<uint64_t> value = parse_number(text, 10);
    if (!value)
      return HttpAnswer::json_text(400, "bad request: the Content-Length is not a number");
    if (length && *length != *value) {
      return HttpAnswer::json_text(400, "bad request: conflicting Content-Length headers");
    }
    length = value;
  }
  const std::vector<std::string_view> transfer = request_.values("Transfer-Encoding");
  if (length && !transfer.empty()) {
    return HttpAnswer::json_text(400, "bad request: both Content-Length and Transfer-Encoding");
  }
  if (!transfer.empty() &&
      (transfer.size() != 1 || !equals_ignoring_case(transfer[0], "chunked"))) {
    return HttpAnswer::json_text(400, "bad request: the Transfer-Encoding must be chunked");
  }
  const std::vector<std::string_view> coding = request_.values("Content-Encoding");
  if (coding.size() > 1 ||
      (coding.size() == 1 && !equals_ignoring_case(coding[0], "identity") &&
       !equals_ignoring_case(coding[0], "gzip") && !equals_ignoring_case(coding[0], "x-gzip") &&
       !equals_ignoring_case(coding[0], "deflate"))) {
    return HttpAnswer::json_text(
        415, "unsupported media type: the Content-Encoding must be gzip or deflate");
  }
  decode_ = coding.size() == 1 && !equals_ignoring_case(coding[0], "identity");
  if (length && *length > limits_.body_max) return too_large(limits_);
  if (!transfer.empty()) {
    framing_ = Framing::Chunked;
  } else if (length) {
    framing_ = Framing::Length;
    length_left_ = *length;
  }
  return std::nullopt;
}

void RequestAssembler::take_body() {
  std::string& body = request_.body;
  if (framing_ == Framing::Length) {
    if (body.capacity() < body.size() + length_left_ && !in_.empty()) {
      body.reserve(body.size() + length_left_);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(in_.size(), length_left_));
    append_wiping(body, std::string_view(in_).substr(0, n));
    in_.erase(0, n);
    length_left_ -= n;
    if (length_left_ > 0) return;
  } else if (framing_ == Framing::Chunked) {
    take_chunks();
    return;
  }
  complete();
}

// Decodes what has arrived of a chunked body, up to a chunk whose room is
// not granted yet.
void RequestAssembler::take_chunks() {
  std::string& body = request_.body;
  size_t at = 0;
  while (at < in_.size() && room_wanted_ == 0) {
    if (chunk_part_ == ChunkPart::Data) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(in_.size() - at, chunk_left_));
      append_wiping(body, std::string_view(in_).substr(at, n));
      at += n;
      chunk_left_ -= n;
      if (chunk_left_ == 0) chunk_part_ = ChunkPart::DataEnd;
      continue;
    }
    // An unfinished line is not looked at again as its bytes trickle in.
    const size_t lf = in_.find('\n', at == 0 ? line_scanned_ : at);
    const size_t line_max = chunk_part_ == ChunkPart::Trailer ? limits_.head_max : kChunkLineMax;
    if (lf == std::string::npos) {
      if (in_.size() - at > line_max) return refuse(400, kBadChunk);
      line_scanned_ = in_.size() - at;  // where it begins once what is before it is erased
      break;
    }
    line_scanned_ = 0;
    if (lf == at || in_[lf - 1] != '\r') return refuse(400, kBadChunk);  // a bare LF
    const std::string_view line(in_.data() + at, lf - 1 - at);
    at = lf + 1;
    if (chunk_part_ == ChunkPart::DataEnd) {
      if (!line.empty()) return refuse(400, kBadChunk);
      chunk_part_ = ChunkPart::SizeLine;
    } else if (chunk_part_ == ChunkPart::Trailer) {
      trailer_bytes_ += line.size() + 2;
      if (trailer_bytes_ > limits_.head_max) return refuse(400, kBadChunk);
      if (line.empty()) return complete();
    } else {
      // Counted with its CRLF, as the unfinished line above is with what
      // has come of it: a line is refused however its bytes arrive.
      if (line.size() + 2 > kChunkLineMax) return refuse(400, kBadChunk);
      const std::optional<uint64_t> size =
          parse_number(trim_blanks(line.substr(0, line.find(';'))), 16);
      if (!size) return refuse(400, kBadChunk);
      if (*size > limits_.body_max - body.size()) return refuse(too_large(limits_));
      chunk_left_ = *size;
      chunk_part_ = *size == 0 ? ChunkPart::Trailer : ChunkPart::Data;
      // A compressed body's own bytes are held too, besides the decoded
      // bytes counted at its head.
      room_wanted_ = *size;
    }
  }
  in_.erase(0, at);
}

}  // namespace qv::app
